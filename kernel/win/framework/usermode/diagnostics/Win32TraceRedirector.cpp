/*
 * Writes traced lines to a log file, moves to a new file when the size limit is passed, and runs
 * log retention on the calling thread or in the background. A line arrives in WriteToFile under
 * the trace lock and is written directly, or queued while holdCount_ is above 0. stateLock_ guards
 * the queue, the hold count and the file state and is taken after the trace lock; retentionLock_
 * guards the retention thread. EnableFileOutput and SplitFile replace the file with both of the
 * first two locks held, because a direct write uses the descriptor under the trace lock alone.
 */
#include "kernel/win/framework/usermode/diagnostics/Win32TraceRedirector.h"

#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"
#include "kernel/win/framework/usermode/diagnostics/LogRetention.h"
#include "kernel/win/framework/usermode/diagnostics/RegistrySettings.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/TraceTime.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

constexpr std::size_t kMaximumPathLength = 260;
constexpr const wchar_t* kIndexPlaceholder = L"LOGID";
constexpr std::uint32_t kErrorFileExists = 80;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::wstring ReplaceAll(std::wstring text, const std::wstring& pattern, const std::wstring& replacement)
{
    for (std::size_t position = text.find(pattern); position != std::wstring::npos;
         position = text.find(pattern, position + replacement.size())) {
        text.replace(position, pattern.size(), replacement);
    }
    return text;
}

std::wstring PathOfIndex(const std::wstring& nameTemplate, std::uint32_t index)
{
    return ReplaceAll(nameTemplate, kIndexPlaceholder, std::to_wstring(index));
}

// One write at the end of the file; a failed or short write is reported to the debugger output.
bool WriteBuffer(int file, const std::uint8_t* data, std::size_t size)
{
    const ssize_t written = ::write(file, data, size);
    if (written < 0) {
        OutputDebugText(L"Write operation failed, error: " + std::to_wstring(System::Win32ErrorFromErrno(errno)));
        return false;
    }
    if (static_cast<std::size_t>(written) != size) {
        OutputDebugText(L"Write operation failed, error: " + std::to_wstring(written) + L"(written bytes) != " +
                        std::to_wstring(size) + L"(bytes to write)");
        return false;
    }
    return true;
}

// Writes the text as UTF-16 little-endian; the number of bytes written, or nothing on failure.
std::optional<std::size_t> WriteText(int file, const std::wstring& text)
{
    const std::vector<std::uint8_t> bytes = System::ToUtf16LeBytes(text);
    if (!bytes.empty() && !WriteBuffer(file, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    return bytes.size();
}

// A new log file that holds the byte-order mark, for its owner only (0600); never an existing
// file, never through a link.
// The writer's lock marks the file as in use for log retention.
UniqueDescriptor CreateLogFile(const std::wstring& path)
{
    const auto native = System::ToNativePath(path);
    UniqueDescriptor file;
    if (native) {
        // O_APPEND places each write at the end of the file; O_CLOEXEC keeps the descriptor, and
        // the lock tied to it, out of programs this process executes.
        file.Reset(::open(native->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } else {
        // Keeps a stale EEXIST from reaching the test below, which would then report 80; a path
        // without a native form is reported as error 3.
        errno = ENOENT;
    }
    if (!file) {
        const std::uint32_t error =
            errno == EEXIST ? kErrorFileExists : native ? System::Win32ErrorForPath(errno, *native) : 3;
        OutputDebugText(L"Creation new file: " + path + L" , error: " + std::to_wstring(error));
        return file;
    }
    ::flock(file.Get(), LOCK_EX | LOCK_NB);
    constexpr std::uint8_t kByteOrderMark[] = {0xFF, 0xFE};
    if (!WriteBuffer(file.Get(), kByteOrderMark, sizeof kByteOrderMark)) {
        file.Reset();
        OutputDebugText(L"Can't append byte order mark");
    }
    return file;
}

std::wstring ImagePath()
{
    std::error_code error;
    const std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    std::wstring path = System::ToWindowsPath(image).value_or(std::wstring());
    if (path.size() > kMaximumPathLength) {
        path.clear();
    }
    return path;
}

}  // namespace

namespace Win32 {

TraceRedirector::~TraceRedirector()
{
    {
        CriticalSectionLock lock(stateLock_);
        if (file_) {
            FlushQueue();
            file_.Reset();
            fileOpen_ = false;
        }
    }
    // Joined after stateLock_ is released; a std::thread still joinable at its destruction would
    // end the process, and the worker uses this object.
    WaitForRetention();
}

void TraceRedirector::WaitForRetention()
{
    std::lock_guard lock(retentionLock_);
    if (retentionThread_.joinable()) {
        retentionThread_.join();
    }
}

void TraceRedirector::ApplyRetention()
{
    StartRetention(true);
}

void TraceRedirector::EnableFileOutput(bool enable)
{
    // A line written straight to the file holds only the trace lock while it uses the file and
    // the split counters replaced here; both locks, in the order a traced line takes them.
    CriticalSectionLock traceLock(TraceLock());
    CriticalSectionLock lock(stateLock_);
    // FlushQueue does not look at holdCount_, so lines held back by SuspendWrites still go to the
    // old file before it closes.
    if (file_) {
        FlushQueue();
        file_.Reset();
        filePath_.clear();
        fileOpen_ = false;
    }
    if (enable) {
        OpenFile();
    }
}

bool TraceRedirector::IsFileOpen() const
{
    return fileOpen_.load(std::memory_order_relaxed);
}

std::wstring TraceRedirector::CurrentFilePath() const
{
    CriticalSectionLock lock(stateLock_);
    return filePath_;
}

void TraceRedirector::SuspendWrites()
{
    WaitForRetention();
    CriticalSectionLock lock(stateLock_);
    ++holdCount_;
}

void TraceRedirector::ResumeWrites()
{
    CriticalSectionLock lock(stateLock_);
    // An unmatched call is ignored; decrementing 0 would wrap the unsigned count and leave writes
    // suspended. Suspensions nest, and the last resume flushes.
    if (holdCount_ == 0) {
        return;
    }
    // The flush runs under stateLock_, so a newer line waits in WriteToFile and cannot overtake
    // the queued ones.
    if (--holdCount_ == 0) {
        FlushQueue();
    }
}

// Also runs inside SplitFile, where this thread already holds the trace lock and stateLock_; Trace
// and WriteToFile enter them again, so CriticalSection has to be re-entrant.
void TraceRedirector::PrintHeader()
{
    constexpr std::uint32_t kLevel = TraceLevel::kTrace;
    const Shared::Diagnostics::TraceLocation location{TraceTag::kTrace, "Win32TraceRedirector.cpp", "PrintHeader", __LINE__};
    auto line = [&](const wchar_t* format, std::initializer_list<Shared::Diagnostics::TraceArgument> arguments) {
        if (IsLevelEnabled(kLevel)) {
            Trace(kLevel, &location, format, Shared::Diagnostics::TraceArguments(arguments.begin(), arguments.size()));
        }
    };
    const std::wstring image = ImagePath();
    line(L"build: %u, process: %u, '%s'\n", {BuildNumber(), static_cast<std::uint32_t>(::getpid()), image.c_str()});
    const std::timespec now = CurrentSystemTime();
    const TraceTime utc = UtcTimeOf(now);
    line(L"%04hu.%02hu.%02hu %02hu:%02hu:%02hu UTC\n", {utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second});
    if (const auto local = LocalTimeOf(now)) {
        line(L"%04hu.%02hu.%02hu %02hu:%02hu:%02hu LOCAL\n",
             {local->year, local->month, local->day, local->hour, local->minute, local->second});
    }
}

void TraceRedirector::WriteToFile(const std::wstring& text)
{
    {
        CriticalSectionLock lock(stateLock_);
        if (holdCount_ > 0) {
            queue_.push_back(text);
            return;
        }
        if (!file_) {
            return;
        }
    }
    // The trace lock, held by the caller, keeps direct writes one at a time.
    const auto written = WriteText(file_.Get(), text);
    if (!written) {
        return;
    }
    byteCount_ += *written;
    // The test follows the write, so the line that crosses the limit stays whole in the old file:
    // with a limit of 1000, 990 bytes plus a 20-byte line make 1010 and cause a split. A threshold
    // of 0 turns splitting off.
    if (splitThreshold_ != 0 && byteCount_ > splitThreshold_) {
        SplitFile();
        // In the background, because the caller holds the trace lock and a run on this thread
        // would stall other tracing threads.
        StartRetention(false);
    }
}

void TraceRedirector::WriteToDebugger(const std::wstring& text)
{
    OutputDebugText(text);
}

void TraceRedirector::OpenFile()
{
    if (file_) {
        return;
    }
    const std::wstring component = WideComponent();
    const std::wstring folder = GetLogFolder(component);
    if (folder.empty()) {
        return;
    }
    RemoveReparsePointsAlongPath(folder);
    if (!PreparePrivateLogFolder(folder)) {
        return;
    }
    splitThreshold_ =
        RegistrySettings(component).GetMegabytes(SettingNames::kLogSplitThresholdInMb, kDefaultLogSplitThresholdInMb);

    const TraceTime now = CurrentUtcTime();
    char stamp[64];
    // 2024-03-09 07:05:02.045 UTC gives "-20240309-070502-045.", to which the index placeholder
    // and ".log" are added below.
    std::snprintf(stamp, sizeof stamp, "-%04hu%02hu%02hu-%02hu%02hu%02hu-%03hu.", now.year, now.month, now.day, now.hour,
                  now.minute, now.second, now.millisecond);
    std::wstring nameTemplate = folder + component;
    for (const char* c = stamp; *c != '\0'; ++c) {
        nameTemplate.push_back(static_cast<wchar_t>(*c));
    }
    nameTemplate += kIndexPlaceholder;
    nameTemplate += L".log";
    if (nameTemplate.size() > kMaximumPathLength) {
        return;
    }
    // SplitFile reuses the template, so files of one run share the stamp and differ in the index.
    // fileIndex_ is not reset between runs: after two splits, the next run begins at index 2.
    fileNameTemplate_ = nameTemplate;

    const std::wstring path = PathOfIndex(fileNameTemplate_, fileIndex_);
    RemoveReparsePoint(path);
    file_ = CreateLogFile(path);
    byteCount_ = 0;
    fileOpen_ = file_.IsValid();
    filePath_ = file_ ? path : std::wstring();
}

void TraceRedirector::SplitFile()
{
    CriticalSectionLock lock(stateLock_);
    // Makes WriteToFile queue the header lines, which the flush at the end puts first in the new
    // file. If that file cannot be created, the flush discards them.
    ++holdCount_;
    file_.Reset();
    byteCount_ = 0;
    ++fileIndex_;
    // The header lines of the new file are queued: the redirector still counts as having a file.
    PrintHeader();
    const std::wstring path = PathOfIndex(fileNameTemplate_, fileIndex_);
    RemoveReparsePointsAlongPath(path);
    file_ = CreateLogFile(path);
    fileOpen_ = file_.IsValid();
    filePath_ = file_ ? path : std::wstring();
    --holdCount_;
    FlushQueue();
}

// Needs stateLock_ held by the caller. A line leaves the queue whether or not it was written, so
// without a file the queue is emptied and its lines are lost.
void TraceRedirector::FlushQueue()
{
    while (!queue_.empty()) {
        if (file_) {
            WriteText(file_.Get(), queue_.front());
        }
        queue_.pop_front();
    }
}

void TraceRedirector::StartRetention(bool synchronous)
{
    std::lock_guard lock(retentionLock_);
    if (retentionThread_.joinable()) {
        if (retentionRunning_) {
            return;
        }
        // The run has ended but its thread is unjoined; assigning over a joinable std::thread
        // would call std::terminate.
        retentionThread_.join();
    }
    const std::wstring component = WideComponent();
    const std::wstring folder = GetLogFolder(component);
    if (synchronous) {
        RunLogRetention(component, folder);
        return;
    }
    // Set before the thread starts: set afterwards, it could overwrite the false stored by a quick
    // run, and later calls would keep returning early.
    retentionRunning_ = true;
    try {
        retentionThread_ = std::thread([this, component, folder] {
            try {
                RunLogRetention(component, folder);
            } catch (...) {
            }
            retentionRunning_ = false;
        });
    } catch (const std::system_error&) {
        retentionRunning_ = false;
    }
}

}  // namespace Win32

TraceRedirector& GetTraceRedirector()
{
    // Never destroyed: threads that run on while the process exits may still trace.
    static auto* const redirector = new Win32::TraceRedirector;
    return *redirector;
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
