#pragma once

// The JSON objects of process images that the watched-process and user path-list answers list.
//
//   WriteProcessImage(L"C:\\a.exe", processes, fileInfo, 8080)
//     // {"canBeBlackListed": true, "iconUrls": {"32x32": "http://127.0.0.1:8080/icons/QzpcYS5leGU="},
//     //  "isCritical": false, "isInterpreter": false, "path": "C:\\a.exe", "vendor": "Maker"}
//   WritePathListEntry({L"C:\\a.exe", Cfg::FilterReason::MANUAL}, PathListItems::Images, processes, fileInfo, 8080)
//     // the same with "reason": "Manual"
//
// Each call for an image reads its version information afresh (FileInfoProviderInterface::
// ReadVersionInfo); a folder mask of the exclusions names no file and is not looked up, it has
// no version information (as a lookup would find). Then each call asks the collection whether the image is the maker's ("isCritical"),
// an interpreter ("isInterpreter") and may be black-listed, given "isCritical". "vendor" is there
// only when the image names a company. Throws std::range_error "bad conversion" when the path or
// the vendor is no Unicode text.

#include "protocol/types/Responses.h"

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Http {

Json::Value WriteProcessImage(const std::wstring& path, Protection::ProcessInfoCollectionInterface& processes,
                              FileInfoProviderInterface& fileInfo, std::uint16_t port);

Json::Value WritePathListEntry(const Protocol::PathListItem& item, Protocol::PathListItems kind,
                               Protection::ProcessInfoCollectionInterface& processes,
                               FileInfoProviderInterface& fileInfo, std::uint16_t port);

}  // namespace Morvane::Dravik::Tervalis::Http
