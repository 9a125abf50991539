/*
 * Keeps a last-error code for each thread and turns paths from Windows to native form and back.
 * FailWithErrno maps an errno value and passes the result to FailWith, which stores the code that
 * LastError later returns on the same thread. The path functions know one drive, Z:, which stands
 * for the native root.
 */
#include "platform/process/PendingPlatformUses.h"

#include <boost/locale/encoding_utf.hpp>

#include <cerrno>

namespace Morvane::Platform::ProcessPending {

namespace {

thread_local std::uint32_t lastError = 0;

}  // namespace

std::uint32_t FailWithErrno(int errnoValue) noexcept
{
    // ESRCH shares 87 (invalid parameter) with EINVAL, as Windows reports for an unknown process
    // id; 31 (general failure) takes the rest.
    switch (errnoValue) {
    case ESRCH:
    case EINVAL: return FailWith(87);
    case EPERM:
    case EACCES: return FailWith(5);
    case ENOENT: return FailWith(2);
    default: return FailWith(31);
    }
}

std::uint32_t FailWith(std::uint32_t code) noexcept
{
    lastError = code;
    return code;
}

std::uint32_t LastError() noexcept
{
    return lastError;
}

std::wstring WideOf(std::string_view utf8)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(utf8.data(), utf8.data() + utf8.size());
}

std::optional<std::wstring> WindowsPathOf(const std::filesystem::path& nativePath)
{
    std::wstring text = L"Z:" + WideOf(nativePath.native());
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
    return text;
}

}  // namespace Morvane::Platform::ProcessPending

#include <cwctype>

namespace Morvane::Platform::ProcessPending {

std::optional<std::filesystem::path> NativePathOf(std::wstring_view path)
{
    if (!path.empty() && path[0] == L'/') {
        return std::filesystem::path(std::wstring(path));
    }
    if (path.size() >= 2 && (path[0] == L'Z' || path[0] == L'z') && path[1] == L':') {
        std::wstring native(path.substr(2));
        for (wchar_t& c : native) {
            if (c == L'\\') c = L'/';
        }
        // A bare "Z:" leaves no text after the drive and means the root.
        return native.empty() ? std::filesystem::path("/") : std::filesystem::path(native);
    }
    return std::nullopt;
}

bool SamePath(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both sides are folded one character for one, which is why texts of unequal length can be
        // rejected above.
        const wchar_t x = a[i] == L'/' ? L'\\' : std::towupper(a[i]);
        const wchar_t y = b[i] == L'/' ? L'\\' : std::towupper(b[i]);
        if (x != y) return false;
    }
    return true;
}

std::vector<FileVersionRecord> FileVersionRecords()
{
    return {};
}

std::uint32_t StoreFileVersionRecord(const FileVersionRecord&)
{
    return 50;  // not supported yet
}

}  // namespace Morvane::Platform::ProcessPending
