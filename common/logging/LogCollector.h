#pragma once

// The file collector of the log file sinks: rotated files are compressed to gzip on the log
// manager's compression thread and then handed to the logging library's standard collector,
// which keeps a limited number of files. Include only where sinks are built.

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>

#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace Morvane::Dravik::Logging {

class LogCollector : public boost::log::sinks::file::collector, public boost::enable_shared_from_this<LogCollector> {
public:
    // liveness expires once the compression thread's loop has ended; from then on rotated
    // files are compressed on the thread that rotates them. Create through boost::make_shared.
    LogCollector(std::weak_ptr<const void> liveness, boost::asio::io_context& compression, bool compress,
        boost::shared_ptr<boost::log::sinks::file::collector> inner);

    // Queues the compression of a rotated file (or compresses at once, see above).
    void store_file(const boost::filesystem::path& file) override;
    bool is_in_storage(const boost::filesystem::path& file) const override;
    // With compression on, looks for the compressed files of the pattern.
    boost::log::sinks::file::scan_result scan_for_files(
        boost::log::sinks::file::scan_method method, const boost::filesystem::path& pattern) override;

    void CompressAndStore(const boost::filesystem::path& file);

    // Compresses the file into CompressedFileName(file), reading it in text mode (each CR LF
    // becomes LF), then deletes it. Returns the compressed file, or nothing when the file
    // cannot be compressed or deleted.
    static std::optional<boost::filesystem::path> CompressLogFile(const boost::filesystem::path& file);
    // The full name followed by ".gz".
    static boost::filesystem::path CompressedFileName(const boost::filesystem::path& file);

private:
    std::weak_ptr<const void> liveness_;
    boost::asio::io_context& compression_;
    bool compress_;
    boost::shared_ptr<boost::log::sinks::file::collector> inner_;
};

}  // namespace Morvane::Dravik::Logging
