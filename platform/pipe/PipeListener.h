#pragma once

// The server end of a named pipe, for tests and stand-ins: a listening Unix stream socket at
// the pipe's path (PipeName.h), served with Device::AcceptUntilWoken (platform/device/UnixListener.h).
//
//   Device::UnixListener listener;
//   if (ListenOnPipe("\\\\.\\pipe\\quenta.sock", 0600, 4, listener) == Error::Success)
//       Device::AcceptUntilWoken(listener.listener, listener.wakeup, serve);
//
// Creates the run folder and its pipe folder when missing (they must then pass the ownership
// check of platform/fs/OwnedFolder.h). The mode must be 0600 or 0660 (87 otherwise); 123 for a
// name that is not a pipe name; the other failures of Device::OpenUnixListener.

#include "platform/device/UnixListener.h"

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace Morvane::Platform::Pipe {

std::uint32_t ListenOnPipe(std::string_view pipeName, mode_t mode, int backlog, Device::UnixListener& opened);

}  // namespace Morvane::Platform::Pipe
