#pragma once

// What a heuristics state knows of one file an accessor touched: the file's first path (kept
// through renames), a content and the offset it was written at, and what that content is.

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

enum class FileEntryKind : std::int32_t {
    Checked = 0,       // the content after a change that the data heuristics examined
    PriorContent = 1,  // the content about to be overwritten or truncated, waiting for the new content
    Renamed = 4,       // the entry was carried over a rename
    NewContent = 5,    // content written while no earlier content was known, waiting for it
};

struct FileEntry {
    std::wstring path;     // the path under which the entry was first made
    std::string content;   // bytes
    std::uint64_t offset = 0;
    FileEntryKind kind = FileEntryKind::Checked;
    std::uint64_t sequence = 0;  // when the content was recorded, for dropping the oldest first
};

}  // namespace Morvane::Dravik::Tervalis::Detection
