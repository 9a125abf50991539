/*
 * Sends debug text to one process-wide sink, or to standard error while that sink is empty. One
 * lock covers both the output and the exchange of the sink, so text from several threads does not
 * mix.
 */
#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"

#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

// Never destroyed: threads that run on while the process exits may still trace.
std::mutex& SinkLock()
{
    static auto* const lock = new std::mutex;
    return *lock;
}

DebuggerSink& Sink()
{
    static auto* const sink = new DebuggerSink;
    return *sink;
}

}  // namespace

void OutputDebugText(const std::wstring& text)
{
    std::lock_guard lock(SinkLock());
    if (Sink()) {
        // The lock is still held here, so a sink must not call OutputDebugText or SetDebuggerSink
        // itself.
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
    std::lock_guard lock(SinkLock());
    return std::exchange(Sink(), std::move(sink));
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
