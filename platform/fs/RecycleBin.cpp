/*
 * Settles the question on the path's text first and asks the disk last, so paths of the wrong
 * shape cost no lookup.
 */
#include "platform/fs/RecycleBin.h"

#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"

#include <system_error>
#include <vector>

namespace Morvane::Platform::Fs {

bool IsRecycleBinFolder(std::wstring_view windowsPath)
{
    if (Paths::DriveLetter(windowsPath) == 0 || !Paths::IsAbsolute(windowsPath)) {
        return false;
    }
    // Root name, root separator, then the names; a trailing separator gives a final ".".
    std::vector<std::wstring> names;
    const auto elements = Paths::PathElements(windowsPath);
    // "C:\$Recycle.Bin\S-1-5-18\" leaves two names, as its final "." is skipped; a "." anywhere
    // earlier rejects the path.
    for (std::size_t i = 2; i < elements.size(); ++i) {
        if (elements[i] != L".") {
            names.push_back(elements[i]);
        } else if (i + 1 != elements.size()) {
            return false;
        }
    }
    // ".." as the second name would resolve to the drive's root, an existing folder, and pass the
    // check below.
    if (names.size() != 2 || Paths::FoldCase(names[0]) != L"$RECYCLE.BIN" || names[1] == L"..") {
        return false;
    }
    const auto native = ToNativePath(windowsPath);
    std::error_code error;
    return native && std::filesystem::is_directory(*native, error);
}

}  // namespace Morvane::Platform::Fs
