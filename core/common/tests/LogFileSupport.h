#pragma once

// Helpers for tests of log files: reading UTF-16 log files and listing a log folder.

#include <filesystem>
#include <string>
#include <vector>

namespace Morvane::Testing::Logs {

struct LogFileContent {
    bool byteOrderMark = false;
    std::wstring text;
};

// The file's bytes as UTF-16 little-endian text, the byte-order mark taken off.
LogFileContent ReadLogFile(const std::filesystem::path& file);

// The text cut at CR LF, the last piece included only when not empty.
std::vector<std::wstring> LinesOf(const std::wstring& text);

// The names in the folder, sorted.
std::vector<std::string> NamesIn(const std::filesystem::path& folder);

}  // namespace Morvane::Testing::Logs
