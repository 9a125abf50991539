#include "kernel/win/vardeno/control/service/CrashDump.h"

#include "platform/crash/CrashDumpWriter.h"

#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Control {

void WriteCrashDump(const Platform::Crash::CrashContext& context) noexcept
{
    using namespace Platform::Crash;
    SignalSafeText<4096> program;
    if (!ReadExecutablePath(program)) {
        return;
    }
    SignalSafeText<4100> dumpPath;
    MakeDumpPath(program.View(), dumpPath, DumpName::AppendExtension);
    const int fd = CreateDumpFile(dumpPath.CString(), ExistingDump::Keep);
    if (fd < 0) {
        return;
    }
    WriteDumpContents(fd, context);
    ::close(fd);
}

}  // namespace Morvane::Kernel::Vardeno::Control
