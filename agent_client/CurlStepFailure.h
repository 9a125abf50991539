#pragma once

// A libcurl call of the direct client that failed: the step's name, ": ", and libcurl's text.
//
//   throw CurlStepFailure("Perform::perform", CURLE_COULDNT_CONNECT);   // "Perform::perform: Couldn't connect to server"

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace Zub {

class CurlStepFailure : public std::runtime_error {
public:
    CurlStepFailure(const std::string& step, CURLcode code)
        : std::runtime_error(step + ": " + curl_easy_strerror(code))
    {
    }
};

}  // namespace Zub
