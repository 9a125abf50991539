/*
 * Forms server addresses by plain text operations, without checking that the result is a valid
 * URL.
 */
#include "agent_client/DirectUrls.h"

namespace Zub {

std::string NormalizeServerUrl(std::string_view url)
{
    // Without this, an empty address would turn into "https:/" and no longer test as empty.
    if (url.empty()) {
        return {};
    }
    std::string result(url);
    if (result.rfind("http://", 0) != 0 && result.rfind("https://", 0) != 0) {
        result.insert(0, "https://");
    }
    if (result.back() == '/') {
        result.pop_back();
    }
    return result;
}

std::string AddDefaultPort(std::string_view url, std::string_view port)
{
    // Searching from the last "/" keeps the scheme's colon out of the test.
    const std::size_t slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    std::string result(url);
    if (last.find(':') == std::string_view::npos) {
        result.append(":").append(port);
    }
    return result;
}

}  // namespace Zub
