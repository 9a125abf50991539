/*
 * Prepares the log folder and opens the rotating log file in it. ConfigureFileLogging resolves the
 * folder, removes links that are named like log files, prunes old logs and only then adds the
 * sink. The name pattern used for cleaning has to match the names the sink is given, or old files
 * would escape pruning.
 */
#include "service/windows/assembly/FileLogging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/layout/DataFolders.h"
#include "common/logging/LogFolder.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"
#include "service/windows/assembly/ComponentPathResolver.h"
#include "service/windows/assembly/DataFolder.h"

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr std::uint64_t RotationSize = 2 * 1024 * 1024;
// Serves both the pruning at start and the sink's own limit.
constexpr std::uint8_t KeptFiles = 10;

// The local time as YYYYMMDD-HHMMSS-ffffff.
std::wstring LocalTimeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part below one second: 5,000,123 microseconds give 123, printed
    // as 000123.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    wchar_t text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403. Zero padding keeps
    // names in time order.
    std::swprintf(text, sizeof text / sizeof text[0], L"%04d%02d%02d-%02d%02d%02d-%06lld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(micros));
    return text;
}

std::wstring WindowsFormOf(const std::filesystem::path& nativePath)
{
    // A path without a Windows form is still reported, as its native text.
    if (auto windowsPath = Platform::Fs::ToWindowsPath(nativePath)) {
        return *windowsPath;
    }
    return Platform::Text::Utf8ToWide(nativePath.string());
}

}  // namespace

const std::wregex& LogFileNamePattern()
{
    // Compiled once, on the first call.
    static const std::wregex pattern(LR"(^tervalis\.([0-9]{8,})-([0-9]{6,})-([0-9]{6,})\.([0-9]+)\.log(\.gz)?$)",
                                     std::regex::ECMAScript);
    return pattern;
}

std::wstring LogFolder()
{
    const ComponentPathResolver resolver(Backend::Windows::GetDataFolder());
    return resolver.Resolve(Platform::Text::Utf8ToWide(std::string(Layout::LogsFolderName)), true);
}

Logging::LogSinkPtr ConfigureFileLogging(Logging::LoggingManagerInterface& logManager,
                                         std::vector<std::wstring>& removedPaths)
{
    const std::wstring folder = LogFolder();
    const auto nativeFolder = Platform::Fs::ToNativePath(folder);
    if (!nativeFolder) {
        throw std::runtime_error("Failed to find the log folder on a drive");
    }
    // Appends to the caller's list without clearing it.
    for (const auto& removed : Logging::RemoveLinkedLogFiles(LogFileNamePattern(), *nativeFolder)) {
        removedPaths.push_back(WindowsFormOf(removed));
    }
    Logging::PruneOldLogs(LogFileNamePattern(), *nativeFolder, KeptFiles);

    // The "%N" is left for the sink to fill in; the time stamp is fixed here.
    const std::filesystem::path fileNamePattern = L"tervalis." + LocalTimeStamp() + L".%N.log";
    auto sink = logManager.AddFileSink(*nativeFolder, fileNamePattern, RotationSize, true, KeptFiles);
    logManager.AddSink(sink);
    return sink;
}

std::string TamperedLogFileLine(const std::wstring& path)
{
    return "\"" + Common::Windows::QuotedForLog(path) + "\" has been tampered and removed from the system.";
}

}  // namespace Morvane::Dravik::Tervalis
