/*
 * Carries out file operations on disk and reports what they found or displaced. OpenFile opens a
 * file, insists that it is a regular one and notes its size; the operations that change or remove
 * content use it to capture the old range before they touch the file. Content written through it
 * is synced before the operation returns. Failures surface as StepFailure with the action, the
 * path and the reason.
 */
#include "platform/driver_sim/scenario/FileActions.h"

#include "platform/driver_sim/scenario/ScenarioPath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// Takes the error as a value so that callers can save errno before a clean-up call changes it.
[[noreturn]] void Fail(const std::filesystem::path& file, const char* what, int error)
{
    throw StepFailure(std::string("cannot ") + what + " " + file.string() + ": " + std::strerror(error));
}

// An open regular file, closed at the end of its scope.
class OpenFile {
public:
    OpenFile(const std::filesystem::path& file, int flags, const char* what) : path_(file)
    {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The
        // mode matters just for calls that pass O_CREAT.
        fd_ = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            Fail(file, what, errno);
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            // The destructor does not run when the constructor throws, so the failing paths from
            // here on close the descriptor themselves.
            const int error = errno;
            ::close(fd_);
            Fail(file, what, error);
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd_);
            throw StepFailure(std::string("cannot ") + what + " " + file.string() + ": not a file");
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::uint64_t Size() const { return size_; }

    std::vector<std::byte> Read(std::uint64_t offset, std::uint64_t length) const
    {
        // Reads stop at the size noted on opening: in a 100-byte file, 20 bytes from offset 90
        // give 10, and an offset of 100 or more gives none.
        const std::uint64_t available = offset < size_ ? size_ - offset : 0;
        std::vector<std::byte> bytes(static_cast<std::size_t>(std::min(length, available)));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                Fail(path_, "read", errno);
            }
            // The file has become shorter since it was opened; the result is cut to what was read.
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

    void Write(std::uint64_t offset, std::span<const std::byte> bytes) const
    {
        std::size_t done = 0;
        // pwrite may store fewer bytes than asked, so the loop continues behind them. Writing past
        // the end makes the file longer, but size_ keeps the value from opening.
        while (done < bytes.size()) {
            const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                Fail(path_, "write", errno);
            }
            done += static_cast<std::size_t>(put);
        }
    }

    void Resize(std::uint64_t size) const
    {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            Fail(path_, "truncate", errno);
        }
    }

    void Sync() const
    {
        if (::fsync(fd_) != 0) {
            Fail(path_, "write", errno);
        }
    }

    // The range [offset, end) of the content as it is, with its first bytes.
    FileRange RangeTo(std::uint64_t offset, std::uint64_t end) const
    {
        FileRange range;
        range.offset = offset;
        // Cut to the old size: for a 100-byte file, the range 90 to 110 reports 10 bytes, and one
        // starting at 120 reports none. The size counts the full range even when the head holds
        // just its first kReportedBytes.
        end = std::min(end, size_);
        range.size = end > offset ? end - offset : 0;
        range.head = Read(offset, std::min<std::uint64_t>(range.size, kReportedBytes));
        return range;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace

std::uint64_t FileSizeOf(const std::filesystem::path& file)
{
    return OpenFile(file, O_RDONLY, "open").Size();
}

bool FileExists(const std::filesystem::path& file)
{
    // lstat looks at the name itself, so a symbolic link with a missing target still counts as
    // existing.
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0;
}

std::vector<std::byte> ReadFileRange(const std::filesystem::path& file, std::uint64_t offset,
                                     std::optional<std::uint64_t> length)
{
    const OpenFile open(file, O_RDONLY, "read");
    return open.Read(offset, length.value_or(open.Size()));
}

ReadResult ReadFile(const std::filesystem::path& file, std::uint64_t offset, std::optional<std::uint64_t> length)
{
    const OpenFile open(file, O_RDONLY, "read");
    ReadResult result;
    // Read in pieces: only the count matters.
    const std::uint64_t wanted = length.value_or(open.Size());
    std::uint64_t position = offset;
    while (result.bytesRead < wanted) {
        // Pieces of at most 1 MiB keep memory use small for large files; an empty piece means the
        // end was reached before the wanted count.
        const auto piece = open.Read(position, std::min<std::uint64_t>(wanted - result.bytesRead, 1 << 20));
        if (piece.empty()) {
            break;
        }
        result.bytesRead += piece.size();
        position += piece.size();
    }
    // Reading an empty file from offset 0 counts as reading it whole, since both counts are 0.
    result.wholeFile = offset == 0 && result.bytesRead == open.Size();
    return result;
}

void CreateFile(const std::filesystem::path& file, std::span<const std::byte> content)
{
    // O_EXCL makes this fail if the name is already taken, so existing content is not touched.
    const OpenFile open(file, O_RDWR | O_CREAT | O_EXCL, "create");
    open.Write(0, content);
    open.Sync();
}

FileRange WriteFileAt(const std::filesystem::path& file, std::uint64_t offset, std::span<const std::byte> bytes)
{
    const OpenFile open(file, O_RDWR, "write");
    // Has to come before the write, which destroys these bytes. Bytes that the write adds beyond
    // the old end are not part of the range.
    FileRange past = open.RangeTo(offset, offset + bytes.size());
    open.Write(offset, bytes);
    open.Sync();
    return past;
}

FileRange OverwriteFile(const std::filesystem::path& file, std::span<const std::byte> content)
{
    const OpenFile open(file, O_RDWR, "overwrite");
    FileRange past = open.RangeTo(0, open.Size());
    open.Resize(0);
    open.Write(0, content);
    open.Sync();
    return past;
}

FileRange TruncateFile(const std::filesystem::path& file, std::uint64_t size)
{
    const OpenFile open(file, O_RDWR, "truncate");
    // Cutting 100 bytes to 40 reports offset 40 and size 60; growing the file reports size 0, as
    // nothing is lost.
    FileRange past = open.RangeTo(size, open.Size());
    open.Resize(size);
    open.Sync();
    return past;
}

void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    { const OpenFile source(from, O_RDONLY, "rename"); }
    // The open above checks that the source is a regular file and closes it again.
    // RENAME_NOREPLACE makes an existing target an error, where a plain rename would silently
    // replace it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        Fail(from, "rename", errno);
    }
}

FileRange ReplaceFile(const std::filesystem::path& destination, const std::filesystem::path& source)
{
    { const OpenFile check(source, O_RDONLY, "replace with"); }
    // Opening the destination requires it to exist as a regular file; rename alone would also
    // succeed without one.
    const OpenFile open(destination, O_RDONLY, "replace");
    FileRange past = open.RangeTo(0, open.Size());
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        Fail(destination, "replace", errno);
    }
    return past;
}

FileRange DeleteFile(const std::filesystem::path& file)
{
    const OpenFile open(file, O_RDONLY, "delete");
    // Read ahead of the unlink, so a failed read leaves the file in place.
    FileRange past = open.RangeTo(0, open.Size());
    if (::unlink(file.c_str()) != 0) {
        Fail(file, "delete", errno);
    }
    return past;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
