#pragma once

// Wide text written into a narrow log stream as UTF-8 between double quotes.
//
//   WriteQuotedUtf8(stream, path);              // "C:\Data\a "b".txt"
//   LOG_WARNING << "Failed " << QuotedForLog(path);   // "C:\Data\a &"b&".txt"
//
// Control characters are written as escapes (\n, \r, \t, \xNN, \u0085, \u2028, \u2029), so that
// a name holding a line break cannot start a forged log line. WriteQuotedUtf8 leaves quotes and
// ampersands as they are; QuotedForLog puts '&' before each of them (the quoting that paths get
// in the environment-path warnings).

#include <ostream>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common::Windows {

std::ostream& WriteQuotedUtf8(std::ostream& stream, const std::wstring& text);

std::string QuotedForLog(std::wstring_view text);

// The UTF-8 text with control characters escaped, without quotes.
std::string EscapedUtf8(std::wstring_view text);

}  // namespace Morvane::Dravik::Common::Windows
