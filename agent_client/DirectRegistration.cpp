// Registration and unregistration of the direct client with the management server.

#include "agent_client/CurlStepFailure.h"
#include "agent_client/DirectUrls.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Log.h"
#include "agent_client/Settings.h"
#include "agent_client/ZubClientDirect.h"
#include "agent_client/ZubErrorException.h"
#include "common/logging/Redacted.h"
#include "platform/environment/Environment.h"

#include <nlohmann/json.hpp>

#include <new>
#include <string>
#include <vector>

namespace Zub {
namespace {

using Morvane::Dravik::Logging::Redacted;
using nlohmann::json;

// Both paths are appended to a server address that has lost one final "/". A registration id is
// added after another "/", whereas AgentsPath already ends in one and takes the agent id directly.
const std::string RegistrationsPath = "/api/agent_manager/v2/agent_registrations";
const std::string AgentsPath = "/api/agent_manager/v2/agents/";

// What the server's answer gives, held apart from the client's own fields until the registration
// has been confirmed. The two gateway members stay empty when the answer has no "zmq_gateway"
// object.
struct RegistrationAnswer {
    std::string clientId;
    std::string clientSecret;
    std::string tenantId;
    std::string registrationId;
    std::string idpAddress;
    std::string idpName;
    std::vector<std::string> gatewayAddresses;
    std::string gatewayPublicKey;
};

// Building a std::string from NULL is undefined behaviour, so an option that was not given becomes
// an empty text here.
std::string Text(const char* text)
{
    return text ? text : "";
}

// The agent's description, compact, members in name order.
std::string RegistrationRequest(const std::string& agentId, const RegistrationOptions& options)
{
    json request = json::object();
    const auto optional = [&request](const char* name, const char* value) {
        // NULL and "" are treated alike: the member is left out of the request rather than sent
        // empty.
        if (value && *value) {
            request[name] = value;
        }
    };
    optional("cluster_id", options.clusterId);
    request["core_version"] = {{"current", {{"build", "BUILD_NUMBER"}, {"release_id", "MAJOR_VERSION.MINOR_VERSION.PATCH_VERSION"}}}};
    optional("deployment_tag", options.deploymentTag);
    request["hostname"] = Morvane::Platform::Environment::ComputerNetBiosName();
    request["id"] = agentId;
    optional("oauth_client_secret", options.oauthClientSecret);
    request["platform"] = {{"arch", "X64"}, {"family", "WINDOWS"}, {"name", "windows"}};
    optional("tenant_id", options.tenantId);
    if (const std::string unit = UnitName(); !unit.empty()) {
        // Nested braces of name and value pairs become a JSON object, and json::array keeps the
        // outer level a list. A unit "u" gives [{"name":"u","version":{...}}].
        request["units"] = json::array(
            {{{"name", unit}, {"version", {{"current", {{"build", "1"}, {"release_id", "0.0.0"}}}}}}});
    }
    optional("zmq_agent_public_key", options.zmqClientPublicKey);
    // Text that is not valid UTF-8 would make dump throw. With the replace handler the bad bytes
    // become U+FFFD and the request can still be sent.
    return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The answer holds the new client's secret, so a message never quotes it.
[[noreturn]] void Malformed(const std::string& what, const std::string& body)
{
    throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't find " + what + " in json '" + Redacted(body) + "'");
}

// An absent member, a null and a value of another type are all refused alike. The text in what
// only serves the error message.
std::string StringMember(const json& object, const char* name, const std::string& what, const std::string& body)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        Malformed(what, body);
    }
    return found->get<std::string>();
}

// The result refers into the given object, so the parsed document must outlive it.
// ParseRegistrationAnswer keeps its document in a local for that reason.
const json& ObjectMember(const json& object, const char* name, const std::string& what, const std::string& body)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_object()) {
        Malformed(what, body);
    }
    return *found;
}

// Checks and copies the answer member by member; the first one missing or of the wrong type ends
// the parse with an exception, so no partly filled result is returned.
RegistrationAnswer ParseRegistrationAnswer(const std::string& body)
{
    // With exceptions turned off, unreadable text gives a discarded value, which is not an object.
    // Broken JSON and valid JSON such as [1] therefore end in the same error below.
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't parse json '" + Redacted(body) + "': not an object");
    }
    RegistrationAnswer result;
    const json& oauth = ObjectMember(answer, "oauth", "'oauth' object", body);
    result.clientId = StringMember(oauth, "client_id", "'client_id' field in 'oauth'", body);
    result.clientSecret = StringMember(oauth, "client_secret", "'client_secret' field in 'oauth'", body);
    // A "tenant" that is no object ends the registration as an internal error.
    const json& tenant = answer.at("tenant");
    if (!tenant.is_object()) {
        // An absent "tenant" ends the same way, since at() throws a standard exception. Failure
        // reports both as ZUB_INTERNAL_ERROR, unlike the ZUB_INCORRECT_RESPONSE of the other
        // members.
        throw std::runtime_error("type must be object, but is " + std::string(tenant.type_name()));
    }
    result.tenantId = StringMember(tenant, "id", "'id' field in 'tenant'", body);
    result.registrationId = StringMember(answer, "registration_id", "'registration_id' field", body);
    const json& idp = ObjectMember(answer, "idp", "'idp' object", body);
    // The member must be there but may be empty. Normalizing keeps "" empty, which
    // RegisterAgentLocked later takes as a sign to use the management server's own address.
    result.idpAddress = NormalizeServerUrl(StringMember(idp, "address", "'address' field in 'idp'", body));
    result.idpName = StringMember(idp, "name", "'name' field in 'idp'", body);
    const auto gateway = answer.find("zmq_gateway");
    // The gateway is optional: when it is absent, null or not an object, it is passed over. Once
    // it is an object, both "addresses" and "public_key" are required.
    if (gateway != answer.end() && gateway->is_object()) {
        const auto addresses = gateway->find("addresses");
        if (addresses == gateway->end() || !addresses->is_array()) {
            Malformed("'addresses' array in 'zmq_gateway'", body);
        }
        for (const json& address : *addresses) {
            // Entries that are not strings are skipped without an error, so ["a", 5, "b"] gives
            // two addresses. An empty array is accepted too.
            if (address.is_string()) {
                result.gatewayAddresses.push_back(address.get<std::string>());
            }
        }
        result.gatewayPublicKey = StringMember(*gateway, "public_key", "'public_key' field in 'zmq_gateway'", body);
    }
    return result;
}

// Takes the server address out of the reply to the account lookup. It is returned as received, and
// the caller normalizes it.
std::string AccountServer(const std::string& body)
{
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't parse json '" + body + "': not an object");
    }
    const auto found = answer.find("server_url");
    if (found == answer.end() || !found->is_string()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't find 'server_url' field in json '" + body + "'");
    }
    return found->get<std::string>();
}

// A failure of registration or unregistration as its record, with its "err" line.
zub_error* Failure(const char* curlLeadIn)
{
    try {
        throw;
    } catch (const ZubErrorException& failure) {
        Log(ZUB_LOG_ERR, failure.Message());
        return ErrorFromException(failure);
    } catch (const CurlStepFailure& failure) {
        const std::string message = std::string(curlLeadIn) + failure.what();
        Log(ZUB_LOG_ERR, message);
        // CurlStepFailure is itself a std::exception, so its handler has to stand before the
        // general one, or a connection error would be reported as an internal one.
        return MakeError(ZUB_CONNECTION_ERROR, message);
    } catch (const std::bad_alloc&) {
        // No line is logged here, because putting one together would need memory again.
        return MakeError(ZUB_OUT_OF_MEMORY);
    } catch (const std::exception& failure) {
        const std::string message = std::string("internal error has occured: ") + failure.what();
        Log(ZUB_LOG_ERR, message);
        return MakeError(ZUB_INTERNAL_ERROR, message);
    }
}

// Used when the server has already accepted the change and only storing it failed. The fields in
// memory keep their new values.
zub_error* SaveFailure(const std::exception& failure)
{
    const std::string message = std::string("can't save a registration data: ") + failure.what();
    Log(ZUB_LOG_ERR, message);
    return MakeError(ZUB_INTERNAL_ERROR, message);
}

// A token is enough alone, while login and password count only as a pair. Only the pointers are
// tested, so an empty text passes as given.
bool HasCredentials(const char* login, const char* password, const char* token)
{
    return (login && password) || token;
}

// Turns a record back into an exception for the callers that expect one. The exception is built
// first because its arguments are read from the record, which is then released before the throw.
// Domain and code are passed on as empty texts.
[[noreturn]] void ThrowRecord(zub_error* record)
{
    const ZubErrorException failure(record->rc, record->message ? record->message : "", "", "", record->httpCode);
    zub_error_free(record);
    throw failure;
}

}  // namespace

void ZubClientDirect::RegisterWithCredentials(const char* login, const char* password,
                                              const RegistrationOptions& options)
{
    // The token stays NULL, which is what makes a cloud registration look up the account's server
    // by login.
    if (zub_error* record = RegisterAgent({login, password, nullptr}, options)) {
        ThrowRecord(record);
    }
}

void ZubClientDirect::RegisterWithToken(const char* token, const RegistrationOptions& options)
{
    if (zub_error* record = RegisterAgent({nullptr, nullptr, token}, options)) {
        ThrowRecord(record);
    }
}

// The unnamed flag has no effect here or in UnregisterWithToken.
void ZubClientDirect::UnregisterWithCredentials(const char* login, const char* password, bool)
{
    if (zub_error* record = UnregisterAgent({login, password, nullptr})) {
        ThrowRecord(record);
    }
}

void ZubClientDirect::UnregisterWithToken(const char* token, bool)
{
    if (zub_error* record = UnregisterAgent({nullptr, nullptr, token})) {
        ThrowRecord(record);
    }
}

// Returns NULL on success and otherwise a record the caller must release. The network steps run
// first and Save last, so nothing is stored for a registration that was not confirmed.
zub_error* ZubClientDirect::RegisterAgent(const Credentials& credentials, const RegistrationOptions& options)
{
    // Held through the requests and the save, so a registration and an unregistration of this
    // client cannot mix their fields.
    const std::lock_guard lock(registrationMutex_);
    if (!HasCredentials(credentials.login, credentials.password, credentials.token)) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    if (!options.serverUrl) {
        return MakeError(ZUB_INVALID_ARGUMENT, "Server URL is empty");
    }
    // Copies only the RegConfig part of the client. If any step throws, even halfway through the
    // assignments at the end of RegisterAgentLocked, this copy is put back whole.
    const RegConfig before = *this;
    try {
        RegisterAgentLocked(credentials, options);
    } catch (...) {
        static_cast<RegConfig&>(*this) = before;
        return Failure("can't register a new agent: ");
    }
    try {
        Save();
    } catch (const std::exception& failure) {
        return SaveFailure(failure);
    }
    return nullptr;
}

// Needs registrationMutex_ held and at least one form of credentials present. It reports failure
// by throwing and leaves the rollback to RegisterAgent.
void ZubClientDirect::RegisterAgentLocked(const Credentials& credentials, const RegistrationOptions& options)
{
    const bool cloud = options.onPremise == 0;
    std::string target = NormalizeServerUrl(options.serverUrl);
    // With a login, the given cloud address only serves to find the account's server, which
    // replaces it as the target. With a token this lookup is skipped and the given address is used
    // as it is.
    if (cloud && !credentials.token) {
        const HttpReply account =
            Perform("GET", target + "/api/1/accounts?login=" + Escape(Text(credentials.login)), {}, "");
        CheckReply(account);
        target = NormalizeServerUrl(AccountServer(account.body));
    }
    if (!cloud) {
        target = AddDefaultPort(target, OnPremiseDefaultPort);
    }
    // This token stands for the person or token registering the agent; the confirmation below uses
    // one obtained with the new client's own id and secret.
    const std::string authorization = RequestPasswordToken(target, cloud, credentials, options.origin);
    const HttpReply registered =
        Perform("POST", target + RegistrationsPath,
                {"Content-Type: application/json", "Authorization: " + authorization}, RegistrationRequest(id, options));
    CheckReply(registered);
    RegistrationAnswer answer = ParseRegistrationAnswer(registered.body);
    if (answer.idpAddress.empty()) {
        answer.idpAddress = target;
    }
    // Registration takes two steps: the POST creates it, and this token, got with the credentials
    // just received, authorizes the PUT that confirms it.
    const std::string confirmation =
        RequestClientCredentialsToken(answer.idpAddress, answer.clientId, answer.clientSecret, "");
    CheckReply(Perform("PUT", target + RegistrationsPath + "/" + answer.registrationId,
                       {"Content-Type: application/json", "Authorization: " + confirmation}, ""));

    // The fields are set only after the confirmation went through, so the earlier steps must work
    // on target and answer rather than on the members.
    isCloud = cloud;
    server = target;
    clusterId = Text(options.clusterId);
    tenantId = answer.tenantId;
    idpAddr = answer.idpAddress;
    idpName = answer.idpName;
    clientId = answer.clientId;
    clientSecret = answer.clientSecret;
    gatewayAddresses = answer.gatewayAddresses;
    gatewayPublicKey = answer.gatewayPublicKey;
    clientPublicKey = Text(options.zmqClientPublicKey);
    deploymentTag = Text(options.deploymentTag);
}

zub_error* ZubClientDirect::UnregisterAgent(const Credentials& credentials)
{
    if (!HasCredentials(credentials.login, credentials.password, credentials.token)) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    const std::lock_guard lock(registrationMutex_);
    // An empty server is how the client knows it is not registered; a successful unregistration
    // leaves it in that state.
    if (server.empty()) {
        return MakeError(ZUB_INVALID_ARGUMENT, "Server URL is empty");
    }
    try {
        const std::string authorization = RequestPasswordToken(server, isCloud, credentials, nullptr);
        // The local fields are cleared only after this request. If it fails, the registration
        // stays as it was and the call can be repeated.
        CheckReply(Perform("DELETE", server + AgentsPath + id, {"Authorization: " + authorization}, ""));
    } catch (...) {
        return Failure("can't unregister a new agent: ");
    }
    isCloud = false;
    // The agent's id is not in the list, so it survives and a later registration sends the same
    // one.
    for (std::string* text : {&server, &clusterId, &tenantId, &idpAddr, &idpName, &clientId, &clientSecret,
                              &gatewayPublicKey, &clientPublicKey, &deploymentTag}) {
        text->clear();
    }
    gatewayAddresses.clear();
    try {
        Save();
    } catch (const std::exception& failure) {
        return SaveFailure(failure);
    }
    return nullptr;
}

}  // namespace Zub
