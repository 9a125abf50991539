#pragma once

// The image a process runs, open for reading: what every check of a process's program reads (its
// signature, its hash, its file information), so that nothing is read from another file.
//
//   const ProcessImage image = ProcessImage::Open(process);
//   if (image.handle->Descriptor() < 0) ...        // not readable: the last error says why
//   hashCalculator.HashFileSha256(image.PathToRead(process), 0);
//   if (image.deleted) ...                         // its file is gone from process.imagePath
//
// While the process runs it is read through the process itself (by the driver's id, so never
// another process that has taken its pid): its own image, also when its file was deleted or
// replaced meanwhile, or when it was run from memory with no file at all. Once it has ended (or
// cannot be opened) the file at its path is read, unless its record says that file is no longer
// the image (ProcessInfo::imageDeleted): then nothing is read (2, file not found). A reader of the
// path should still check the content against the record's image hash (ImageHash.h): the file
// may have been replaced after the record was taken.
//
// Header-only (the readers are in several subsystems); any thread.

#include "contracts/protection/files/FileHandle.h"

#include "common/identity/ProcessInfo.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis {

struct ProcessImage {
    std::shared_ptr<Windows::FileHandle> handle;
    bool own = false;      // read through the running process
    bool deleted = false;  // its file is no longer at the process's image path

    static ProcessImage Open(const ProcessInfo& process)
    {
        ProcessImage image;
        image.deleted = process.imageDeleted;
        if (const auto running = Platform::OpenProcessById(process.internalId.Value())) {
            image.deleted = running->ImageDeleted().value_or(process.imageDeleted);
            if (Platform::FileDescriptor file = running->OpenImage(); file.Valid()) {
                image.handle = std::make_shared<Windows::FileHandle>(std::move(file));
                image.own = true;
                return image;
            }
        }
        if (image.deleted || process.imagePath.empty()) {
            image.handle = std::make_shared<Windows::FileHandle>(Platform::FileDescriptor());
            Platform::SetLastError(Platform::Error::FileNotFound);
            return image;
        }
        image.handle = std::make_shared<Windows::FileHandle>(process.imagePath);
        return image;
    }

    // The path by which a reader that takes a path (a hash calculator) reads the same image: while
    // the image is read through the process, a native path naming the open image for as long as
    // this object keeps it open; else the process's image path; empty when its file is gone.
    std::filesystem::path PathToRead(const ProcessInfo& process) const
    {
        if (own) {
            return std::filesystem::path("/proc/self/fd/" + std::to_string(handle->Descriptor()));
        }
        return deleted ? std::filesystem::path() : std::filesystem::path(process.imagePath);
    }
};

}  // namespace Morvane::Dravik::Tervalis
