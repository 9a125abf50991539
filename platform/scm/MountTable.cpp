/*
 * Finds the mount points whose source lies under /dev/ and reports which came and went between two
 * readings of a mount table. MountTableWatcher keeps the table open: Open takes the first reading
 * as a baseline, and TakeChanges reads again, compares, and makes the new reading the next
 * baseline. Each reading is parsed by ParseVolumeMountPoints. Without a successful Open,
 * TakeChanges reports nothing.
 */
#include "platform/scm/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

// Mount points in the table write blank, tab, newline and backslash as \ and three octal digits.
std::string DecodeOctalEscapes(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1];
            const char b = text[i + 2];
            const char c = text[i + 3];
            // The first digit ends at 3 so that the value fits a byte. For \040 the sum is 0 * 64
            // + 4 * 8 + 0 = 32, a blank. Anything else after a backslash is copied as it stands.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                decoded.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// The non-empty pieces of the text between separators.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    // The pieces are views into the given text, which must outlive them.
    std::vector<std::string_view> pieces;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find(separator, position);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > position) {
            pieces.push_back(text.substr(position, stop - position));
        }
        position = stop + 1;
    }
    return pieces;
}

}  // namespace

std::set<std::string> ParseVolumeMountPoints(std::string_view mountInfo)
{
    std::set<std::string> mountPoints;
    for (const auto line : Split(mountInfo, '\n')) {
        const auto fields = Split(line, ' ');
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // These checks make fields[4] and separator + 2 valid. In "36 25 8:1 / /data rw - ext4
        // /dev/sda1 rw" the dash has index 6, the mount point is /data and the source /dev/sda1.
        if (fields.size() < 6 || separator == fields.end() || std::distance(separator, fields.end()) < 3 ||
            std::distance(fields.begin(), separator) < 6) {
            continue;
        }
        const std::string_view source = *(separator + 2);
        if (source.substr(0, 5) == "/dev/") {
            // Several mounts on the same mount point count once in the set.
            mountPoints.insert(DecodeOctalEscapes(fields[4]));
        }
    }
    return mountPoints;
}

MountChanges CompareMountPoints(const std::set<std::string>& before, const std::set<std::string>& after)
{
    MountChanges changes;
    // set_difference needs sorted input, which std::set gives. From {/a, /b} to {/b, /c}, /c has
    // arrived and /a was removed.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(changes.arrived));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changes.removed));
    return changes;
}

MountTableWatcher::~MountTableWatcher()
{
    Close();
}

bool MountTableWatcher::Open(const char* path)
{
    Close();
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    // Volumes mounted before Open go into the baseline, so they are not reported as arrived later.
    known_.clear();
    if (!Read(known_)) {
        // Closing here keeps the rule that an open descriptor comes with a baseline that was read
        // in full.
        Close();
        return false;
    }
    return true;
}

void MountTableWatcher::Close() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

MountChanges MountTableWatcher::TakeChanges()
{
    std::set<std::string> current;
    // A table that cannot be read now keeps the volumes known so far.
    if (fd_ < 0 || !Read(current)) {
        return {};
    }
    auto changes = CompareMountPoints(known_, current);
    // Replaced only after the comparison, so that each change is reported once.
    known_ = std::move(current);
    return changes;
}

bool MountTableWatcher::Read(std::set<std::string>& mountPoints) const
{
    // Reading the table from its start also clears the change mark that poll reports.
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        return false;
    }
    // The whole table is gathered before it is parsed, since a line may be split between two
    // reads. A failed read returns before mountPoints is assigned and leaves the caller's set as
    // it was.
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    mountPoints = ParseVolumeMountPoints(text);
    return true;
}

}  // namespace Morvane::Platform::Scm
