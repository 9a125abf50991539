// The agent information, unit and registration operations of ZubClient.

#include "agent_client/Settings.h"
#include "agent_client/TextResult.h"
#include "agent_client/ZubClient.h"
#include "common/encoding/Base64.h"

namespace Zub {
namespace {

// Also the base of the DELETE address, which appends its query to it.
constexpr const char* RegistrationPath = "/api/agent/v1/registration";

// A null part counts as empty, but the colon stays: login "admin" with a null password encodes
// "admin:" and yields "Basic YWRtaW46".
std::string BasicForward(const char* login, const char* password)
{
    return "Basic " + Morvane::Dravik::Common::Base64Encode(std::string(login ? login : "") + ":" +
                                                            (password ? password : ""));
}

// A null token still yields "Bearer ", which is not empty, so the forward header is sent even
// then.
std::string BearerForward(const char* token)
{
    return "Bearer " + std::string(token ? token : "");
}

}  // namespace

void ZubClient::CheckStatus()
{
    // The answer's body is dropped; returning without an exception is the whole result.
    FixedCall("GET", "/api/agent/v1/status");
}

void ZubClient::GetAgentId(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(ParseAgentId(FixedCall("GET", "/api/agent/v1/id")), buffer, capacity, required);
}

void ZubClient::RegisterUnit(std::uint16_t port)
{
    FixedCall("PUT", "/api/agent/v1/units/" + UnitName(), UnitLocationJson(port));
}

// FixedCall authorises the request with the cached token, so the caller's own credentials travel
// beside it in a separate header. An empty forward leaves that header out.
void ZubClient::SendRegistration(const std::string& forward, std::string body)
{
    std::vector<std::string> headers;
    if (!forward.empty()) {
        headers.push_back("X-Forward-Authorization: " + forward);
    }
    // Has to be taken before the body is moved into the call below; for "{}" it gives
    // "Content-Length: 2".
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    headers.push_back("Expect:");
    // The parsed registration is not kept: the getters below ask for it again.
    ParseRegistration(FixedCall("PUT", RegistrationPath, std::move(body), std::move(headers)));
}

void ZubClient::RegisterWithCredentials(const char* login, const char* password, const RegistrationOptions& options)
{
    SendRegistration(BasicForward(login, password), RegistrationJson(options));
}

void ZubClient::RegisterWithToken(const char* token, const RegistrationOptions& options)
{
    SendRegistration(BearerForward(token), RegistrationJson(options));
}

void ZubClient::Register()
{
    // Sends no forwarded credentials and an empty JSON object in place of options.
    SendRegistration("", "{}");
}

void ZubClient::SendUnregistration(const std::string& forward, bool force)
{
    std::vector<std::string> headers;
    if (!forward.empty()) {
        headers.push_back("X-Forward-Authorization: " + forward);
    }
    // The flag goes into the query, for example "?force=true", and the request has an empty body.
    FixedCall("DELETE", std::string(RegistrationPath) + "?force=" + (force ? "true" : "false"), {},
              std::move(headers));
}

void ZubClient::UnregisterWithCredentials(const char* login, const char* password, bool force)
{
    SendUnregistration(BasicForward(login, password), force);
}

void ZubClient::UnregisterWithToken(const char* token, bool force)
{
    SendUnregistration(BearerForward(token), force);
}

void ZubClient::Unregister(bool force)
{
    SendUnregistration("", force);
}

// Nothing is cached: each call is a new GET, so two getters called in a row may see different
// registrations, and asking for a size and then for the text makes two requests.
RegistrationInfo ZubClient::ReadRegistration()
{
    return ParseRegistration(FixedCall("GET", RegistrationPath));
}

bool ZubClient::IsRegistered()
{
    // A registration without a server address counts as not registered.
    return !ReadRegistration().server.empty();
}

bool ZubClient::IsCloudRegistration()
{
    return ReadRegistration().cloud;
}

void ZubClient::GetRegistrationServerAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(ReadRegistration().server, buffer, capacity, required);
}

void ZubClient::GetRegistrationClusterId(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(ReadRegistration().clusterId, buffer, capacity, required);
}

void ZubClient::GetRegistrationTenantId(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(ReadRegistration().tenantId, buffer, capacity, required);
}

void ZubClient::GetZmqAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    // Address and public key come from the same resource but through separate requests, so a
    // registration change between the two calls can pair an old value with a new one.
    CopyTextResult(ParseZmq(FixedCall("GET", "/api/agent/v1/registration/zmq")).address, buffer, capacity, required);
}

void ZubClient::GetZmqPublicKey(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(ParseZmq(FixedCall("GET", "/api/agent/v1/registration/zmq")).publicKey, buffer, capacity,
                   required);
}

}  // namespace Zub
