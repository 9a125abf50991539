#pragma once

// A Windows-form path made canonical as far as it exists, without failing where it does not.
//
//   WeaklyCanonicalPath(L"C:\\Data\\..\\Docs")   -> L"C:\\Docs"
//   WeaklyCanonicalPath(L"C:/data/new/x")        -> L"C:\\Data\\new\\x"   (C:\Data exists)
//
// "." and ".." are removed by name, never climbing above the root; the longest leading part
// that exists is resolved through platform/fs (links followed, names in their case on disk)
// and kept in Windows form; the rest follows as written, with "\" for "/". A path that names
// no mapped drive (a share, a relative path) is only normalised by name. A trailing separator
// is dropped. Throws std::filesystem::filesystem_error when the existing part cannot be
// resolved (a loop of links, a folder that cannot be read).

#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection {

std::wstring WeaklyCanonicalPath(std::wstring_view path);

}  // namespace Morvane::Dravik::Tervalis::Protection
