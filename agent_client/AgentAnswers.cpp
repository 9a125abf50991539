/*
 * Turns the agent core's JSON answers into plain values and writes two request bodies. A reader
 * hands its body to ParseObject, which yields a JSON object or throws, and then picks members with
 * Text, which gives null for a member that is absent or not a string. Missing required members go
 * through Fail, which logs before it throws. The writers put their JSON together as text, and
 * RegistrationJson escapes what its caller supplies with AppendQuoted.
 */
#include "agent_client/AgentAnswers.h"

#include "agent_client/Log.h"
#include "agent_client/ZubErrorException.h"
#include "common/encoding/JsonText.h"
#include "common/logging/Redacted.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

namespace Zub {
namespace {

using Json = nlohmann::json;
using Morvane::Dravik::Logging::Redacted;

// ParseObject has no default for this, so a new reader has to state whether its body may appear in
// the log.
enum class Secret { No, Yes };

std::string Shown(std::string_view body, Secret secret)
{
    return secret == Secret::Yes ? Redacted(body) : std::string(body);
}

// Being noreturn lets ParseObject end in this call without a value, and lets the readers
// dereference their pointers after the check.
[[noreturn]] void Fail(const std::string& line, std::string message = {})
{
    Log(ZUB_LOG_ERR, line);
    throw ZubErrorException(ZUB_INCORRECT_RESPONSE, std::move(message));
}

// The body as a JSON object. Otherwise logs prefix + body + "': " + the parser's text (empty
// for a root that is not an object) and throws code 4 with the message given. The parser's text
// quotes the bytes it last read, so about a secret body only the failing offset is told.
Json ParseObject(std::string_view body, std::string_view prefix, Secret secret, std::string message = {})
{
    std::string reason;
    try {
        Json value = Json::parse(body);
        if (value.is_object()) {
            return value;
        }
    } catch (const Json::parse_error& error) {
        reason = secret == Secret::Yes ? "syntax error at byte " + std::to_string(error.byte) : error.what();
    } catch (const Json::exception& error) {
        // Reached by input that is not a syntax error, such as 1e999, a well-formed number too
        // large for a double. parse_error derives from Json::exception, so its handler has to come
        // first.
        reason = secret == Secret::Yes ? "unreadable value" : error.what();
    }
    Fail(std::string(prefix) + Shown(body, secret) + "': " + reason, std::move(message));
}

// The pointer leads into the object's own storage, so the readers keep the parsed answer in a
// local and copy the text out before returning. An empty string counts as found: {"id":""} gives a
// pointer to an empty text.
const std::string* Text(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The registration JSON escapes '/' as well, as the agent core writes it.
void AppendQuoted(std::string& out, std::string_view text)
{
    Morvane::Dravik::Common::AppendJsonString(out, text, Morvane::Dravik::Common::JsonSlash::Escaped);
}

}  // namespace

std::string ParseAccessToken(std::string_view body)
{
    // The redacted body is the exception's message on both failure paths here; the other readers
    // leave the message of their ZubErrorException empty.
    const Json answer = ParseObject(body, "can't parse json '", Secret::Yes, Redacted(body));
    const std::string* token = Text(answer, "access_token");
    if (!token) {
        Fail("can't parse json '" + Redacted(body), Redacted(body));
    }
    return *token;
}

ClientCredentials ParseClientCredentials(std::string_view body)
{
    const Json answer = ParseObject(body, "can't parse json '", Secret::Yes);
    const std::string* id = Text(answer, "client_id");
    const std::string* secret = Text(answer, "client_secret");
    if (!id || !secret) {
        Fail("can't parse json '" + Redacted(body));
    }
    return {*id, *secret};
}

// Chooses the key first and checks its members afterwards, so a set is accepted even when a key
// that was not chosen lacks "n" or "e". Among keys with the same kid the first in the array wins.
JsonWebKey SelectKey(std::string_view keySet, std::string_view keyId)
{
    const Json answer = ParseObject(keySet, "can't parse json '", Secret::No);
    const auto keys = answer.find("keys");
    if (keys == answer.end() || !keys->is_array()) {
        Fail("can't parse keys part in json '" + std::string(keySet));
    }
    if (keys->empty()) {
        Fail("There are no any key in response: " + std::string(keySet));
    }
    const Json* candidate = &keys->front();
    if (!keyId.empty()) {
        candidate = nullptr;
        // Elements are checked only up to the match: looking for "a" in [5, {"kid":"a"}] throws at
        // 5, while in [{"kid":"a"}, 5] the loop ends before it. Keys without a text kid are passed
        // over.
        for (const Json& key : *keys) {
            if (!key.is_object()) {
                throw std::runtime_error("a key of the key set is not a JSON object");
            }
            const std::string* kid = Text(key, "kid");
            if (kid && *kid == keyId) {
                candidate = &key;
                break;
            }
        }
        if (!candidate) {
            Log(ZUB_LOG_ERR, "Key for token with kid " + std::string(keyId) + " not found in keys");
            throw ZubErrorException(ZUB_VERIFICATION_FAILED, "");
        }
    }
    // Needed for an empty keyId, where the first element was taken unchecked; a match from the
    // loop has already passed this test.
    if (!candidate->is_object()) {
        throw std::runtime_error("a key of the key set is not a JSON object");
    }
    const std::string* kty = Text(*candidate, "kty");
    const std::string* n = Text(*candidate, "n");
    const std::string* e = Text(*candidate, "e");
    if (!kty || !n || !e) {
        Fail("can't parse keys json '" + std::string(keySet));
    }
    return {*kty, *n, *e};
}

RegistrationInfo ParseRegistration(std::string_view body)
{
    const Json answer = ParseObject(body, "can't parse registration's response '", Secret::No);
    const auto cloud = answer.find("cloud");
    const std::string* server = Text(answer, "server");
    const std::string* tenant = Text(answer, "tenantId");
    // tenantId has to be present but may be empty, and cloud has to be a JSON boolean: the text
    // "true" is refused.
    if (cloud == answer.end() || !cloud->is_boolean() || !server || !tenant) {
        Fail("registration response malformed '" + std::string(body));
    }
    const std::string* cluster = Text(answer, "clusterId");
    return {cloud->get<bool>(), *server, *tenant, cluster ? *cluster : std::string()};
}

std::string ParseAgentId(std::string_view body)
{
    const Json answer = ParseObject(body, "can't parse json '", Secret::No);
    const std::string* id = Text(answer, "id");
    if (!id) {
        Fail("can't parse json '" + std::string(body));
    }
    return *id;
}

std::string ParseTempDirectory(std::string_view body)
{
    const Json answer = ParseObject(body, "can't parse json '", Secret::No);
    const std::string* folder = Text(answer, "tempDirectory");
    if (!folder) {
        Fail("can't find  '" + std::string(body) + "': ");
    }
    return *folder;
}

ZmqInfo ParseZmq(std::string_view body)
{
    // Both bodies give empty fields instead of code 4. The comparison is exact, so " null" with a
    // leading space goes on to ParseObject and is refused for not being an object.
    if (body.empty() || body == "null") {
        return {};
    }
    const Json answer = ParseObject(body, "can't parse json '", Secret::No);
    ZmqInfo info;
    const auto addresses = answer.find("addresses");
    if (addresses != answer.end() && addresses->is_array()) {
        // Takes the first text and skips other kinds: [7, "a", "b"] gives "a". A missing or unfit
        // member leaves its field empty without an error.
        for (const Json& address : *addresses) {
            if (address.is_string()) {
                info.address = address.get<std::string>();
                break;
            }
        }
    }
    if (const std::string* key = Text(answer, "publicKey")) {
        info.publicKey = *key;
    }
    return info;
}

std::string RegistrationJson(const RegistrationOptions& options)
{
    if (!options.serverUrl) {
        throw ZubErrorException(ZUB_INVALID_ARGUMENT, "the registration options name no server");
    }
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    // Each member's written value, in byte order of the keys.
    std::map<std::string, std::string> members;
    // The values in members are finished JSON, which the loop below appends as it stands; a raw
    // text stored in the map would break the body.
    auto quoted = [](std::string_view value) {
        std::string out;
        AppendQuoted(out, value);
        return out;
    };
    members["clean"] = options.clean ? "true" : "false";
    members["cloud"] = options.onPremise == 0 ? "true" : "false";
    // clusterId and tenantId are written as "" when null, whereas deploymentTag,
    // oauthClientSecret, origin and zmqClient are then left out.
    members["clusterId"] = quoted(text(options.clusterId));
    if (options.deploymentTag) {
        members["deploymentTag"] = quoted(options.deploymentTag);
    }
    if (options.oauthClientSecret) {
        members["oauthClientSecret"] = quoted(options.oauthClientSecret);
    }
    if (options.origin) {
        members["origin"] = quoted(options.origin);
    }
    members["server"] = quoted(options.serverUrl);
    members["tenantId"] = quoted(text(options.tenantId));
    if (options.zmqClientPublicKey) {
        members["zmqClient"] = "{\"publicKey\":" + quoted(options.zmqClientPublicKey) + "}";
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1) {
            out += ',';
        }
        AppendQuoted(out, key);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

// The port adds only digits, so nothing needs escaping; the slashes stay plain here, unlike in
// RegistrationJson.
std::string UnitLocationJson(std::uint16_t port)
{
    return "{\"location\":\"http://localhost:" + std::to_string(port) + "\"}";
}

}  // namespace Zub
