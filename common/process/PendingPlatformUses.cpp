/*
 * Plain string work on paths: one pair of functions quotes them for the log, both through the same
 * escaping, and another maps drive Z to the root of the native file system.
 */
#include "common/process/PendingPlatformUses.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Common::Pending {

std::string QuotedPathForLog(const std::filesystem::path& path)
{
    std::string out = "\"";
    for (char c : path.native()) {
        // Doubling '&' as well keeps the form unambiguous: a"b&c is written as "a&"b&&c", so an
        // inner quote cannot pass for the closing one.
        if (c == '"' || c == '&') {
            out.push_back('&');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string QuotedForLog(std::wstring_view path)
{
    return QuotedPathForLog(std::filesystem::path(Logging::ToUtf8(path)));
}

std::optional<std::filesystem::path> NativePathOf(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    // Returned before any slash is replaced, because a backslash is an ordinary character in a
    // native file name.
    if (!text.empty() && text[0] == '/') {
        return path;
    }
    // Only drive Z is mapped, in either case: "z:" alone gives "/", while "C:\x" gives nothing.
    if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') {
        std::string native = text.substr(2);
        for (char& c : native) {
            if (c == '\\') c = '/';
        }
        return native.empty() ? std::filesystem::path("/") : std::filesystem::path(native);
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Common::Pending

namespace Morvane::Dravik::Common::Pending {

// A 64-bit process has no redirection to switch off.
FileSystemRedirectionOff::FileSystemRedirectionOff() = default;
FileSystemRedirectionOff::~FileSystemRedirectionOff() = default;

}  // namespace Morvane::Dravik::Common::Pending

namespace Morvane::Dravik::Common::Pending {

std::optional<std::string> ReadMachineValue(std::wstring_view, std::wstring_view)
{
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Common::Pending
