#include "common/process/FileVersion.h"

#include "common/logging/Logger.h"
#include "common/version/ProductVersion.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/machine/MachineFacts.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <filesystem>
#include <optional>
#include <sstream>

namespace Morvane::Dravik::Common::Windows {

namespace {

std::wstring FormatVersion(std::uint32_t mostSignificant, std::uint32_t leastSignificant)
{
    std::wostringstream text;
    text << (mostSignificant >> 16) << L'.' << (mostSignificant & 0xFFFF) << L'.' << (leastSignificant >> 16) << L'.'
         << (leastSignificant & 0xFFFF);
    return text.str();
}

// The running program's own image carries the build's version unless the table names it.
std::optional<Platform::FileVersionBlock> OwnProgramBlock(const std::wstring& path)
{
    const auto own = Platform::Machine::OwnProgramPath();
    const bool native = !path.empty() && path.front() == L'/';
    const auto windowsPath = native ? Platform::Fs::ToWindowsPath(std::filesystem::path(Platform::Text::WideToUtf8(path)))
                                    : std::optional<std::wstring>(path);
    if (!own || !windowsPath || !Platform::Paths::PathsEqual(*own, *windowsPath)) {
        return std::nullopt;
    }
    Platform::FileVersionRecord record;
    record.path = *own;
    record.fileVersion = std::wstring(ProductVersionWide);
    record.productVersion = std::wstring(ProductVersionWide);
    return Platform::FileVersionBlock(record);
}

}  // namespace

FileVersionBlockHolder GetFileVersionInfoBlock(const std::wstring& path)
{
    auto block = Platform::ReadFileVersionBlock(path);
    if (!block && Platform::GetLastError() == Platform::Error::ResourceTypeNotFound) {
        block = OwnProgramBlock(path);
        if (!block) Platform::SetLastError(Platform::Error::ResourceTypeNotFound);
    }
    if (!block) {
        // Stand-in: Windows warns for every file without a version resource. Here no file has one
        // unless the version table names it, and a path that names no file (a made-up one, a
        // folder mask) has none either, so a warning would come for nearly every file read, once
        // per item of a list read back: the lookup's failure is a debug line.
        const std::uint32_t error = Platform::GetLastError();
        LOG_DEBUG << "Couldn't retrieve file information of " << QuotedForLog(path) << ": " << GetWin32ErrorText(error);
        return nullptr;
    }
    return std::make_unique<const Platform::FileVersionBlock>(std::move(*block));
}

const Platform::FixedFileVersion* GetFileVersionRootBlock(const std::wstring& path, const FileVersionBlockHolder& block)
{
    if (!block) {
        return nullptr;
    }
    const auto* root = block->Root();
    if (root == nullptr) {
        const std::uint32_t error = Platform::GetLastError();
        LOG_WARNING << "Couldn't retrieve root block of " << QuotedForLog(path) << ": " << GetWin32ErrorText(error);
    }
    return root;
}

boost::optional<std::wstring> FormatFileVersion(const Platform::FixedFileVersion* root)
{
    if (root == nullptr) {
        return boost::none;
    }
    return FormatVersion(root->fileVersionMS, root->fileVersionLS);
}

boost::optional<std::wstring> FormatProductVersion(const Platform::FixedFileVersion* root)
{
    if (root == nullptr) {
        return boost::none;
    }
    return FormatVersion(root->productVersionMS, root->productVersionLS);
}

}  // namespace Morvane::Dravik::Common::Windows
