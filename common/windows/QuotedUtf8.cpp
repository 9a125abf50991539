/*
 * Three thin forms of one escaping routine, which differ in whether they add surrounding quotes
 * and whether quotes and ampersands inside the text get a '&' prefix.
 */
#include "common/windows/QuotedUtf8.h"

#include "platform/text/ControlEscaping.h"

namespace Morvane::Dravik::Common::Windows {

using Platform::Text::EscapeControlCharacters;

std::ostream& WriteQuotedUtf8(std::ostream& stream, const std::wstring& text)
{
    stream << '"' << EscapeControlCharacters(text) << '"';
    return stream;
}

std::string QuotedForLog(std::wstring_view text)
{
    return "\"" + EscapeControlCharacters(text, true) + "\"";
}

std::string EscapedUtf8(std::wstring_view text)
{
    return EscapeControlCharacters(text);
}

}  // namespace Morvane::Dravik::Common::Windows
