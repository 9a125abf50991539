/*
 * Converts settings texts in two ways: strictly, where a malformed text gives nothing, and
 * leniently for log lines, which must show something even of a refused text.
 */
#include "protection/settingstext/SettingsText.h"

#include "common/encoding/StrictUtf8.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Protection {

std::optional<std::wstring> SettingsTextToWide(std::string_view text)
{
    try {
        // Only std::range_error means a refused text; other exceptions reach the caller.
        return Common::Utf8ToWide(text);
    } catch (const std::range_error&) {
        return std::nullopt;
    }
}

std::string SettingsTextForLog(std::string_view text)
{
    return Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(text));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
