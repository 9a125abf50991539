#include "protection/settingstext/SettingsText.h"

#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Protection {

std::optional<std::wstring> SettingsTextToWide(std::string_view text)
{
    if (!Platform::Text::IsValidUtf8(text)) {
        return std::nullopt;
    }
    return Platform::Text::Utf8ToWide(text);
}

std::string SettingsTextForLog(std::string_view text)
{
    return Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(text));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
