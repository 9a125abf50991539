/*
 * Shuts down libcurl first and the XML library second, taking and returning nothing.
 */
#include "service/windows/CommonLibraries.h"

#include "config/xml/XmlLibrary.h"

#include <curl/curl.h>

namespace Morvane::Dravik::Tervalis::Windows {

void CleanUpCommonLibraries()
{
    curl_global_cleanup();
    TerminateXmlLibrary();
}

}  // namespace Morvane::Dravik::Tervalis::Windows
