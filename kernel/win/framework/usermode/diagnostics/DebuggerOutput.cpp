#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"

#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

std::mutex g_sinkLock;

DebuggerSink& Sink()
{
    static DebuggerSink sink;
    return sink;
}

}  // namespace

void OutputDebugText(const std::wstring& text)
{
    std::lock_guard lock(g_sinkLock);
    if (Sink()) {
        Sink()(text);
        return;
    }
    const std::string utf8 = System::ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    if (!utf8.ends_with('\n')) {
        std::fputc('\n', stderr);
    }
}

DebuggerSink SetDebuggerSink(DebuggerSink sink)
{
    std::lock_guard lock(g_sinkLock);
    return std::exchange(Sink(), std::move(sink));
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
