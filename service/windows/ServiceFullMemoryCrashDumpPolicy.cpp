#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include "common/logging/Logger.h"
#include "platform/crash/CrashDumpWriter.h"
#include "platform/crash/SignalSafeText.h"
#include "platform/errors/Win32Error.h"

#include <cerrno>

#include <unistd.h>

namespace Morvane::Dravik::Tervalis {

namespace {

using namespace Platform::Crash;

using MessageText = SignalSafeText<4200>;

void Say(const SignalSafeTextBase& text) noexcept
{
    WriteAll(STDERR_FILENO, text.View());
    WriteAll(STDERR_FILENO, "\n");
}

void Say(std::string_view text) noexcept
{
    WriteAll(STDERR_FILENO, text);
    WriteAll(STDERR_FILENO, "\n");
}

// "Failed to collect crash dump: <step> failed with error (<Win32 code of errno>)"
bool Fail(std::string_view step, int error) noexcept
{
    MessageText text;
    text.Append("Failed to collect crash dump: ").Append(step).Append(" failed with error (");
    text.AppendDecimal(Platform::Win32ErrorFromErrno(error)).Append(')');
    Say(text);
    return false;
}

}  // namespace

ServiceFullMemoryCrashDumpPolicy::ServiceFullMemoryCrashDumpPolicy()
    : registration_(CrashHandlerRegistration::Install(&CrashDumpExceptionFilter))
{
    LOG_INFO << "Enabled mini dump with full memory crash collector.";
}

ServiceFullMemoryCrashDumpPolicy::~ServiceFullMemoryCrashDumpPolicy()
{
    registration_.Reset();
    LOG_INFO << "Disabled mini dump with full memory crash collector.";
}

void CrashDumpExceptionFilter(const CrashContext& context) noexcept
{
    // The crash handler runs one filter at a time, so dumps never overlap.
    Say("Unhandled exception occured. Starting crash dump collection...");
    if (WriteFullMemoryDump(context.processId, context.threadId, context)) {
        Say("Successfully collected crash dump.");
    }
}

bool WriteFullMemoryDump(pid_t, pid_t, const CrashContext& context) noexcept
{
    SignalSafeText<4096> program;
    if (!ReadExecutablePath(program)) {
        return Fail("GetModuleFileNameW", errno);
    }
    SignalSafeText<4100> dumpPath;
    MakeDumpPath(program.View(), dumpPath);
    const int fd = CreateDumpFile(dumpPath.CString());
    if (fd < 0) {
        return Fail("CreateFileW", errno);
    }
    const bool written = WriteDumpContents(fd, context);
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        return Fail("MiniDumpWriteDump", writeError);
    }
    MessageText text;
    text.Append("Crash dump collected at ").AppendQuoted(dumpPath.View());
    Say(text);
    return true;
}

}  // namespace Morvane::Dravik::Tervalis
