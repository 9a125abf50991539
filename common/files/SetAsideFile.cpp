/*
 * Renames a file to a sibling name made of its own name, the current UTC time and, if that is
 * taken, a counter starting at 2. The caller gets the name tried and the rename's error, if any.
 */
#include "common/files/SetAsideFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>

namespace Morvane::Dravik {

namespace fs = std::filesystem;

namespace {

std::string UtcTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// A name beside the file that no file holds yet.
fs::path UnreadableName(const fs::path& file)
{
    const std::string base = file.filename().string() + ".unreadable-" + UtcTimeText();
    fs::path candidate = file.parent_path() / base;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as a taken name too.
    for (int attempt = 2; fs::exists(fs::symlink_status(candidate, error)); ++attempt) {
        candidate = file.parent_path() / (base + "-" + std::to_string(attempt));
    }
    return candidate;
}

}  // namespace

SetAsideResult SetAsideFile(const fs::path& file)
{
    SetAsideResult result{UnreadableName(file), {}};
    // Another process may take the name after the check above; RENAME_NOREPLACE then fails instead
    // of overwriting it.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, result.keptAs.c_str(), RENAME_NOREPLACE) != 0) {
        result.error = std::error_code(errno, std::generic_category());
    }
    return result;
}

}  // namespace Morvane::Dravik
