#include "service/windows/CommonLibraries.h"

#include <curl/curl.h>
#include <xercesc/util/PlatformUtils.hpp>

namespace Morvane::Dravik::Tervalis::Windows {

void CleanUpCommonLibraries()
{
    curl_global_cleanup();
    xercesc::XMLPlatformUtils::Terminate();
}

}  // namespace Morvane::Dravik::Tervalis::Windows
