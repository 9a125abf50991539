/*
 * Judges a path by owner, mode and kind while walking it from the root folder, each name opened
 * relative to the descriptor of the folder before it. Both path functions run one Walk: a folder's
 * owner and mode are judged before the next name is opened in it, and the last name has its kind
 * judged too. A refusal puts a sentence in the caller's string and returns AccessDenied, while
 * missing names and system errors return a code and leave the string empty. The descriptor reaches
 * the caller on success alone.
 */
#include "platform/fs/TrustedPath.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::Fs {

namespace {

std::string ModeText(const struct stat& info)
{
    char mode[16];
    // Masking with 07777 drops the file type bits: st_mode 0100646 gives "0646", and a sticky
    // folder open to all gives "1777".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return mode;
}

// What is wrong with an object that is not IsOwnedAndClosed: its owner first, then its mode.
std::string Fault(const struct stat& info)
{
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return "belongs to user " + std::to_string(info.st_uid);
    }
    return "is writable by others (mode " + ModeText(info) + ")";
}

// A root's folder with the sticky bit: others may add names to it but not replace ours.
bool IsRootsStickyFolder(const struct stat& info) noexcept
{
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
}

std::uint32_t MissingOr(int error)
{
    return error == ENOENT || error == ENOTDIR ? Error::FileNotFound : Win32ErrorFromErrno(error);
}

class Walk {
public:
    Walk(const std::filesystem::path& path, std::string* problem) : shown_(path.string()), problem_(problem)
    {
        if (problem_ != nullptr) {
            problem_->clear();
        }
    }

    std::uint32_t Refuse(const std::string& what)
    {
        if (problem_ != nullptr) {
            *problem_ = shown_ + what;
        }
        return Error::AccessDenied;
    }

    std::uint32_t Run(const std::filesystem::path& path, TrustedKind kind, FileDescriptor& opened)
    {
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(path, error).lexically_normal();
        if (error) {
            return Refuse(": its folder cannot be resolved");
        }
        // Normalising "/run/x/" leaves an empty last name, which openat could not open; "/" has no
        // relative part and is kept, so it ends with no names below.
        if (!full.has_filename() && full.has_relative_path()) {
            full = full.parent_path();  // "folder/" names the folder
        }
        std::vector<std::filesystem::path> names(++full.begin(), full.end());
        if (names.empty()) {
            return Refuse(" is not a file of its own");
        }
        FileDescriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::filesystem::path reached = "/";
        // For "/tmp/a/f" the rounds judge "/", then "/tmp", where root's sticky bit is enough,
        // then "a", which holds the object and gets no such exception, before "f" is examined.
        for (std::size_t index = 0;; ++index) {
            struct stat info {};
            if (!folder.Valid() || ::fstat(folder.Get(), &info) != 0) {
                return Refuse(": the folder " + reached.string() + " cannot be examined");
            }
            const bool holder = index + 1 == names.size();
            if (!IsOwnedAndClosed(info) && (holder || !IsRootsStickyFolder(info))) {
                return Refuse(" is in a folder that " + Fault(info) + " (" + reached.string() + ")");
            }
            // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of failing, so the fstat
            // below can report it as one.
            FileDescriptor next(::openat(folder.Get(), names[index].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.Valid()) {
                return MissingOr(errno);
            }
            if (::fstat(next.Get(), &info) != 0) {
                return Win32ErrorFromErrno(errno);
            }
            if (holder) {
                return CheckObject(info, kind, next, opened);
            }
            reached /= names[index];
            if (S_ISLNK(info.st_mode)) {
                return Refuse(" is reached through a symbolic link (" + reached.string() + ")");
            }
            // No name can exist below a plain file, so "/etc/passwd/x" counts as missing, not as
            // refused.
            if (!S_ISDIR(info.st_mode)) {
                return Error::FileNotFound;
            }
            folder = std::move(next);
        }
    }

private:
    std::uint32_t CheckObject(const struct stat& info, TrustedKind kind, FileDescriptor& object, FileDescriptor& opened)
    {
        if (S_ISLNK(info.st_mode)) {
            return Refuse(" is a symbolic link");
        }
        if (kind == TrustedKind::File && !S_ISREG(info.st_mode)) {
            return Refuse(" is not a regular file");
        }
        if (kind == TrustedKind::Folder && !S_ISDIR(info.st_mode)) {
            return Refuse(" is not a folder");
        }
        if (!IsOwnedAndClosed(info)) {
            return Refuse(" " + Fault(info));
        }
        opened = std::move(object);
        return Error::Success;
    }

    std::string shown_;
    std::string* problem_;
};

}  // namespace

// The two write bits make 0022: mode 0644 passes, 0646 leaves 0002 and fails, and 0664 fails
// whoever is in the group.
bool IsOwnedAndClosed(const struct stat& info) noexcept
{
    const bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t OpenTrustedPath(const std::filesystem::path& path, TrustedKind kind, FileDescriptor& opened,
                              std::string* problem)
{
    // Run sets opened on success alone, so it is emptied first and a failed call leaves no earlier
    // descriptor in it.
    opened.Reset();
    return Walk(path, problem).Run(path, kind, opened);
}

std::uint32_t CheckTrustedPath(const std::filesystem::path& path, TrustedKind kind, std::string* problem)
{
    FileDescriptor opened;
    return OpenTrustedPath(path, kind, opened, problem);
}

}  // namespace Morvane::Platform::Fs
