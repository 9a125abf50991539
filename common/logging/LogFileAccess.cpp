/*
 * Creates log folders from the topmost missing parent down and opens log files with owner-only
 * flags, reporting folder trouble by exception and open trouble by -1.
 */
#include "common/logging/LogFileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace Morvane::Dravik::Logging {

void CreateFoldersForOwner(const std::filesystem::path& folder)
{
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        return;
    }
    // The root is its own parent, so comparing the two ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        CreateFoldersForOwner(folder.parent_path());
    }
    // EEXIST is tolerated because another process may create the folder after the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error(
            "cannot create the log folder", folder, std::error_code(errno, std::generic_category()));
    }
}

int OpenLogFileForWriting(const std::filesystem::path& file) noexcept
{
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int OpenLogFileForReading(const std::filesystem::path& file) noexcept
{
    return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace Morvane::Dravik::Logging
