/*
 * Reads files for scenario steps through a descriptor that is opened beneath the drive's folder,
 * checked to be a regular file and closed with its scope. The size is taken once, at opening, and
 * bounds the reads that follow: bytes appended later are not returned, and a file cut short gives
 * a shorter result. ReadFileRange returns its bytes in one buffer, while ReadThrough only counts
 * them, so a long range needs little memory and can be interrupted.
 */
#include "kernel/win/vardeno/sim/scenario/FileReading.h"

#include "kernel/win/vardeno/sim/BeneathDrive.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// A regular file open for reading, closed at the end of its scope.
class ReadableFile {
public:
    explicit ReadableFile(const ResolvedPath& file) : path_(file.native)
    {
        // Beneath the drive's folder, and without blocking: opening a named pipe would wait for
        // a writer.
        fd_ = OpenBeneathDrive(file.driveRoot, file.native, O_RDONLY | O_NONBLOCK);
        if (fd_ < 0) {
            Fail(errno);
        }
        struct stat info {};
        const bool known = ::fstat(fd_, &info) == 0;
        if (!known || !S_ISREG(info.st_mode)) {
            // The reason is taken before the close, which may overwrite errno. The descriptor is
            // closed by hand because the destructor does not run for an object whose constructor
            // throws.
            const std::string reason = known ? "it is not a file" : std::strerror(errno);
            ::close(fd_);
            throw StepFailure("cannot read " + path_.string() + ": " + reason);
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~ReadableFile() { ::close(fd_); }
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    std::uint64_t Size() const { return size_; }

    std::vector<std::byte> Read(std::uint64_t offset, std::uint64_t length) const
    {
        // Clamped so that an offset past the end gives nothing instead of wrapping: with size 10,
        // offset 8 and length 5 give 2 bytes, offset 12 gives none.
        const std::uint64_t available = offset < size_ ? size_ - offset : 0;
        std::vector<std::byte> bytes(static_cast<std::size_t>(std::min(length, available)));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                Fail(errno);
            }
            // The file was cut short after its size was taken; the resize below drops the part of
            // the buffer that was never filled.
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    [[noreturn]] void Fail(int error) const
    {
        throw StepFailure("cannot read " + path_.string() + ": " + std::strerror(error));
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace

bool FileExists(const std::filesystem::path& file)
{
    struct stat info {};
    // A link counts as existing even when its target does not; an lstat that fails for any reason
    // counts as no file.
    return ::lstat(file.c_str(), &info) == 0;
}

std::uint64_t FileSizeOf(const ResolvedPath& file)
{
    return ReadableFile(file).Size();
}

std::vector<std::byte> ReadFileRange(const ResolvedPath& file, std::uint64_t offset,
                                     std::optional<std::uint64_t> length)
{
    const ReadableFile open(file);
    return open.Read(offset, length.value_or(open.Size()));
}

ReadResult ReadThrough(const ResolvedPath& file, std::uint64_t offset, std::optional<std::uint64_t> length,
                       const std::function<bool()>& stopping)
{
    const ReadableFile open(file);
    ReadResult result;
    // With no length this is the whole size even when offset is above 0; the empty piece at the
    // end of the file then ends the loop.
    const std::uint64_t wanted = length.value_or(open.Size());
    std::uint64_t position = offset;
    while (result.bytesRead < wanted) {
        if (stopping()) {
            throw StepFailure("the stand-in is stopping");
        }
        // At most 1 MiB at a time: a range of 2.5 MiB takes three full-length reads, with stopping
        // asked before each.
        const auto piece = open.Read(position, std::min<std::uint64_t>(wanted - result.bytesRead, 1 << 20));
        if (piece.empty()) {
            break;
        }
        result.bytesRead += piece.size();
        position += piece.size();
    }
    // An empty file read from offset 0 counts as whole, with 0 bytes of 0.
    result.wholeFile = offset == 0 && result.bytesRead == open.Size();
    return result;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
