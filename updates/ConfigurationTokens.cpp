/*
 * Reads single settings out of tagged text without parsing it: the text is cut into tokens, and a
 * value is the token right after its name.
 */
#include "updates/ConfigurationTokens.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis {

std::vector<std::string> SplitTokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The clamp ends the loop: npos plus one would wrap start to 0. "<a>true</a>" gives "a",
        // "true" and "/a"; empty pieces are dropped.
        const std::size_t end = std::min(text.find_first_of("<>\n\r", start), text.size());
        if (end > start) {
            tokens.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return tokens;
}

std::optional<std::string> FindTokenValue(const std::vector<std::string>& tokens,
                                          std::initializer_list<std::string_view> names)
{
    // The earliest token equal to any of the names wins, whatever the order of the names.
    const auto found = std::find_if(tokens.begin(), tokens.end(), [&names](const std::string& token) {
        return std::find(names.begin(), names.end(), token) != names.end();
    });
    if (found == tokens.end() || std::next(found) == tokens.end()) {
        return std::nullopt;
    }
    return *std::next(found);
}

std::optional<bool> FindBooleanTokenValue(const std::vector<std::string>& tokens,
                                          std::initializer_list<std::string_view> names)
{
    const auto value = FindTokenValue(tokens, names);
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    // Other spellings, such as "True", count as absent.
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis
