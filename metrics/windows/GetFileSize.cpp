/*
 * Looks up a file's size by mapping its Windows-form path to a native one, and turns a failed
 * mapping and a failed lookup into the same log line and an empty result.
 */
#include "metrics/windows/GetFileSize.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "common/windows/Wow64Redirection.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

std::optional<std::uint64_t> GetFileSize(const std::wstring& path)
{
    // Must live until the function ends, so that both the mapping and the size lookup happen with
    // redirection off.
    const Common::Windows::Wow64RedirectionOff redirectionOff;
    // Starts as "no such file", so a path that maps to no drive is logged with code 2 although the
    // file system was never asked.
    std::error_code error(ENOENT, std::generic_category());
    if (const auto file = Platform::Fs::ToNativePath(path)) {
        error.clear();
        const std::uintmax_t size = std::filesystem::file_size(*file, error);
        if (!error) {
            return static_cast<std::uint64_t>(size);
        }
    }
    LOG_ERROR << "Failed to get file size of: " << Common::Windows::QuotedForLog(path) << " ("
              << error.category().name() << ":" << error.value() << ")";
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
