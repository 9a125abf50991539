#pragma once

// Names of the subfolders of the service's data folder that several components share. Linux
// names are case-sensitive, so every component names these folders through these constants:
// a second spelling would be a second folder.
//
//   const auto logs = dataFolder / LogsFolderName;   // <data folder>/Logs

#include <string_view>

namespace Morvane::Dravik::Tervalis::Layout {

// The service's log files.
inline constexpr std::string_view LogsFolderName = "Logs";
// The statistics document.
inline constexpr std::string_view StatisticsFolderName = "Statistics";

}  // namespace Morvane::Dravik::Tervalis::Layout
