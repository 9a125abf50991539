#include "common/logging/LogCollector.h"

#include "common/logging/LogFileAccess.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace Morvane::Dravik::Logging {

namespace {

constexpr std::size_t BufferSize = 4096;

// Closes a descriptor that has not been handed on.
struct Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Release() { return std::exchange(fd, -1); }
    int fd;
};

// The compressed file: every write goes out whole or fails the stream, and the failure is kept,
// so that one the stream buffers swallow while they close still counts.
class CheckedSink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    CheckedSink(int fd, std::shared_ptr<bool> failed) : fd_(fd), failed_(std::move(failed)) {}

    std::streamsize write(const char* data, std::streamsize size)
    {
        std::streamsize written = 0;
        while (written < size) {
            const ssize_t count = ::write(fd_, data + written, static_cast<std::size_t>(size - written));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                *failed_ = true;
                throw std::system_error(errno, std::generic_category(), "cannot write the compressed log file");
            }
            written += count;
        }
        return written;
    }

private:
    int fd_;
    std::shared_ptr<bool> failed_;
};

// Copies the file to the stream the way a text-mode read sees it: CR LF pairs become LF.
void CopyAsText(int input, std::ostream& output)
{
    std::array<char, BufferSize> in{};
    std::array<char, BufferSize + 1> out{};
    bool pendingReturn = false;
    for (;;) {
        const ssize_t count = ::read(input, in.data(), in.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read the log file");
        }
        if (count == 0) {
            break;
        }
        std::size_t length = 0;
        for (ssize_t i = 0; i < count; ++i) {
            const char c = in[static_cast<std::size_t>(i)];
            if (pendingReturn && c != '\n') {
                out[length++] = '\r';
            }
            pendingReturn = c == '\r';
            if (!pendingReturn) {
                out[length++] = c;
            }
        }
        output.write(out.data(), static_cast<std::streamsize>(length));
    }
    if (pendingReturn) {
        output.put('\r');
    }
}

}  // namespace

LogCollector::LogCollector(std::weak_ptr<const void> liveness, boost::asio::io_context& compression, bool compress,
    boost::shared_ptr<boost::log::sinks::file::collector> inner)
    : liveness_(std::move(liveness)), compression_(compression), compress_(compress), inner_(std::move(inner))
{
}

void LogCollector::store_file(const boost::filesystem::path& file)
{
    if (liveness_.expired()) {
        CompressAndStore(file);
        return;
    }
    boost::asio::post(compression_, [self = shared_from_this(), file] {
        try {
            self->CompressAndStore(file);
        } catch (...) {
            // The file stays in the folder uncollected; the next start's pruning counts it.
        }
    });
}

bool LogCollector::is_in_storage(const boost::filesystem::path& file) const
{
    return inner_->is_in_storage(compress_ ? CompressedFileName(file) : file);
}

boost::log::sinks::file::scan_result LogCollector::scan_for_files(
    boost::log::sinks::file::scan_method method, const boost::filesystem::path& pattern)
{
    return inner_->scan_for_files(method, compress_ ? CompressedFileName(pattern) : pattern);
}

void LogCollector::CompressAndStore(const boost::filesystem::path& file)
{
    if (!compress_) {
        inner_->store_file(file);
        return;
    }
    if (auto compressed = CompressLogFile(file)) {
        inner_->store_file(*compressed);
    }
}

std::optional<boost::filesystem::path> LogCollector::CompressLogFile(const boost::filesystem::path& file)
{
    try {
        const auto compressed = CompressedFileName(file);
        Descriptor input(OpenLogFileForReading(file.string()));
        if (input.fd < 0) {
            return std::nullopt;
        }
        Descriptor output(OpenLogFileForWriting(compressed.string()));
        if (output.fd < 0) {
            return std::nullopt;
        }
        // The rotated file goes only once its archive is whole: written, flushed to the disk and
        // closed without an error. Otherwise the partial archive goes and the file stays.
        const auto failed = std::make_shared<bool>(false);
        bool whole = false;
        try {
            namespace io = boost::iostreams;
            io::filtering_ostream chain;
            chain.push(io::gzip_compressor(io::gzip_params(), BufferSize));
            chain.push(CheckedSink(output.fd, failed));
            CopyAsText(input.fd, chain);
            if (chain.flush()) {
                // Closing writes the rest and the gzip trailer.
                chain.reset();
                whole = !*failed;
            }
        } catch (...) {
            whole = false;
        }
        whole = whole && !*failed && ::fsync(output.fd) == 0;
        whole = ::close(output.Release()) == 0 && whole;
        if (!whole) {
            boost::system::error_code ignored;
            boost::filesystem::remove(compressed, ignored);
            return std::nullopt;
        }
        boost::filesystem::remove(file);
        return compressed;
    } catch (...) {
        return std::nullopt;
    }
}

boost::filesystem::path LogCollector::CompressedFileName(const boost::filesystem::path& file)
{
    return boost::filesystem::path(file.native() + ".gz");
}

}  // namespace Morvane::Dravik::Logging
