/*
 * Compiles a condition's matcher into a regular expression on each call and tests one image path
 * against it, keeping no state between calls.
 */
#include "protection/registrymonitor/windows/ConditionMatcher.h"

#include "protection/settingstext/SettingsText.h"

#include <regex>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

std::optional<bool> MatchesImagePath(std::string_view matcher, const std::wstring& imagePath)
{
    const auto pattern = SettingsTextToWide(matcher);
    if (!pattern) {
        return std::nullopt;
    }
    // The match can throw regex_error as well as the construction, so both stand inside the try.
    try {
        const std::wregex expression(*pattern, std::regex::ECMAScript | std::regex::icase);
        return std::regex_match(imagePath, expression);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
