/*
 * Gets access tokens over HTTP with one libcurl handle and answers queries from registration data
 * held in memory. The constructor sets the handle up and makes and saves an agent id when none is
 * stored. A token request escapes its fields, sends them through Perform, has CheckReply turn a
 * bad status into an exception and ParseTokenReply read the answer. Two plain mutexes divide the
 * state: transferMutex_ covers the handle, registrationMutex_ the stored texts. Neither may be
 * held by a caller of a method that takes it, so texts are copied out before network work begins.
 */
#include "agent_client/ZubClientDirect.h"

#include "agent_client/AgentId.h"
#include "agent_client/CurlStepFailure.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/HttpStatusToRc.h"
#include "agent_client/Log.h"
#include "agent_client/Settings.h"
#include "agent_client/TextResult.h"
#include "agent_client/ZubErrorException.h"
#include "http/CurlTransferOptions.h"
#include "http/TlsVerification.h"
#include "platform/certificates/TrustedRoots.h"
#include "platform/environment/Environment.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace Zub {
namespace {

// Clients may be constructed on several threads at once; call_once makes the later ones wait until
// libcurl's global set-up has finished.
void InitialiseCurlOnce()
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_easy_setopt is variadic and converts nothing, so the argument must already have the type
// the option expects: numeric options need a long, hence 1L and the casts at the callers. The step
// name ends up in the exception.
void Set(CURL* handle, const char* step, CURLoption option, auto value)
{
    const CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK) {
        throw CurlStepFailure(step, result);
    }
}

// libcurl calls this from C code, which an exception must not cross. Returning 0 for a non-empty
// piece tells libcurl that the write failed, so the transfer ends with an error instead of a
// shortened body.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    try {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

struct HeaderListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Being noreturn lets functions with a result, such as SendRequest, end in this call without a
// return statement.
[[noreturn]] void NotImplemented()
{
    throw ZubErrorException(ZUB_NOT_IMPLEMENTED, "");
}

}  // namespace

void CheckReply(const ZubClientDirect::HttpReply& reply)
{
    const std::int32_t rc = HttpStatusToRc(static_cast<std::int32_t>(reply.status));
    if (rc != ZUB_NO_ERROR) {
        throw ZubErrorException(rc, reply.body, "", "", static_cast<std::int32_t>(reply.status));
    }
}

std::string ParseTokenReply(const std::string& body)
{
    // With false as third argument, malformed text gives a discarded value instead of an
    // exception. That value is no object, so it ends in the same error as valid JSON of another
    // kind, such as an array.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't parse the token answer");
    }
    const auto type = answer.find("token_type");
    if (type == answer.end() || !type->is_string()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't find 'token_type' field in the token answer");
    }
    const auto token = answer.find("access_token");
    if (token == answer.end() || !token->is_string()) {
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, "can't find 'access_token' field in the token answer");
    }
    // For token_type "Bearer" and access_token "abc" this is "Bearer abc", ready to use as an
    // authorization value.
    return type->get<std::string>() + " " + token->get<std::string>();
}

ZubClientDirect::ZubClientDirect()
{
    ConfigureCurl();
    if (id.empty()) {
        id = NewAgentId();
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be released here when saving fails.
        try {
            Save();
        } catch (...) {
            curl_easy_cleanup(handle_);
            throw;
        }
    }
}

ZubClientDirect::~ZubClientDirect()
{
    curl_easy_cleanup(handle_);
}

// Options set here stay on the handle for the client's lifetime; Perform only sets what changes
// with each exchange.
void ZubClientDirect::ConfigureCurl()
{
    InitialiseCurlOnce();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        throw ZubErrorException(ZUB_INTERNAL_ERROR, "can't create a transfer handle");
    }
    try {
        const TransferTimeouts timeouts = CurrentTransferTimeouts();
        const auto verification = Morvane::Dravik::Http::TlsVerification::FromSwitches(verify, verifyHost, verifyPeer);
        const CURLcode applied = Morvane::Dravik::Http::ApplyCurlTransferOptions(
            handle_, Morvane::Platform::SystemCaBundle(), timeouts.connect, timeouts.transfer, verification);
        if (applied != CURLE_OK) {
            throw CurlStepFailure("Perform::setopt::transfer options", applied);
        }
        // The value is read as a number: "1" turns the output on, while "0" and words such as
        // "yes" turn it off, because atoi gives 0 for them.
        if (const auto verbose = Morvane::Platform::Environment::GetVariable(L"QUENTA_CONNECT_VERBOSE")) {
            const long on = std::atoi(Morvane::Platform::Text::WideToUtf8(*verbose).c_str()) != 0 ? 1L : 0L;
            Set(handle_, "Perform::setopt::CURLOPT_VERBOSE", CURLOPT_VERBOSE, on);
        }
        // The option is skipped when no proxy is configured, because libcurl takes an empty proxy
        // string as an order to ignore the proxy environment variables too.
        if (!httpProxy.empty()) {
            Set(handle_, "Perform::setopt::CURLOPT_PROXY", CURLOPT_PROXY, httpProxy.c_str());
        }
        if (!verification.host) {
            Log(ZUB_LOG_WARN, "TLS host name verification is turned off by quenta.yaml");
        }
        if (!verification.peer) {
            Log(ZUB_LOG_WARN, "TLS peer verification is turned off by quenta.yaml");
        }
    } catch (...) {
        curl_easy_cleanup(handle_);
        handle_ = nullptr;
        throw;
    }
}

// Returns a reply for any HTTP status and throws only when the transfer itself fails, so callers
// must pass the reply to CheckReply before using its body.
ZubClientDirect::HttpReply ZubClientDirect::Perform(const std::string& method, const std::string& url,
                                                    const std::vector<std::string>& headers, const std::string& body)
{
    const std::lock_guard lock(transferMutex_);
    std::unique_ptr<curl_slist, HeaderListFree> list;
    // curl_slist_append returns the head of the grown list, which is the old head unless the list
    // was empty. Ownership is therefore released before reset; otherwise reset would free the
    // nodes it is about to keep. When appending fails, the old list is still owned and gets freed.
    const auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        list.release();
        list.reset(grown);
    };
    for (const std::string& line : headers) {
        append(line);
    }
    // No 100-continue round: the management server answers at once.
    append("Expect:");
    HttpReply reply;
    // This replaces only the method word in the request line. Whether a body is sent depends on
    // the HTTPGET or POSTFIELDS option below, one of which is set each time because the handle
    // remembers the previous exchange.
    Set(handle_, "Perform::setopt::CURLOPT_CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST, method.c_str());
    Set(handle_, "Perform::setopt::CURLOPT_URL", CURLOPT_URL, url.c_str());
    Set(handle_, "Perform::setopt::CURLOPT_HTTPHEADER", CURLOPT_HTTPHEADER, list.get());
    if (method == "GET") {
        // A GET carries no body (a body would add a form content type).
        Set(handle_, "Perform::setopt::CURLOPT_HTTPGET", CURLOPT_HTTPGET, 1L);
    } else {
        // libcurl does not copy the body here, so the caller's string must stay unchanged until
        // the transfer ends. The explicit size lets the body contain zero bytes.
        Set(handle_, "Perform::setopt::CURLOPT_POSTFIELDS", CURLOPT_POSTFIELDS, body.data());
        Set(handle_, "Perform::setopt::CURLOPT_POSTFIELDSIZE", CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    Set(handle_, "Perform::setopt::CURLOPT_WRITEDATA", CURLOPT_WRITEDATA, &reply.body);
    Set(handle_, "Perform::setopt::CURLOPT_WRITEFUNCTION", CURLOPT_WRITEFUNCTION, &AppendBody);
    // The result is checked only after the options below are reset, so that a failed transfer also
    // leaves no dangling header list or body pointer on the handle.
    const CURLcode performed = curl_easy_perform(handle_);
    // The handle keeps no pointer to this exchange's data.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    if (performed != CURLE_OK) {
        throw CurlStepFailure("Perform::perform", performed);
    }
    const CURLcode status = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    if (status != CURLE_OK) {
        throw CurlStepFailure("Perform::getinfo::CURLINFO_RESPONSE_CODE", status);
    }
    return reply;
}

// Percent-encodes one form value: "a b&c" becomes "a%20b%26c". It takes the transfer lock because
// it uses the shared handle, and the text libcurl allocates must go back through curl_free.
std::string ZubClientDirect::Escape(const std::string& text)
{
    const std::lock_guard lock(transferMutex_);
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(handle_, text.data(), static_cast<int>(text.size())), &curl_free);
    if (!escaped) {
        throw std::bad_alloc();
    }
    return escaped.get();
}

// Each Escape call locks and unlocks the transfer mutex before Perform locks it again. Escaping
// keeps separators inside a value from splitting the form: the secret "x=1" is sent as
// "client_secret=x%3D1". An empty scope leaves the field out.
std::string ZubClientDirect::RequestClientCredentialsToken(const std::string& tokenServer, const std::string& clientId,
                                                           const std::string& clientSecret, const std::string& scope)
{
    std::string body = "grant_type=client_credentials&client_id=" + Escape(clientId) +
                       "&client_secret=" + Escape(clientSecret);
    if (!scope.empty()) {
        body += "&scope=" + Escape(scope);
    }
    const HttpReply reply =
        Perform("POST", tokenServer + "/idp/token", {"Content-Type: application/x-www-form-urlencoded"}, body);
    CheckReply(reply);
    return ParseTokenReply(reply.body);
}

// A token supplied by the caller is used as it is, without a request. Otherwise login and password
// must both be non-null, since they are converted to std::string. The cloud flag selects only the
// path of the token request.
std::string ZubClientDirect::RequestPasswordToken(const std::string& server, bool cloud,
                                                  const Credentials& credentials, const char* origin)
{
    if (credentials.token) {
        return std::string("bearer ") + credentials.token;
    }
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (origin) {
        headers.push_back(std::string("Origin: ") + origin);
    }
    const std::string body =
        "grant_type=password&username=" + Escape(credentials.login) + "&password=" + Escape(credentials.password);
    const HttpReply reply = Perform("POST", server + (cloud ? "/api/2/idp/token" : "/idp/token"), headers, body);
    CheckReply(reply);
    return ParseTokenReply(reply.body);
}

// The text is usually a reference to a stored member, so it is copied under the lock and callers
// must not hold registrationMutex_. The size is reported before any check: for "abc" it is 4, and
// a capacity of 3 throws with that size already written. A null buffer with capacity 0 thus gets
// the "too small" code, not the null argument one.
void ZubClientDirect::HandOut(const std::string& text, char* buffer, std::size_t capacity, std::size_t* required)
{
    std::string copy;
    {
        const std::lock_guard lock(registrationMutex_);
        copy = text;
    }
    if (required) {
        *required = copy.size() + 1;
    }
    if (capacity < copy.size() + 1) {
        throw ZubErrorException(ZUB_BUFFER_TOO_SMALL, "");
    }
    if (!buffer) {
        throw ZubErrorException(ZUB_NULL_ARGUMENT, "");
    }
    CopyTextResult(copy, buffer, capacity, required);
}

// ---- operations ---------------------------------------------------------------------------------

void ZubClientDirect::ConnectWithSingleSignOn() {}
void ZubClientDirect::ConnectWithUsername(const char*, const char*) {}
void ZubClientDirect::ConnectWithToken(const char*) {}
void ZubClientDirect::ConnectWithClientCredentials(const char*, const char*, const char*) {}
void ZubClientDirect::ConnectWithRsaKeyPair(const ZubRsaKeyPair*) {}
void ZubClientDirect::Reconnect() {}
void ZubClientDirect::Register() {}
void ZubClientDirect::SetConnectCallback(std::uint32_t, zub_connect_decision, void*) {}

void ZubClientDirect::GetAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    std::string tokenServer;
    std::string client;
    std::string secret;
    {
        // The lock covers only these copies, so a slow token server does not hold up the getters.
        const std::lock_guard lock(registrationMutex_);
        tokenServer = idpAddr;
        client = clientId;
        secret = clientSecret;
    }
    // Without a stored client there is no token to give: an empty one would look like success.
    if (tokenServer.empty() || client.empty()) {
        throw ZubErrorException(ZUB_INCORRECT_CREDENTIALS, "the agent is not registered: no OAuth client is stored");
    }
    const std::string authorization = RequestClientCredentialsToken(tokenServer, client, secret, scope ? scope : "");
    // Cuts off the token type at the first blank, so "Bearer abc" hands out "abc".
    const std::size_t blank = authorization.find(' ');
    const std::string token = blank == std::string::npos ? authorization : authorization.substr(blank + 1);
    // The token is requested before the buffer is looked at, so a call made only to learn the size
    // also costs a request, and the next call fetches another token whose length may differ.
    CopyTextResult(token, buffer, capacity, required);
}

void ZubClientDirect::ExchangeAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    GetAccessToken(buffer, scope, capacity, required);
}

void ZubClientDirect::GetClientId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(clientId, buffer, capacity, required);
}

void ZubClientDirect::GetClientSecret(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(clientSecret, buffer, capacity, required);
}

void ZubClientDirect::VerifyToken(const char*, std::size_t, ScopeEntryCallback, void*)
{
    NotImplemented();
}

void ZubClientDirect::CheckStatus()
{
    NotImplemented();
}

void ZubClientDirect::RegisterUnit(std::uint16_t)
{
    NotImplemented();
}

// Reports the code through its return value, where its neighbours throw.
zub_error* ZubClientDirect::ReservedOperation(void*, void*, void*)
{
    return MakeError(ZUB_NOT_IMPLEMENTED);
}

void ZubClientDirect::GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("", buffer, capacity, required);
}

void ZubClientDirect::GetAgentId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(id, buffer, capacity, required);
}

bool ZubClientDirect::IsRegistered()
{
    // Waits while a registration or unregistration is running, since those hold this lock
    // throughout.
    const std::lock_guard lock(registrationMutex_);
    return !server.empty();
}

bool ZubClientDirect::IsCloudRegistration()
{
    const std::lock_guard lock(registrationMutex_);
    return isCloud;
}

void ZubClientDirect::GetRegistrationServerAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(server, buffer, capacity, required);
}

void ZubClientDirect::GetRegistrationClusterId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(clusterId, buffer, capacity, required);
}

void ZubClientDirect::GetRegistrationTenantId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(tenantId, buffer, capacity, required);
}

// Only the first gateway address is handed out; with none stored the result is an empty text, not
// an error. The inner scope must end before HandOut, which locks the same non-recursive mutex.
void ZubClientDirect::GetZmqAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    std::string first;
    {
        const std::lock_guard lock(registrationMutex_);
        if (!gatewayAddresses.empty()) {
            first = gatewayAddresses.front();
        }
    }
    HandOut(first, buffer, capacity, required);
}

void ZubClientDirect::GetZmqPublicKey(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut(gatewayPublicKey, buffer, capacity, required);
}

void ZubClientDirect::Unregister(bool)
{
    NotImplemented();
}

std::unique_ptr<ZubResponse> ZubClientDirect::SendRequest(const ZubRequest&)
{
    NotImplemented();
}

void ZubClientDirect::Abort()
{
    NotImplemented();
}

}  // namespace Zub
