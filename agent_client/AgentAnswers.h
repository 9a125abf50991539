#pragma once

// Readers of the agent core's answers and writers of the bodies the client sends.
//
//   std::string token = Zub::ParseAccessToken(body);          // "access_token", or code 4
//   Zub::JsonWebKey key = Zub::SelectKey(keySet, "key-1");    // 4 for a bad set, 10 for no such kid
//   Zub::RegistrationInfo info = Zub::ParseRegistration(body);
//   std::string body = Zub::RegistrationJson(options);        // {"clean":false,"cloud":true,...}
//
// A reader that fails logs its line at "err" and throws ZubErrorException (code 4 unless said).
// Answers that carry a secret (token and client answers) appear in lines and messages only as
// Redacted (common/logging/Redacted.h), and so does nothing of the JSON parser's text about them.

#include <cstdint>
#include <string>
#include <string_view>

namespace Zub {

struct ClientCredentials {
    std::string clientId;
    std::string clientSecret;
};

struct JsonWebKey {
    std::string kty;
    std::string n;
    std::string e;
};

struct RegistrationInfo {
    bool cloud = false;
    std::string server;
    std::string tenantId;
    std::string clusterId;
};

struct ZmqInfo {
    std::string address;
    std::string publicKey;
};

// The caller's registration options; an absent text is a null pointer.
struct RegistrationOptions {
    const char* serverUrl = nullptr;
    std::int32_t onPremise = 0;
    const char* zmqClientPublicKey = nullptr;
    const char* tenantId = nullptr;
    const char* clusterId = nullptr;
    const char* deploymentTag = nullptr;
    const char* oauthClientSecret = nullptr;
    bool clean = false;
    const char* origin = nullptr;
};

// Code 4 with the (redacted) body as message.
std::string ParseAccessToken(std::string_view body);
ClientCredentials ParseClientCredentials(std::string_view body);
// keyId empty: the first key. Code 10 when no key has the id; a key element that is not an
// object throws std::runtime_error.
JsonWebKey SelectKey(std::string_view keySet, std::string_view keyId);
RegistrationInfo ParseRegistration(std::string_view body);
std::string ParseAgentId(std::string_view body);
std::string ParseTempDirectory(std::string_view body);
ZmqInfo ParseZmq(std::string_view body);

// Compact, keys in byte order, strings escaped with "/" written as "\/". Options without
// serverUrl throw code 6.
std::string RegistrationJson(const RegistrationOptions& options);
// {"location":"http://localhost:<port>"}
std::string UnitLocationJson(std::uint16_t port);

}  // namespace Zub
