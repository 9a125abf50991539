#pragma once

// The one place that sets the safety options of an outgoing libcurl transfer. Every easy handle
// of the system goes through it before its transfer:
//
//   CURL* handle = curl_easy_init();
//   if (ApplyCurlTransferOptions(handle, "/var/lib/app/certificate.pem", 10s, 30s) != CURLE_OK) { ... }
//   ApplyCurlTransferOptions(handle, bundle, 10s, 30s, TlsVerification::WithPeerSwitch(false));
//
// - protocols http and https only, for the transfer and for redirects;
// - no redirect is followed;
// - the checks of the server that TlsVerification (http/TlsVerification.h) gives, by default
//   both: the peer's chain against the CA bundle named by an absolute path (a relative name
//   would depend on the current directory and is refused) and the host name; libcurl sends the
//   host name as SNI;
// - no signals (the time-outs work in threaded programs);
// - the connect time-out and the transfer time-out given; a transfer time-out of 0 becomes
//   60 s, so no transfer waits for ever.
//
// A caller whose switch turned a check off logs its own warning; no caller sets the TLS
// verification options itself.

#include "http/TlsVerification.h"

#include <curl/curl.h>

#include <chrono>
#include <filesystem>

namespace Morvane::Dravik::Http {

inline constexpr std::chrono::milliseconds kUnboundedTransferLimit{60'000};

// CURLE_OK, or the first option that failed; CURLE_BAD_FUNCTION_ARGUMENT for a relative bundle.
inline CURLcode ApplyCurlTransferOptions(CURL* handle, const std::filesystem::path& caBundle,
                                         std::chrono::milliseconds connectTimeout,
                                         std::chrono::milliseconds transferTimeout,
                                         TlsVerification verification = {})
{
    if (handle == nullptr || !caBundle.is_absolute()) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (transferTimeout.count() <= 0) {
        transferTimeout = kUnboundedTransferLimit;
    }
    const std::string bundle = caBundle.string();
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, verification.peer ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, verification.host ? 2L : 0L);
    set(CURLOPT_CAINFO, bundle.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(transferTimeout.count()));
    return result;
}

}  // namespace Morvane::Dravik::Http
