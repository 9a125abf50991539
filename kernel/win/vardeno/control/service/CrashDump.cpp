/*
 * Builds the dump path from the running program's own path and writes the dump there, giving up
 * silently when that path cannot be read.
 */
#include "kernel/win/vardeno/control/service/CrashDump.h"

#include "platform/crash/CrashDumpWriter.h"

namespace Morvane::Kernel::Vardeno::Control {

void WriteCrashDump(const Platform::Crash::CrashContext& context) noexcept
{
    using namespace Platform::Crash;
    SignalSafeText<4096> program;
    if (!ReadExecutablePath(program)) {
        return;
    }
    // Four characters larger than the program buffer, which is the length of ".dmp".
    SignalSafeText<4100> dumpPath;
    MakeDumpPath(program.View(), dumpPath, DumpName::AppendExtension);
    DumpStep failed = DumpStep::Create;
    WriteDumpFile(dumpPath.CString(), context, ExistingDump::Keep, failed, DumpMemory::ThreadStacks);
}

}  // namespace Morvane::Kernel::Vardeno::Control
