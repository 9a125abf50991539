/*
 * Tidies a log folder by file name pattern, one function deleting symbolic links and the other the
 * oldest regular files. Both return quietly when the folder does not exist and ignore entries that
 * cannot be deleted.
 */
#include "common/logging/LogFolder.h"

#include "common/logging/Logger.h"

#include <sys/stat.h>

#include <set>
#include <utility>

namespace Morvane::Dravik::Logging {

namespace {

namespace fs = std::filesystem;

// False when the folder is missing or not a folder; throws on any other failure.
bool IsFolder(const fs::path& folder)
{
    std::error_code error;
    const auto status = fs::status(folder, error);
    // Tested before the error code, since a missing path can set that as well and is not a failure
    // here.
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (error) {
        throw fs::filesystem_error("cannot read the status of the log folder", folder, error);
    }
    return status.type() == fs::file_type::directory;
}

bool NameMatches(const std::wregex& pattern, const fs::path& entry)
{
    return std::regex_match(ToWide(entry.filename().c_str()), pattern);
}

// Seconds since 1970 of the last write (following links), or -1 when it cannot be read.
std::int64_t LastWriteTime(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_mtime);
}

}  // namespace

std::vector<fs::path> RemoveLinkedLogFiles(const std::wregex& pattern, const fs::path& folder)
{
    std::vector<fs::path> removed;
    if (!IsFolder(folder)) {
        return removed;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!NameMatches(pattern, entry.path())) {
            continue;
        }
        std::error_code error;
        // symlink_status looks at the link itself; status would report its target.
        const auto status = fs::symlink_status(entry.path(), error);
        if (!error && status.type() == fs::file_type::symlink) {
            removed.push_back(entry.path());
            fs::remove(entry.path(), error);
        }
    }
    return removed;
}

void PruneOldLogs(const std::wregex& pattern, const fs::path& folder, std::uint8_t keep)
{
    if (!IsFolder(folder)) {
        return;
    }
    // Ordered oldest first, with the path breaking ties. A file whose time cannot be read has -1
    // and so is among the first to go.
    std::set<std::pair<std::int64_t, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code error;
        if (entry.is_regular_file(error) && NameMatches(pattern, entry.path())) {
            files.emplace(LastWriteTime(entry.path()), entry.path());
        }
    }
    if (files.size() < keep) {
        return;
    }
    // With keep 5 and 7 files, 3 go and 4 stay. With keep 0 the sum is one more than the number of
    // files, so the minimum limits it to all of them.
    std::size_t excess = std::min(files.size(), files.size() - keep + 1);
    for (auto it = files.begin(); excess > 0; ++it, --excess) {
        std::error_code error;
        fs::remove(it->second, error);
    }
}

}  // namespace Morvane::Dravik::Logging
