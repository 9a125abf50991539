#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include "platform/MachineRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cwctype>

namespace Morvane::Kernel::UserMode::System {

namespace {

std::wstring FromNarrow(const char* text)
{
    std::wstring wide;
    for (; *text != '\0'; ++text) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    }
    return wide;
}

std::optional<std::wstring> VariableValue(std::wstring name)
{
    for (wchar_t& c : name) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    std::string narrow(name.begin(), name.end());
    if (const char* value = std::getenv(narrow.c_str())) {
        return FromNarrow(value);
    }
    if (name == L"ALLUSERSPROFILE" || name == L"PROGRAMDATA") {
        return std::wstring(L"C:\\ProgramData");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::wstring> ExpandEnvironment(std::wstring_view text)
{
    std::wstring result;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find(L'%', position);
        const std::size_t close = open == std::wstring_view::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            result.append(text.substr(position));
            break;
        }
        result.append(text.substr(position, open - position));
        const std::wstring name(text.substr(open + 1, close - open - 1));
        if (auto value = VariableValue(name)) {
            result += *value;
        } else {
            result.append(text.substr(open, close - open + 1));
        }
        position = close + 1;
    }
    return result;
}

std::optional<std::filesystem::path> ToNativePath(std::wstring_view windowsPath)
{
    if (windowsPath.size() < 2 || windowsPath[1] != L':') {
        return std::nullopt;
    }
    const wchar_t drive = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(windowsPath[0])));
    std::filesystem::path native;
    if (drive == L'C') {
        native = Platform::MachineRoot() / "drives" / "C";
    } else if (drive == L'Z') {
        native = "/";
    } else {
        return std::nullopt;
    }
    std::wstring rest(windowsPath.substr(2));
    std::wstring piece;
    for (wchar_t c : rest + L"\\") {
        if (c == L'\\' || c == L'/') {
            if (!piece.empty()) {
                native /= ToUtf8(piece);
            }
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    return native;
}

std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& nativePath)
{
    std::wstring path = L"Z:";
    for (const auto& part : nativePath.relative_path()) {
        path += L"\\";
        for (char c : part.string()) {
            path.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        }
    }
    return path;
}

std::string ToUtf8(std::wstring_view text)
{
    std::string utf8;
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    auto unit = [&bytes](std::uint32_t u) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c >= 0x10000) {
            unit(0xD800 | ((c - 0x10000) >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return bytes;
}

std::uint32_t Win32ErrorFromErrno(int errnoValue)
{
    switch (errnoValue) {
    case 0:
        return 0;
    case ENOENT:
        return 2;
    case ENOTDIR:
        return 3;
    case EACCES:
    case EPERM:
    case ELOOP:
        return 5;
    case EEXIST:
        return 80;
    case EINVAL:
        return 87;
    case ENOSPC:
        return 112;
    case EISDIR:
        return 267;
    default:
        return 31;
    }
}

std::optional<std::uint32_t> ReadMachineDword(std::wstring_view, std::wstring_view)
{
    return std::nullopt;
}

}  // namespace Morvane::Kernel::UserMode::System
