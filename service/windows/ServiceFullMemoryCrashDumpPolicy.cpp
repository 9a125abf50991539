/*
 * Hooks a filter into the process's crash handling for as long as the policy object lives. On a
 * crash the filter works out the dump path from the program path, has the dump written there and
 * reports the outcome. The text is built in fixed-size buffers, because a crashed process cannot
 * rely on its heap.
 */
#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include "common/logging/CrashLogFile.h"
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

// A line goes to the standard error stream, as ever, and to the service's log file.
void Say(int severity, std::string_view text) noexcept
{
    WriteAll(STDERR_FILENO, text);
    WriteAll(STDERR_FILENO, "\n");
    Logging::WriteCrashLogLine(severity, text);
}

// "Failed to collect crash dump: <step> failed with error (<Win32 code of errno>)"
bool Fail(std::string_view step, int error) noexcept
{
    // The caller passes errno by value, because the writes made by Say may change it.
    MessageText text;
    text.Append("Failed to collect crash dump: ").Append(step).Append(" failed with error (");
    text.AppendDecimal(Platform::Win32ErrorFromErrno(error)).Append(')');
    Say(Logging::Severity::Error, text.View());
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
    // Resetting here, not in the member's own destructor, takes the filter out before the message
    // says so.
    registration_.Reset();
    LOG_INFO << "Disabled mini dump with full memory crash collector.";
}

void CrashDumpExceptionFilter(const CrashContext& context) noexcept
{
    // The crash handler runs one filter at a time, so dumps never overlap.
    Say(Logging::Severity::Info, "Unhandled exception occured. Starting crash dump collection...");
    // No line for a failure here: WriteFullMemoryDump has already named the failed step.
    if (WriteFullMemoryDump(context.processId, context.threadId, context)) {
        Say(Logging::Severity::Info, "Successfully collected crash dump.");
    }
}

bool WriteFullMemoryDump(pid_t, pid_t, const CrashContext& context) noexcept
{
    SignalSafeText<4096> program;
    if (!ReadExecutablePath(program)) {
        return Fail("GetModuleFileNameW", errno);
    }
    // Leaves room for four more characters than the program path, the length of ".dmp".
    SignalSafeText<4100> dumpPath;
    MakeDumpPath(program.View(), dumpPath);
    // Starts as Create, so a failure is reported as "CreateFileW" unless the writer names another
    // step.
    DumpStep failed = DumpStep::Create;
    if (!WriteDumpFile(dumpPath.CString(), context, ExistingDump::Replace, failed)) {
        return Fail(failed == DumpStep::Create ? "CreateFileW" : "MiniDumpWriteDump", errno);
    }
    MessageText text;
    text.Append("Crash dump collected at ").AppendQuoted(dumpPath.View());
    Say(Logging::Severity::Info, text.View());
    return true;
}

}  // namespace Morvane::Dravik::Tervalis
