#pragma once

// Version information of a file, read in one chain:
//
//   auto block = GetFileVersionInfoBlock(path);               // empty: logged at debug
//   auto root = GetFileVersionRootBlock(path, block);         // null: logged (not for an empty block)
//   boost::optional<std::wstring> version = FormatFileVersion(root);   // L"10.0.19041.1"
//
// The block must outlive the root pointer. Each step passes an empty input on as an empty result.
// The running program's own image has the build's version (common/version/ProductVersion.h) as
// its file and product version unless the platform's version table names it.

#include "platform/process/FileVersionInfo.h"

#include <boost/optional/optional.hpp>

#include <memory>
#include <string>

namespace Morvane::Dravik::Common::Windows {

using FileVersionBlockHolder = std::unique_ptr<const Platform::FileVersionBlock>;

FileVersionBlockHolder GetFileVersionInfoBlock(const std::wstring& path);
const Platform::FixedFileVersion* GetFileVersionRootBlock(const std::wstring& path, const FileVersionBlockHolder& block);

// Four 16-bit numbers joined by '.', high word first; empty for a null record.
boost::optional<std::wstring> FormatFileVersion(const Platform::FixedFileVersion* root);
boost::optional<std::wstring> FormatProductVersion(const Platform::FixedFileVersion* root);

}  // namespace Morvane::Dravik::Common::Windows
