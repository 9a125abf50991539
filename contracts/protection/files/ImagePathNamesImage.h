#pragma once

// Whether a process's image path names its program, asked by every decision that goes by the
// path (a path list, a trust status by image path, an access rule by image mask): the path lends
// a process nothing unless the file at it, as the service sees it, is the process's running
// image (Platform::ProcessHandle::ImageIsFileAt, asked each time).
//
//   if (list.Covers(process.imagePath) && ImagePathNamesImage(process)) ...   // listed by its path
//
// A process's image path is a path in its own view: a program run over another file's path (a
// bind mount in a mount namespace of its own, a root of its own) shows that path, and the file at
// a path may be deleted or replaced while the process runs. Such a process is judged like any
// other, and so is a process that has exec'd another program since its record was made (it runs
// another image than the file at the record's path). While the process runs it is asked through
// the process (by the driver's id, so never another that took its pid; through a running thread
// once its main thread has ended); once it has ended, its record says (ProcessInfo::imageDeleted);
// when it may run but cannot be opened (no descriptor free), the path names nothing.
//
// Header-only (the deciders are in several subsystems); any thread.

#include "common/identity/ProcessInfo.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"

namespace Morvane::Dravik::Tervalis {

inline bool ImagePathNamesImage(const ProcessInfo& process)
{
    if (process.imagePath.empty()) {
        return false;
    }
    if (const auto running = Platform::OpenProcessById(process.internalId.Value())) {
        if (const auto atPath = running->ImageIsFileAt(process.imagePath)) {
            return *atPath;
        }
    }
    if (!Platform::NoSuchProcess(Platform::GetLastError())) {
        return false;
    }
    return !process.imageDeleted;
}

}  // namespace Morvane::Dravik::Tervalis
