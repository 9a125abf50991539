#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"

#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"
#include "kernel/win/framework/usermode/text/SplitAtAny.h"
#include "platform/text/LowerCase.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

constexpr const wchar_t* kSeparators = L"\\/";
constexpr const wchar_t* kMakerFolder = L"Morvane";

bool IsDrive(const std::wstring& piece)
{
    return piece.size() == 2 && piece[1] == L':';
}

std::vector<std::wstring> Pieces(const std::wstring& path)
{
    const auto list = SplitAtAny(path, kSeparators);
    return {list.begin(), list.end()};
}

std::wstring Joined(const std::vector<std::wstring>& pieces, std::size_t count)
{
    std::wstring path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            path += L'\\';
        }
        path += pieces[i];
    }
    return path;
}

bool SamePiece(std::wstring a, std::wstring b)
{
    Platform::Text::MakeLowerCase(a);
    Platform::Text::MakeLowerCase(b);
    return a == b;
}

}  // namespace

std::wstring GetProductDataFolder()
{
    const auto expanded = System::ExpandEnvironment(std::wstring(L"%ALLUSERSPROFILE%\\") + kMakerFolder);
    return expanded ? *expanded : std::wstring();
}

std::wstring GetLogFolder(const std::wstring& component)
{
    const auto expanded = System::ExpandEnvironment(std::wstring(L"%ALLUSERSPROFILE%\\") + kMakerFolder + L"\\");
    if (!expanded) {
        return {};
    }
    std::wstring folder = *expanded;
    std::wstring name = component;
    if (!name.empty() && name[0] >= L'a' && name[0] <= L'z') {
        name[0] = static_cast<wchar_t>(name[0] - L'a' + L'A');
    }
    return folder + name + L"Logs\\";
}

bool CreateDirectories(const std::wstring& path)
{
    const std::vector<std::wstring> pieces = Pieces(path);
    if (pieces.empty() || !IsDrive(pieces[0])) {
        return false;
    }
    // A drive's root always exists; the emulated drives are made on first use.
    const auto root = System::ToNativePath(pieces[0] + L"\\");
    if (!root) {
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*root, ignored);
    for (std::size_t count = 2; count <= pieces.size(); ++count) {
        const auto native = System::ToNativePath(Joined(pieces, count));
        if (!native) {
            return false;
        }
        if (::mkdir(native->c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

void RemoveReparsePoint(const std::wstring& path)
{
    const auto native = System::ToNativePath(path);
    if (!native) {
        return;
    }
    struct stat status {};
    if (::lstat(native->c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return;
    }
    const std::uint32_t result = ::unlink(native->c_str()) == 0 ? 0 : System::Win32ErrorFromErrno(errno);
    OutputDebugText(L"Deleted symlink for \"" + path + L"\", Win32 error = " + std::to_wstring(result));
}

void RemoveReparsePointsAlongPath(const std::wstring& path)
{
    const std::vector<std::wstring> pieces = Pieces(path);
    const std::vector<std::wstring> product = Pieces(GetProductDataFolder());
    if (pieces.empty() || !IsDrive(pieces[0]) || product.empty() || pieces.size() < product.size()) {
        return;
    }
    for (std::size_t i = 0; i < product.size(); ++i) {
        if (!SamePiece(pieces[i], product[i])) {
            return;
        }
    }
    for (std::size_t count = product.size(); count <= pieces.size(); ++count) {
        RemoveReparsePoint(Joined(pieces, count));
    }
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
