/*
 * Writes new contents to a temporary file beside the destination, then renames that file over it.
 * StageFileContents does the writing and hands back an object that owns the temporary file for as
 * long as temporary_ is not empty. Commit does the rename and gives up that ownership, while
 * Discard, which the destructor also runs, unlinks a file still owned. ReplaceFileContents runs
 * both steps in one call.
 */
#include "common/files/ReplaceFileContents.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logging/Logger.h"
#include "platform/fs/SyncFolder.h"

namespace Morvane::Dravik {

namespace fs = std::filesystem;

namespace {

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Writes everything or fails.
bool WriteAll(int descriptor, const std::string& bytes)
{
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
    // with 6 left. EINTR means nothing was taken, so the same range is tried again.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

}  // namespace

StagedFileContents::StagedFileContents(fs::path path, fs::path temporary, FileSync sync)
    : path_(std::move(path)), temporary_(std::move(temporary)), sync_(sync)
{
}

// The exchange leaves the source's temporary_ surely empty, which a plain move does not promise;
// otherwise its destructor could unlink the file this object now owns.
StagedFileContents::StagedFileContents(StagedFileContents&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, fs::path())),
      sync_(other.sync_),
      inPlace_(other.inPlace_)
{
}

StagedFileContents& StagedFileContents::operator=(StagedFileContents&& other) noexcept
{
    if (this != &other) {
        // The file held so far must go before its name is overwritten, or nothing would remove it
        // any more.
        Discard();
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, fs::path());
        sync_ = other.sync_;
        inPlace_ = other.inPlace_;
    }
    return *this;
}

StagedFileContents::~StagedFileContents() { Discard(); }

void StagedFileContents::Discard() noexcept
{
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void StagedFileContents::Abandon() noexcept
{
    temporary_.clear();
}

bool StagedFileContents::Commit(OnFailure onFailure)
{
    if (temporary_.empty()) {
        return false;
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        LOG_ERROR << "Failed to replace " << path_ << ": " << ErrorText(errno);
        if (onFailure == OnFailure::Remove) {
            Discard();
        }
        return false;
    }
    // The temporary name is gone after the rename. Clearing it keeps the destructor from unlinking
    // that name and makes a second Commit return false.
    temporary_.clear();
    inPlace_ = true;
    if (sync_ == FileSync::None) {
        return true;
    }
    Platform::Fs::SyncFolder(path_.has_parent_path() ? path_.parent_path() : fs::path("."));
    return true;
}

std::optional<StagedFileContents> StageFileContents(const fs::path& path, const std::string& bytes,
                                                    std::optional<unsigned> requestedMode, FileSync sync)
{
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device random;
    const fs::path temporary = folder / (path.filename().string() + "." + std::to_string(random()) + ".tmp");

    mode_t mode = 0666;
    struct stat existing {};
    if (requestedMode) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type, so
        // 0100644 becomes 0644.
        mode = static_cast<mode_t>(*requestedMode & 07777);
    } else if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    // O_EXCL makes a clash of random names fail here instead of writing into another replacement's
    // temporary file.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) {
        LOG_ERROR << "Failed to create " << temporary << ": " << ErrorText(errno);
        return std::nullopt;
    }
    bool written = WriteAll(descriptor, bytes) && (sync == FileSync::None || ::fsync(descriptor) == 0);
    // Saved at once, because close and unlink may change errno.
    const int writeError = errno;
    // The close stands first so that it runs even when writing failed; the other order would leak
    // the descriptor.
    written = ::close(descriptor) == 0 && written;
    if (!written) {
        LOG_ERROR << "Failed to write " << temporary << ": " << ErrorText(writeError);
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return StagedFileContents(path, temporary, sync);
}

bool ReplaceFileContents(const fs::path& path, const std::string& bytes, std::optional<unsigned> requestedMode,
                         FileSync sync)
{
    std::optional<StagedFileContents> staged = StageFileContents(path, bytes, requestedMode, sync);
    return staged && staged->Commit();
}

}  // namespace Morvane::Dravik
