/*
 * Builds a trace line from a prefix of bracketed fields and the formatted message. The owner's
 * flags and component are read afresh for each line, so a changed setting shows in the next one.
 * Both buffers belong to the formatter and the result refers to one of them, so calls on the same
 * formatter must not overlap.
 */
#include "kernel/win/framework/usermode/diagnostics/TraceFormatter.h"

#include "kernel/win/framework/usermode/diagnostics/PrintfFormat.h"
#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"
#include "kernel/win/framework/usermode/diagnostics/TraceTime.h"
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"

#include <cstdio>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

constexpr std::size_t kInitialBufferSize = 1000;

void AppendNarrow(std::string& to, const char* text)
{
    to += text != nullptr ? text : "";
}

// Names are taken as UTF-8, so a wide line needs them decoded; a null name adds nothing.
void AppendNarrow(std::wstring& to, const char* text)
{
    to += DecodeUtf8(std::string_view(text != nullptr ? text : ""));
}

// Widens by a plain cast, which is right for ASCII alone; the text must not be null.
template <typename Char>
void AppendAscii(std::basic_string<Char>& to, const char* text)
{
    for (; *text != '\0'; ++text) {
        to.push_back(static_cast<Char>(*text));
    }
}

}  // namespace

template <typename Char>
const std::basic_string<Char>& TraceFormatter<Char>::Format(const Shared::Diagnostics::TraceLocation& location,
                                                             const Char* format,
                                                             Shared::Diagnostics::TraceArguments arguments)
{
    if (prefix_.capacity() < kInitialBufferSize) {
        prefix_.reserve(kInitialBufferSize);
    }
    if (line_.capacity() < kInitialBufferSize) {
        line_.reserve(kInitialBufferSize);
    }
    prefix_.clear();
    // Large enough for the stamp: seven 16-bit fields of at most five digits plus four marks make
    // 39 characters.
    char number[64];
    if (owner_.TimestampEnabled()) {
        const TraceTime now = CurrentUtcTime();
        // A time of 14:05:09 and 42 ms gives "140509-042".
        std::snprintf(number, sizeof number, "[%04hu%02hu%02hu-%02hu%02hu%02hu-%03hu]", now.year, now.month, now.day,
                      now.hour, now.minute, now.second, now.millisecond);
        AppendAscii(prefix_, number);
    }
    prefix_.push_back(Char('['));
    AppendNarrow(prefix_, owner_.Component().c_str());
    prefix_.append({Char(']'), Char('[')});
    AppendNarrow(prefix_, location.tag);
    prefix_.push_back(Char(']'));
    if (owner_.LocationEnabled()) {
        prefix_.push_back(Char('['));
        AppendNarrow(prefix_, location.function);
        AppendAscii(prefix_, "(),");
        AppendNarrow(prefix_, location.file);
        std::snprintf(number, sizeof number, ",%d]", location.line);
        AppendAscii(prefix_, number);
    }
    prefix_.push_back(Char(' '));

    line_.assign(prefix_);
    FormatPrintf(line_, format, arguments);
    return line_;
}

// Format is defined here and not in the header, so other character types would not link.
template class TraceFormatter<char>;
template class TraceFormatter<wchar_t>;

}  // namespace Morvane::Kernel::UserMode::Diagnostics
