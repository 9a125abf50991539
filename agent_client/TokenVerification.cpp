/*
 * Checks a signed token against a key set and hands its scope entries to a callback. VerifyToken
 * splits and decodes the token, picks the key by the header's "kid", then checks signature, times
 * and scope in that order, so the callback sees no claim of a token whose signature or times were
 * refused. A failed check throws: ZubErrorException with a result code for refusals, standard
 * exceptions for malformed parts and RsaException for OpenSSL failures.
 */
#include "agent_client/TokenVerification.h"

#include "agent_client/AgentAnswers.h"
#include "agent_client/JwkToPem.h"
#include "agent_client/Log.h"
#include "agent_client/OpenSslHandles.h"
#include "agent_client/RsaException.h"
#include "agent_client/ZubErrorException.h"
#include "common/encoding/Base64.h"
#include "common/logging/Redacted.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

namespace Zub {
namespace {

using Json = nlohmann::json;
using Morvane::Dravik::Common::Base64UrlDecode;
using Morvane::Dravik::Logging::Redacted;

struct DecodedToken {
    Json header;
    Json payload;
    // The signature covers these exact characters; encoding the parsed JSON again could change
    // spacing or member order and break the check.
    std::string signedPart;  // header part "." payload part, as they stand
    std::string signature;
};

Json DecodePart(std::string_view part, const char* name)
{
    const auto bytes = Base64UrlDecode(part);
    if (!bytes) {
        throw std::invalid_argument(std::string("the token's ") + name + " is not base64url text");
    }
    Json value;
    try {
        value = Json::parse(*bytes);
    } catch (const Json::exception&) {
        throw std::invalid_argument(std::string("the token's ") + name + " is not JSON");
    }
    // Later code looks members up by name, so arrays, numbers and null are refused here.
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("the token's ") + name + " is not a JSON object");
    }
    return value;
}

// Accepts exactly two dots. In "aa.bb.cc" they stand at 2 and 5, so the payload is the 2
// characters from index 3 and the signed part is "aa.bb".
DecodedToken Decode(std::string_view token)
{
    const auto first = token.find('.');
    // When there is no first dot, second becomes npos as well, so the test below covers both
    // cases.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        throw std::invalid_argument("the token does not have three parts");
    }
    DecodedToken decoded;
    decoded.header = DecodePart(token.substr(0, first), "header");
    decoded.payload = DecodePart(token.substr(first + 1, second - first - 1), "payload");
    const auto signature = Base64UrlDecode(token.substr(second + 1));
    if (!signature) {
        throw std::invalid_argument("the token's signature is not base64url text");
    }
    decoded.signature = *signature;
    decoded.signedPart = std::string(token.substr(0, second));
    return decoded;
}

// The reason goes to the log, while the exception carries the code and an empty text.
[[noreturn]] void Fail(std::int32_t rc, const std::string& line)
{
    Log(ZUB_LOG_ERR, line);
    throw ZubErrorException(rc, "");
}

// The key set gives modulus and exponent, so they are turned into PEM text first and read back as
// an OpenSSL key.
OpenSsl::Key PublicKey(const JsonWebKey& key)
{
    const std::string pem = JwkToPem(key.n, key.e);
    const OpenSsl::Bio bio = OpenSsl::MemoryBioOver(pem);
    OpenSsl::Key publicKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!publicKey) {
        throw RsaException("can't read the public key of the key set");
    }
    return publicKey;
}

// RS256 only, whatever else the header names.
void CheckSignature(const DecodedToken& token, EVP_PKEY& key)
{
    const auto alg = token.header.find("alg");
    // The algorithm is fixed here instead of being taken from the token, so a header naming "none"
    // or "HS256" is refused before any verification.
    if (alg == token.header.end() || !alg->is_string() || alg->get<std::string>() != "RS256") {
        Fail(ZUB_INVALID_SIGNATURE, "token signature verification failed: the algorithm is not RS256");
    }
    const OpenSsl::DigestContext context(EVP_MD_CTX_new());
    const OpenSsl::Digest digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!context || !digest || EVP_DigestVerifyInit(context.get(), nullptr, digest.get(), nullptr, &key) != 1) {
        throw RsaException("can't set up the signature verification");
    }
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(token.signature.data()),
                                          token.signature.size(),
                                          reinterpret_cast<const unsigned char*>(token.signedPart.data()),
                                          token.signedPart.size());
    // A failed verification can leave errors in this thread's queue, and a later RsaException
    // would report the oldest of them as its own.
    ERR_clear_error();
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so
    // anything but 1 is a refusal.
    if (verified != 1) {
        Fail(ZUB_INVALID_SIGNATURE, "token signature verification failed: the signature does not match");
    }
}

// "exp" and "nbf" as NumericDate (seconds since 1970), each optional.
void CheckTimes(const Json& payload, std::chrono::system_clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const double leeway = static_cast<double>(TokenTimeLeeway.count());
    if (const auto exp = payload.find("exp"); exp != payload.end()) {
        if (!exp->is_number() || !(exp->get<double>() + leeway > seconds)) {
            Fail(ZUB_VERIFICATION_FAILED, "Token has expired");
        }
    }
    if (const auto nbf = payload.find("nbf"); nbf != payload.end()) {
        if (!nbf->is_number() || !(nbf->get<double>() - leeway <= seconds)) {
            Fail(ZUB_VERIFICATION_FAILED, "Token is not valid yet");
        }
    }
}

// Entries are checked and delivered one by one, so the callback may already have seen earlier
// entries when a later one makes the check throw. An empty array passes without a call.
void CheckScope(std::string_view token, const Json& payload, ScopeEntryCallback callback, void* userData)
{
    const auto scope = payload.find("scope");
    if (scope == payload.end()) {
        Fail(ZUB_INVALID_ARGUMENT, "Token doesn't contain scope claim: " + Redacted(token));
    }
    if (!scope->is_array()) {
        Fail(ZUB_INVALID_ARGUMENT, "Token's scope claim is malformed");
    }
    for (const Json& entry : *scope) {
        if (!entry.is_object()) {
            throw std::runtime_error("an element of the token's scope claim is not a JSON object");
        }
        // Returns a pointer into the payload, or null when the member is missing or not a string.
        // The callback's texts therefore live no longer than the decoded token in VerifyToken.
        auto text = [&entry](const char* key) -> const std::string* {
            const auto found = entry.find(key);
            return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
        };
        const std::string* tenant = text("tid");
        const std::string* role = text("role");
        if (!tenant || !role) {
            Fail(ZUB_INVALID_ARGUMENT, "can't parse jwt's scope '" + Redacted(token));
        }
        const std::string* name = text("rn");
        const std::string* path = text("rp");
        // "tid" and "role" are required, while a missing "rn" or "rp" is passed as an empty text.
        // A false result stops the loop and refuses the token.
        if (!callback(tenant->c_str(), name ? name->c_str() : "", path ? path->c_str() : "", role->c_str(),
                      userData)) {
            throw ZubErrorException(ZUB_VERIFICATION_FAILED, "");
        }
    }
}

}  // namespace

void VerifyToken(std::string_view token, std::string_view keySet, ScopeEntryCallback callback, void* userData,
                 std::chrono::system_clock::time_point now)
{
    const DecodedToken decoded = Decode(token);
    // Stays empty when the header has no "kid"; SelectKey then has to choose without an
    // identifier.
    std::string keyId;
    if (const auto kid = decoded.header.find("kid"); kid != decoded.header.end()) {
        if (!kid->is_string()) {
            throw std::runtime_error("the token's \"kid\" is not a text");
        }
        keyId = kid->get<std::string>();
    }
    const JsonWebKey key = SelectKey(keySet, keyId);
    const OpenSsl::Key publicKey = PublicKey(key);
    CheckSignature(decoded, *publicKey);
    CheckTimes(decoded.payload, now);
    CheckScope(token, decoded.payload, callback, userData);
}

}  // namespace Zub
