/*
 * Takes wide or narrow trace statements and sends each finished line to the console, the debugger
 * and the log file, as enabled. Both Trace overloads format under one lock, bring the line to wide
 * text and hand it to OutputLine, which adapts it to each output. Trace ignores the level it is
 * given, so callers test IsLevelEnabled first.
 */
#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"

#include "kernel/win/framework/usermode/system/MachineAccess.h"
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"
#include "kernel/win/framework/usermode/text/WidenAnsi.h"

#include <cstdio>
#include <utility>

namespace Morvane::Kernel::UserMode::Diagnostics {

TraceRedirector::TraceRedirector() : narrowFormatter_(*this), wideFormatter_(*this) {}

TraceRedirector::~TraceRedirector() = default;

bool TraceRedirector::Trace(std::uint32_t, const Shared::Diagnostics::TraceLocation* location, const wchar_t* format,
                            Shared::Diagnostics::TraceArguments arguments)
{
    try {
        // Guards the formatters' reused buffers and keeps lines from different threads from
        // mixing.
        CriticalSectionLock lock(traceLock_);
        // The copy keeps the line safe from formatting that an output starts (a split's header).
        const std::wstring line = wideFormatter_.Format(location != nullptr ? *location : Shared::Diagnostics::TraceLocation{},
                                                        format, arguments);
        OutputLine(line);
    } catch (...) {
        // Tracing never fails its caller.
    }
    return true;
}

bool TraceRedirector::Trace(std::uint32_t, const Shared::Diagnostics::TraceLocation* location, const char* format,
                            Shared::Diagnostics::TraceArguments arguments)
{
    try {
        CriticalSectionLock lock(traceLock_);
        // A reference is enough here: the text is converted into a separate wide string before an
        // output runs.
        const std::string& narrow = narrowFormatter_.Format(
            location != nullptr ? *location : Shared::Diagnostics::TraceLocation{}, format, arguments);
        std::wstring line;
        // When decoding as UTF-8 fails, the line is read as ANSI text and still written.
        if (!DecodeUtf8(line, narrow.data(), narrow.size())) {
            line = WidenAnsi(narrow);
        }
        OutputLine(line);
    } catch (...) {
    }
    return true;
}

bool TraceRedirector::IsLevelEnabled(std::uint32_t level) const
{
    // The range test comes first because shifting a 32-bit mask by 32 or more is undefined. With
    // mask 7, level 2 passes and level 3 does not.
    if (level >= 32 || ((LevelMask() >> level) & 1u) == 0) {
        return false;
    }
    return DebuggerOutputEnabled() || ConsoleOutputEnabled() || IsFileOpen();
}

void TraceRedirector::SetComponent(const std::wstring& component)
{
    std::string utf8 = System::ToUtf8(component);
    std::lock_guard lock(componentLock_);
    component_ = std::move(utf8);
}

std::string TraceRedirector::Component() const
{
    std::lock_guard lock(componentLock_);
    // The result is a copy, since SetComponent may replace the string once the lock is released.
    return component_;
}

std::wstring TraceRedirector::WideComponent() const
{
    return DecodeUtf8(Component());
}

void TraceRedirector::OutputLine(const std::wstring& text)
{
    if (text.empty()) {
        return;
    }
    if (ConsoleOutputEnabled()) {
        const std::string utf8 = System::ToUtf8(text);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
    }
    if (DebuggerOutputEnabled()) {
        WriteToDebugger(text);
    }
    if (!IsFileOpen()) {
        return;
    }
    std::wstring fileText;
    // "End\n" goes to the file as "End\r\n"; the 8 spare characters cover eight line ends without
    // reallocation.
    fileText.reserve(text.size() + 8);
    for (wchar_t c : text) {
        if (c == L'\n') {
            fileText.push_back(L'\r');
        }
        fileText.push_back(c);
    }
    WriteToFile(fileText);
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
