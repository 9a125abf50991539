/*
 * Writes formatted records to a numbered file that is opened lazily and replaced once it is full.
 * A record enters through consume, which rotates if needed, opens the next file if none is open
 * and writes the line. Rotation closes the file before the collector gets it, and a null file_
 * marks the gap between two files. ScanForFiles has to run after the collector is set and before
 * the first record, so that numbering continues past the files already on disk.
 */
#include "common/logging/LogFileBackend.h"

#include "common/logging/CrashLogFile.h"
#include "common/logging/LogFileAccess.h"

#include <cstring>
#include <unistd.h>

namespace Morvane::Dravik::Logging {

LogFileBackend::LogFileBackend(boost::filesystem::path fileNamePattern, std::uint64_t rotationSize)
    : pattern_(std::move(fileNamePattern)), rotationSize_(rotationSize)
{
}

LogFileBackend::~LogFileBackend()
{
    Rotate();
}

void LogFileBackend::SetFileCollector(boost::shared_ptr<boost::log::sinks::file::collector> collector)
{
    collector_ = std::move(collector);
}

std::uintmax_t LogFileBackend::ScanForFiles()
{
    if (!collector_) {
        return 0;
    }
    const auto result = collector_->scan_for_files(boost::log::sinks::file::scan_matching, pattern_);
    // The counter only moves forward: if the highest file found is 7, the next one opened is 8.
    if (result.last_file_counter && *result.last_file_counter + 1 > counter_) {
        counter_ = *result.last_file_counter + 1;
    }
    return result.found_count;
}

boost::filesystem::path LogFileBackend::FileName(unsigned int counter) const
{
    const std::string pattern = pattern_.filename().string();
    std::string name;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            name.push_back(pattern[i]);
            continue;
        }
        if (pattern[i + 1] == '%') {
            name.push_back('%');
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') {
            ++end;
        }
        // At most two width digits are accepted. With %5N, counter 12 gives 00012; a number wider
        // than the width is kept in full.
        if (end < pattern.size() && pattern[end] == 'N' && end - i <= 3) {
            const int width = end == i + 1 ? 0 : std::stoi(pattern.substr(i + 1, end - i - 1));
            std::string number = std::to_string(counter);
            if (static_cast<int>(number.size()) < width) {
                number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
            }
            name += number;
            i = end;
            continue;
        }
        name.push_back('%');
    }
    return pattern_.parent_path() / name;
}

bool LogFileBackend::OpenNextFile()
{
    fileName_ = FileName(counter_++);
    try {
        CreateFoldersForOwner(fileName_.parent_path().string());
    } catch (const std::exception&) {
        return false;
    }
    const int descriptor = OpenLogFileForWriting(fileName_.string());
    if (descriptor < 0) {
        return false;
    }
    // On success the stream owns the descriptor, and the fclose in Rotate closes it.
    file_ = ::fdopen(descriptor, "wb");
    if (file_ == nullptr) {
        ::close(descriptor);
        return false;
    }
    PublishCrashLogFile(this, descriptor);
    written_ = 0;
    return true;
}

void LogFileBackend::Rotate()
{
    if (file_ == nullptr) {
        return;
    }
    // Crash lines must stop before the file is closed and given to a collector that may delete it.
    WithdrawCrashLogFile(this);
    std::fclose(file_);
    file_ = nullptr;
    if (collector_) {
        try {
            collector_->store_file(fileName_);
        } catch (...) {
            // The file stays in the folder uncollected; the next start's pruning counts it.
        }
    }
}

void LogFileBackend::Write(const char* data, std::size_t size)
{
    // Every line feed goes out as CR LF.
    while (size > 0) {
        const auto* feed = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t chunk = feed ? static_cast<std::size_t>(feed - data) : size;
        std::fwrite(data, 1, chunk, file_);
        if (feed == nullptr) {
            break;
        }
        std::fwrite("\r\n", 1, 2, file_);
        data += chunk + 1;
        size -= chunk + 1;
    }
}

void LogFileBackend::consume(const boost::log::record_view&, const string_type& line)
{
    // With a rotation size of 100 and 90 counted, a 10-character line rotates first, while a
    // 9-character line still fits. A line longer than the whole limit goes into a file of its own.
    if (file_ != nullptr && written_ + line.size() >= rotationSize_) {
        Rotate();
    }
    if (file_ == nullptr && !OpenNextFile()) {
        return;
    }
    Write(line.data(), line.size());
    Write("\n", 1);
    written_ += line.size() + 1;
    if (std::ferror(file_)) {
        std::clearerr(file_);
    }
}

void LogFileBackend::flush()
{
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

}  // namespace Morvane::Dravik::Logging
