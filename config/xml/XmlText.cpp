#include "config/xml/XmlText.h"

#include <stdexcept>

#include "platform/text/TextConversion.h"

namespace Morvane::Dravik {
namespace {

// Characters of XML 1.0 among UTF-16 units of valid text (surrogate pairs stand for the
// characters above U+FFFF, which are all allowed).
bool IsXmlUnit(char16_t unit)
{
    return unit == 0x9 || unit == 0xA || unit == 0xD || (unit >= 0x20 && unit != 0xFFFE && unit != 0xFFFF);
}

}  // namespace

std::string XmlToString(std::u16string_view text)
{
    return Platform::Text::Utf16ToUtf8(text);
}

std::string XmlToString(const XMLCh* text)
{
    return text == nullptr ? std::string() : XmlToString(std::u16string_view(text));
}

std::optional<std::u16string> ToXmlText(std::string_view text)
{
    if (!Platform::Text::IsValidUtf8(text)) {
        return std::nullopt;
    }
    std::u16string converted = Platform::Text::Utf8ToUtf16(text);
    for (const char16_t unit : converted) {
        if (!IsXmlUnit(unit)) {
            return std::nullopt;
        }
    }
    return converted;
}

std::u16string XmlName(std::string_view text)
{
    auto converted = ToXmlText(text);
    if (!converted) {
        throw std::invalid_argument("text cannot be written into an XML document");
    }
    return std::move(*converted);
}

}  // namespace Morvane::Dravik
