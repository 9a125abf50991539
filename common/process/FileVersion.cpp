#include "common/process/FileVersion.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"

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

}  // namespace

FileVersionBlockHolder GetFileVersionInfoBlock(const std::wstring& path)
{
    auto block = Platform::ReadFileVersionBlock(path);
    if (!block) {
        const std::uint32_t error = Platform::GetLastError();
        LOG_WARNING << "Couldn't retrieve file information of " << QuotedForLog(path) << ": " << GetWin32ErrorText(error);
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
