#pragma once

// The file-writing side of a rotating log file sink (boost.log). Include only where sinks are
// built.

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <cstdio>

namespace Morvane::Dravik::Logging {

// Writes formatted records to a file named by a pattern in which %N (or %<width>N, zero-filled)
// stands for the file counter and %% for a percent sign. Each line ends with CR LF. The file is
// opened at the first record; before a record whose length would bring the count of written
// characters to the rotation size, the file is closed and handed to the file collector, and
// the next file is opened. The count is the record text plus one for its end of line (the CR
// is not counted). The file open at destruction is rotated too. A record that cannot be
// written because its file cannot be opened is dropped; the next record tries the next name.
// The open file is published for crash handlers (common/logging/CrashLogFile.h).
class LogFileBackend : public boost::log::sinks::basic_formatted_sink_backend<char,
                           boost::log::sinks::combine_requirements<boost::log::sinks::synchronized_feeding,
                               boost::log::sinks::flushing>::type> {
public:
    LogFileBackend(boost::filesystem::path fileNamePattern, std::uint64_t rotationSize);
    ~LogFileBackend();
    LogFileBackend(const LogFileBackend&) = delete;
    LogFileBackend& operator=(const LogFileBackend&) = delete;

    void SetFileCollector(boost::shared_ptr<boost::log::sinks::file::collector> collector);
    // Lets the collector find the files of the pattern already on disk; numbering continues
    // after the highest counter found. Returns the number of files found.
    std::uintmax_t ScanForFiles();
    void Rotate();

    // The file name for a counter value.
    boost::filesystem::path FileName(unsigned int counter) const;

    // boost.log backend interface
    void consume(const boost::log::record_view& record, const string_type& line);
    void flush();

private:
    bool OpenNextFile();
    void Write(const char* data, std::size_t size);

    boost::filesystem::path pattern_;
    std::uint64_t rotationSize_;
    boost::shared_ptr<boost::log::sinks::file::collector> collector_;
    unsigned int counter_ = 0;
    std::FILE* file_ = nullptr;
    boost::filesystem::path fileName_;
    std::uint64_t written_ = 0;
};

}  // namespace Morvane::Dravik::Logging
