/*
 * Posts JSON bodies through libcurl on an executor's thread. SendSecure only queues work: it
 * copies what the transfer needs into a task, and Handle::Perform later sets the options of that
 * transfer, blocks until it ends and calls the callback. One easy handle and its header list serve
 * every transfer, so the tasks must not run side by side. Each task shares ownership of the
 * handle, and CollectBody gathers the answer in a string that lives on Perform's stack.
 */
#include "protocol/CurlClient.h"

#include "common/logging/Logger.h"
#include "http/CurlTransferOptions.h"
#include "http/Status.h"

#include <curl/curl.h>

#include <array>
#include <new>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Dravik::Http::Request;
using Dravik::Http::Response;
using Dravik::Http::ResponseCallback;

constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// The write callback of libcurl. Returning anything but the byte count makes libcurl abort the
// transfer with a write error, so running out of memory ends as a failed transfer; the exception
// itself must not travel through libcurl's C frames.
std::size_t CollectBody(const char* data, std::size_t size, std::size_t count, std::string* body)
{
    const std::size_t bytes = size * count;
    if (data == nullptr || bytes == 0) {
        return bytes;
    }
    try {
        body->append(data, bytes);
    } catch (const std::bad_alloc&) {
        LOG_ERROR << "Failed to consume " << bytes << " bytes";
        return 0;
    }
    return bytes;
}

}  // namespace

struct CurlClient::Handle {
    // Sets what stays the same for every transfer. A null easy handle is kept rather than thrown:
    // Perform then leaves its result at CURLE_FAILED_INIT and answers with status 400.
    explicit Handle(std::filesystem::path bundle)
        : easy(curl_easy_init()), headers(curl_slist_append(nullptr, "Content-Type: application/json")),
          caBundle(std::move(bundle))
    {
        if (easy != nullptr) {
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        }
    }

    ~Handle()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }

    // On the executor's thread, one transfer at a time.
    void Perform(const std::string& url, std::int64_t timeout, const std::string& body,
                 const ResponseCallback& callback)
    {
        std::array<char, CURL_ERROR_SIZE> error{};
        std::string received;
        long code = 0;
        CURLcode result = CURLE_FAILED_INIT;
        if (easy != nullptr) {
            result = Dravik::Http::ApplyCurlTransferOptions(easy, caBundle, kConnectTimeout,
                                                            std::chrono::milliseconds(timeout));
            if (result == CURLE_OK) {
                curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                // libcurl keeps this pointer without copying the bytes, so the body has to outlive
                // the transfer. The explicit size below keeps a body with a zero byte in it whole.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
                curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
                curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
                result = curl_easy_perform(easy);
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
                // The buffer and the body go with this task.
                curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
                curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
            }
        }
        Response response;
        if (result != CURLE_OK) {
            // The text is empty when the handle is missing or its options were refused, as the
            // error buffer is attached only after both succeed.
            LOG_ERROR << "Could't send http request. Error: " << error.data();
            response.status = static_cast<std::int32_t>(Dravik::Http::Status::BadRequest);
        } else {
            response.status = Dravik::Http::ToKnownStatus(code);
        }
        response.body = std::move(received);
        callback(response, boost::system::errc::make_error_code(boost::system::errc::not_supported));
    }

    CURL* easy;
    curl_slist* headers;
    const std::filesystem::path caBundle;
};

CurlClient::CurlClient(Async::ExecutorInterface& executor, std::filesystem::path caBundle)
    : executor_(executor), handle_(std::make_shared<Handle>(std::move(caBundle)))
{
}

CurlClient::~CurlClient() = default;

void CurlClient::Send(const std::string&, std::uint16_t, const Request&, ResponseCallback)
{
    // Plain sends are not carried by this client.
}

void CurlClient::SendSecure(const std::string& host, std::uint16_t, const Request& request,
                            ResponseCallback callback, bool /*verifyPeer: always verified*/)
{
    if (!callback) {
        LOG_ERROR << "Could't send http request. Error: Invalid response handler";
        return;
    }
    // The callback is copied, not moved, into the task because it is needed again below when Post
    // refuses.
    const bool posted = executor_.Post([handle = handle_, url = host, timeout = request.timeout, body = request.body,
                                        callback] { handle->Perform(url, timeout, body, callback); });
    if (!posted) {
        // The executor is stopping: the exchange ends here, without a response, so that the
        // caller still reaches its decision.
        LOG_WARNING << "Could't send http request. Error: the client is stopping";
        callback(boost::none, boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    }
}

}  // namespace Morvane::Dravik::Tervalis::Http
