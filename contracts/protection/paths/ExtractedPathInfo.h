#pragma once

// A concrete path taken from the settings, as path extraction makes it: the path, which
// accesses a rule on it is about, and the vendor a restricted path belongs to (filled by the
// file monitor; empty as extracted).
//
//   std::cout << ExtractedPathInfo{L"C:\\Data", PathAccessKind::ReadWrite};   // [C:\Data, read write access]

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis {

enum class PathAccessKind : int { Write = 0, ReadWrite = 1 };

// "write access", "read write access", "unknown access" for any other value.
const char* PathAccessKindText(PathAccessKind access);
std::ostream& operator<<(std::ostream& stream, PathAccessKind access);

struct ExtractedPathInfo {
    std::wstring Path;
    PathAccessKind Access = PathAccessKind::Write;
    std::optional<std::uint64_t> VendorId;

    friend bool operator==(const ExtractedPathInfo&, const ExtractedPathInfo&) = default;
};

// "[" + the path in UTF-8 (control characters escaped) + ", " + the access text + "]".
std::ostream& operator<<(std::ostream& stream, const ExtractedPathInfo& info);

}  // namespace Morvane::Dravik::Tervalis
