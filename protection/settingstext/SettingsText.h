#pragma once

// A text of a settings document (UTF-8) as the wide text that the driver rules and the masks
// use, or nothing when the one checking conversion (common/encoding/StrictUtf8.h) refuses it; the
// caller skips that one item with an error line.
//
//   if (auto key = SettingsTextToWide(document.Registry.Key[0])) MonitorRegistryKey(*key);

#include <optional>
#include <string_view>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

std::optional<std::wstring> SettingsTextToWide(std::string_view text);

// The text for a log line: what cannot be converted as U+FFFD, control characters escaped.
std::string SettingsTextForLog(std::string_view text);

}  // namespace Morvane::Dravik::Tervalis::Protection
