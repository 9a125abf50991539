/*
 * Sends one HTTP request per call through a pooled libcurl handle and turns failures into
 * ZubErrorException. Request calls Perform and maps the HTTP status to a result code; Perform
 * borrows the handle, settles how it goes back to the pool and reports aborts; Transfer sets the
 * options, runs the transfer and fills the response. Requests share the pool and the discovered
 * location, which is read and replaced under locationMutex_. What Transfer lends to libcurl lives
 * on its own stack, so each transfer begins by resetting the handle.
 */
#include "agent_client/ZubConnectionImpl.h"

#include "agent_client/HttpStatusToRc.h"
#include "agent_client/JoinUrl.h"
#include "agent_client/Log.h"
#include "agent_client/ServerError.h"
#include "agent_client/Settings.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"
#include "http/CurlTransferOptions.h"
#include "http/TlsVerification.h"
#include "platform/certificates/TrustedRoots.h"
#include "platform/environment/Environment.h"
#include "platform/text/TextConversion.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace Zub {

namespace {

// A missing variable gives nullopt and an existing empty one gives "". Transfer relies on the
// difference: an empty unit name suppresses the header instead of falling back to UnitName().
std::optional<std::string> EnvironmentVariable(std::wstring_view name)
{
    const std::optional<std::wstring> value = Morvane::Platform::Environment::GetVariable(name);
    if (!value) {
        return std::nullopt;
    }
    return Morvane::Platform::Text::WideToUtf8(*value);
}

// The transfer callbacks run inside libcurl: they throw nothing; a failure returns a count
// libcurl did not expect, and the transfer fails.
size_t WriteBody(char* data, size_t size, size_t count, void* target) noexcept
{
    try {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

// Stores one header line per call, cut at its line end: "Server: x\r\n" is kept as "Server: x".
// The blank line that closes the headers is stored too, as an empty string.
size_t WriteHeader(char* data, size_t size, size_t count, void* target) noexcept
{
    try {
        std::string line(data, size * count);
        if (line.size() >= 2) {
            if (const std::size_t end = line.find("\r\n"); end != std::string::npos) {
                line.resize(end);
            }
        }
        static_cast<std::vector<std::string>*>(target)->push_back(std::move(line));
        return size * count;
    } catch (...) {
        return 0;
    }
}

// The request body as libcurl reads it, front to back.
struct BodySource {
    const std::string& body;
    std::size_t sent = 0;
};

// Hands out the next piece and returns 0 once all is sent, which libcurl takes as the end of the
// body. A body of 10 bytes read through a buffer of 4 goes out as 4, 4, 2, then 0.
size_t ReadBody(char* buffer, size_t size, size_t count, void* source) noexcept
{
    auto& body = *static_cast<BodySource*>(source);
    const std::size_t taken = std::min(size * count, body.body.size() - body.sent);
    std::memcpy(buffer, body.body.data() + body.sent, taken);
    body.sent += taken;
    return taken;
}

// A nonzero return makes libcurl end the transfer with an error. It calls this function just while
// CURLOPT_NOPROGRESS is 0, so Transfer has to set that option as well.
int StopWhenAborted(void* aborted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return static_cast<const std::atomic<bool>*>(aborted)->load() ? 1 : 0;
}

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

enum class Verb { Get, Post, Put, Head, Custom };

// The comparison is case-sensitive: "get" yields nullopt, and Transfer then throws.
std::optional<Verb> VerbOf(const std::string& method)
{
    if (method == "GET") return Verb::Get;
    if (method == "POST") return Verb::Post;
    if (method == "PUT") return Verb::Put;
    if (method == "HEAD") return Verb::Head;
    if (method == "DELETE" || method == "PATCH") return Verb::Custom;
    return std::nullopt;
}

}  // namespace

// location_ is computed from discovery_, which works because the class declares discovery_ first;
// members are initialized in declaration order, not in the order written here.
ZubConnectionImpl::ZubConnectionImpl(std::uint16_t poolLimit, DiscoveryOptions discovery)
    : pool_(poolLimit), discovery_(std::move(discovery)), location_(DiscoverLocation(discovery_))
{
    Log(ZUB_LOG_INF, "Quenta location: " + location_);
}

std::string ZubConnectionImpl::GetLocation()
{
    const std::lock_guard lock(locationMutex_);
    return location_;
}

void ZubConnectionImpl::RefreshLocation()
{
    // Discovery runs before the lock is taken, so GetLocation is not held up by it, and a throw
    // leaves the old location in place.
    std::string location = DiscoverLocation(discovery_);
    Log(ZUB_LOG_INF, "Refreshed quenta location: " + location);
    const std::lock_guard lock(locationMutex_);
    location_ = std::move(location);
}

void ZubConnectionImpl::Abort()
{
    pool_.AbortAll();
}

std::string ZubConnectionImpl::Request(const ZubRequest& request, const std::string& baseUrl)
{
    ZubResponse response = Perform(request, baseUrl);
    const std::int32_t rc = HttpStatusToRc(response.httpCode);
    if (rc != ZUB_NO_ERROR) {
        const ServerError error = ParseServerError(response.body);
        // The whole body becomes the message, while domain and code come from parsing it. The HTTP
        // status travels along because callers such as RejectsClient test it beside the code.
        throw ZubErrorException(rc, response.body, error.domain, error.code, response.httpCode);
    }
    return std::move(response.body);
}

ZubResponse ZubConnectionImpl::Perform(const ZubRequest& request, const std::string& baseUrl)
{
    const CurlHandlePool::Shared handle = pool_.Borrow();
    ZubResponse response;
    std::string error;
    CURLcode result = CURLE_OK;
    std::exception_ptr refused;
    // Exceptions are held back until the handle has been dealt with; one that escaped here would
    // skip both EndAborted and PutBack.
    try {
        result = Transfer(handle->easy, handle->aborted, request, baseUrl, response, error);
    } catch (...) {
        refused = std::current_exception();
    }
    // The flag is tested before the outcome, so an abort outranks a finished answer, a libcurl
    // error and a held exception. An aborted handle is reported through EndAborted and not put
    // back.
    if (handle->aborted) {
        pool_.EndAborted();
        Log(ZUB_LOG_INF, "request is aborted");
        throw ZubErrorException(ZUB_ABORTED, "request is aborted from client's side");
    }
    pool_.PutBack(handle);
    if (refused) {
        std::rethrow_exception(refused);
    }
    if (result != CURLE_OK) {
        Log(ZUB_LOG_ERR, "failed to perform request '" + error + "'");
        throw ZubErrorException(ZUB_CONNECTION_ERROR, error);
    }
    return response;
}

CURLcode ZubConnectionImpl::Transfer(CURL* easy, const std::atomic<bool>& aborted, const ZubRequest& request,
                                     const std::string& baseUrl, ZubResponse& response, std::string& error)
{
    const std::string url = JoinUrl(baseUrl.empty() ? GetLocation() : baseUrl, request.path);
    if (LogLevel() >= ZUB_LOG_DBG) {
        Log(ZUB_LOG_DBG, "performing " + request.method + " request to " + url);
    }
    // Clears the previous transfer's options, among them pointers to locals of a Transfer call
    // that has since returned.
    curl_easy_reset(easy);
    const std::optional<Verb> verb = VerbOf(request.method);
    if (!verb) {
        throw ZubErrorException(ZUB_INVALID_ARGUMENT, "");
    }

    const TransferTimeouts timeouts = CurrentTransferTimeouts();
    const auto verification = Morvane::Dravik::Http::TlsVerification::WithPeerSwitch(VerifyPeer());
    CURLcode result = Morvane::Dravik::Http::ApplyCurlTransferOptions(
        easy, Morvane::Platform::SystemCaBundle(), timeouts.connect, timeouts.transfer, verification);
    // The first failing option sticks in result: later calls do nothing, the transfer is not
    // started, and the error is reported at the end like a transfer failure.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(easy, option, value);
        }
    };

    // The body first: giving libcurl a body makes the request a POST, and the method below
    // then says what it really is (an upload keeps PUT as PUT).
    BodySource body{request.body};
    if (*verb != Verb::Get) {
        set(CURLOPT_READFUNCTION, &ReadBody);
        set(CURLOPT_READDATA, &body);
        set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Custom replaces just the method name, so DELETE and PATCH still send the body prepared
    // above.
    switch (*verb) {
    case Verb::Get: set(CURLOPT_HTTPGET, 1L); break;
    case Verb::Post: set(CURLOPT_POST, 1L); break;
    case Verb::Put:
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        break;
    case Verb::Head: set(CURLOPT_NOBODY, 1L); break;
    case Verb::Custom: set(CURLOPT_CUSTOMREQUEST, request.method.c_str()); break;
    }
    set(CURLOPT_URL, url.c_str());
    if (!request.userName.empty()) {
        set(CURLOPT_USERNAME, request.userName.c_str());
    }
    if (!request.password.empty()) {
        set(CURLOPT_PASSWORD, request.password.c_str());
    }

    std::unique_ptr<curl_slist, HeaderListFree> headers;
    const auto addHeader = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            throw ZubErrorException(ZUB_OUT_OF_MEMORY, "can't build the header list");
        }
        // From the second line on, grown is the same pointer that headers already owns, so it must
        // be released first; reset alone would free the live list. When the append fails, headers
        // still owns the old list and frees it.
        headers.release();
        headers.reset(grown);
    };
    for (const std::string& line : request.headers) {
        addHeader(line);
    }
    addHeader("User-Agent: zub-c/1.0");
    const std::string unitName = EnvironmentVariable(L"QUENTA_CONNECT_UNIT_NAME").value_or(UnitName());
    if (!unitName.empty()) {
        addHeader("X-Unit-Name: " + unitName);
    }
    set(CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    // Set after the user name and password above, because ":" replaces both with empty ones.
    if (request.useNtlm) {
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NTLM));
        set(CURLOPT_USERPWD, ":");
    }
    // atoi decides: "1" and "-2" switch the output on, "0", "yes" and an empty value leave it off.
    if (const std::optional<std::string> verbose = EnvironmentVariable(L"QUENTA_CONNECT_VERBOSE")) {
        set(CURLOPT_VERBOSE, std::atoi(verbose->c_str()) != 0 ? 1L : 0L);
    }
    if (!verification.peer && url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0) {
        Log(ZUB_LOG_WARN, "TLS peer verification is off for " + url);
    }

    std::string received;
    set(CURLOPT_WRITEFUNCTION, &WriteBody);
    set(CURLOPT_WRITEDATA, &received);
    set(CURLOPT_HEADERFUNCTION, &WriteHeader);
    set(CURLOPT_HEADERDATA, &response.headers);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &StopWhenAborted);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&aborted));
    // Zero-filled, so an empty first character later means libcurl wrote no text and
    // curl_easy_strerror supplies it instead.
    std::array<char, CURL_ERROR_SIZE + 1> errorBuffer{};
    set(CURLOPT_ERRORBUFFER, errorBuffer.data());
    set(CURLOPT_HTTPHEADER, headers.get());

    if (result == CURLE_OK) {
        result = curl_easy_perform(easy);
    }
    if (result != CURLE_OK) {
        error = errorBuffer[0] != '\0' ? std::string(errorBuffer.data()) : std::string(curl_easy_strerror(result));
        // The buffer and the header list end with this call: libcurl must not keep them.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        return result;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.httpCode = static_cast<std::int32_t>(code);
    response.body = std::move(received);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    return CURLE_OK;
}

}  // namespace Zub
