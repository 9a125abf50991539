/*
 * Lets the tests handle whole files as strings, unpack gzip archives and list folders, so that
 * expectations can be plain text and sorted name lists. The readers throw when a file cannot be
 * opened, so a missing file is not mistaken for an empty one.
 */
#pragma once

// Small file helpers for the log manager's tests.

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvane::Testing {

inline std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("cannot open " + file.string());
    }
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& file, const std::string& content)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(file, std::ios::binary) << content;
}

inline std::string ReadGzip(const std::filesystem::path& file)
{
    gzFile input = ::gzopen(file.c_str(), "rb");
    if (input == nullptr) {
        throw std::runtime_error("cannot open " + file.string());
    }
    std::string content;
    char buffer[4096];
    int count = 0;
    while ((count = ::gzread(input, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::gzclose(input);
    // The loop ends both at the end of the data (0) and on an error (negative); the last count
    // tells them apart.
    if (count < 0) {
        throw std::runtime_error("bad gzip data in " + file.string());
    }
    return content;
}

// The names of the folder's entries, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives the entries in no particular order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Morvane::Testing
