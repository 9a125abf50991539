/*
 * Keeps one libcurl handle, set up once in the constructor and reused by each upload. A null
 * handle is the mark of a failed setup, and Send checks it before it touches the database. Send
 * turns the stored array into text, posts it and waits for the answer, and only a 2xx status leads
 * to Clear.
 */
#include "metrics/AnalyticsUploader.h"

#include <array>

#include <curl/curl.h>

#include "common/logging/Logger.h"
#include "http/CurlTransferOptions.h"
#include "metrics/AnalyticsEvents.h"

namespace Morvane::Dravik::Tervalis::Metrics {

struct AnalyticsUploader::Curl {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::array<char, CURL_ERROR_SIZE> error{};

    // The handle goes first, because it still points to the header list until it is cleaned up.
    // Freeing a null list does nothing.
    ~Curl()
    {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
        curl_slist_free_all(headers);
    }
};

AnalyticsUploader::AnalyticsUploader(std::string url, AnalyticsTransport transport) : curl_(std::make_unique<Curl>())
{
    curl_->handle = curl_easy_init();
    curl_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURLcode result = curl_->handle != nullptr && curl_->headers != nullptr ? CURLE_OK : CURLE_FAILED_INIT;
    if (result == CURLE_OK) {
        result = Http::ApplyCurlTransferOptions(curl_->handle, transport.caBundle, transport.connectTimeout,
                                                transport.transferTimeout);
    }
    // The first failure sticks in result and turns the remaining calls into no-ops, so one check
    // at the end covers the whole setup.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl_->handle, option, value);
        }
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_HTTPHEADER, curl_->headers);
    set(CURLOPT_ERRORBUFFER, curl_->error.data());
    if (result != CURLE_OK) {
        LOG_ERROR << "Couldn't create a CURL handle to start sending analytics";
        if (curl_->handle != nullptr) {
            curl_easy_cleanup(curl_->handle);
            curl_->handle = nullptr;
        }
    }
}

AnalyticsUploader::~AnalyticsUploader() = default;

void AnalyticsUploader::Send(JsonDatabaseInterface& database)
{
    LOG_INFO << "Getting analytics from local database for sending to server...";
    if (curl_->handle == nullptr) {
        LOG_WARNING << "Missing CURL handle";
        return;
    }
    const Json::Value& data = database.GetData();
    if (data.empty()) {
        LOG_INFO << "No analytics to send";
        return;
    }
    const std::string body = Analytics::CompactJson(data);
    LOG_INFO << "Sending " << data.size() << " analytics entries...";
    // Empties the text of the previous transfer. If libcurl writes none this time, the first byte
    // stays zero and the log falls back to curl_easy_strerror.
    curl_->error.fill('\0');
    curl_easy_setopt(curl_->handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps only the pointer and does not copy the text, so body must stay alive until
    // curl_easy_perform returns.
    CURLcode result = curl_easy_setopt(curl_->handle, CURLOPT_POSTFIELDS, body.c_str());
    if (result == CURLE_OK) {
        result = curl_easy_perform(curl_->handle);
    }
    if (result != CURLE_OK) {
        LOG_ERROR << "Couldn't send analytics via CURL: "
                  << (curl_->error[0] != '\0' ? curl_->error.data() : curl_easy_strerror(result));
        return;
    }
    long status = 0;
    curl_easy_getinfo(curl_->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        LOG_WARNING << "Analytics were not accepted: HTTP status " << status << "; they are sent again next time";
        return;
    }
    LOG_INFO << "Analytics sent: " << body;
    // Changes the array that data refers to, so data must not be used as the uploaded events after
    // this.
    database.Clear();
    LOG_INFO << "Analytics sent and local database entries deleted successfully";
}

}  // namespace Morvane::Dravik::Tervalis::Metrics
