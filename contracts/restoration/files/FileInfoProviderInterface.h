#pragma once

// What the service knows of a process image file: version texts, signer facts and icon
// (restoration/files/FileInfoProvider.h).

#include "contracts/restoration/icons/PngIcon.h"

#include "common/identity/FileInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/protection/files/FileHandleInterface.h"

#include <boost/optional/optional.hpp>

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis {

class FileInfoProviderInterface {
public:
    virtual ~FileInfoProviderInterface() = default;

    // The record of the process's image, cached by its image hash; Path is the record's image path.
    virtual FileInfo GetFileInfo(const ProcessInfo& process) = 0;
    // A file's record read now, without the cache; the handle, when given, is the file read.
    virtual FileInfo ReadVersionInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle) = 0;
    // Replaces the cached record of the process's image with a fresh one, icon not fetched.
    virtual void ClearFileInfo(const ProcessInfo& process) = 0;
    // The icon of the process's image, cached with its record.
    virtual boost::optional<PngIcon> GetIcon(const ProcessInfo& process) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
