/*
 * Turns log output on disk into values a test can compare: bytes become wide text, text becomes
 * lines, and a folder becomes a sorted list of names.
 */
#include "LogFileSupport.h"

#include "common/testing/FileText.h"

#include <algorithm>

namespace Morvane::Testing::Logs {

LogFileContent ReadLogFile(const std::filesystem::path& file)
{
    const std::string bytes = ReadFileText(file);
    LogFileContent content;
    std::size_t position = 0;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        content.byteOrderMark = true;
        position = 2;
    }
    // A lone byte at the end is dropped: with 5 bytes the loop stops at position 4, because 4 + 1
    // is not below 5.
    for (; position + 1 < bytes.size(); position += 2) {
        // The low byte comes first, so 41 00 gives 0x0041. Without the unsigned casts a byte such
        // as 0xE9 could sign-extend and overwrite the high half.
        const auto unit = static_cast<wchar_t>(static_cast<unsigned char>(bytes[position]) |
                                               (static_cast<unsigned char>(bytes[position + 1]) << 8));
        content.text.push_back(unit);
    }
    return content;
}

std::vector<std::wstring> LinesOf(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find(L"\r\n", position);
        if (end == std::wstring::npos) {
            lines.push_back(text.substr(position));
            break;
        }
        lines.push_back(text.substr(position, end - position));
        // Skipping both characters keeps blank lines: "a\r\n\r\nb\r\n" gives "a", "" and "b".
        position = end + 2;
    }
    return lines;
}

std::vector<std::string> NamesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Morvane::Testing::Logs
