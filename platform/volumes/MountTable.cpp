/*
 * Turns the text of a Linux mountinfo table into MountEntry records. Reading loads the whole file
 * and hands it to the parser, which splits each line at whitespace, checks its shape and numbers,
 * and decodes the escaped fields. Malformed lines are skipped without stopping the rest.
 */
#include "platform/volumes/MountTable.h"

#include <fstream>
#include <sstream>

namespace Morvane::Platform::Volumes {

namespace {

std::string Unescape(std::string_view field)
{
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is kept as it stands. For "\040" the sum
        // is 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

bool ParseNumber(const std::string& text, std::uint32_t& value)
{
    // Nine digits reach at most 999999999, which fits 32 bits, so the loop cannot overflow.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        // The optional fields vary in number, so the dash is searched for from index 6. With one
        // optional field it is at 7, the type at 8 and the source at 9. Without a dash the index
        // ends at parts.size() and the next check drops the line.
        while (dash < parts.size() && parts[dash] != "-") {
            ++dash;
        }
        if (parts.size() < 7 || dash + 2 >= parts.size()) {
            continue;
        }
        MountEntry entry;
        const auto colon = parts[2].find(':');
        if (colon == std::string::npos || !ParseNumber(parts[0], entry.mountId) || !ParseNumber(parts[1], entry.parentId) ||
            !ParseNumber(parts[2].substr(0, colon), entry.major) || !ParseNumber(parts[2].substr(colon + 1), entry.minor)) {
            continue;
        }
        // Decoding must follow the split, or a space within a path would break it into two fields.
        entry.root = Unescape(parts[3]);
        entry.mountPoint = Unescape(parts[4]);
        entry.fsType = Unescape(parts[dash + 1]);
        entry.source = Unescape(parts[dash + 2]);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::vector<MountEntry> ReadMountTable(const std::filesystem::path& mountInfo)
{
    std::ifstream in(mountInfo);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

}  // namespace Morvane::Platform::Volumes
