#pragma once

// The driver's record of a process (request 7), read from the real process its id names
// (DriverProcessId.h): its image as the volume's device name and the path on it, its command line
// as the second text, the image's size and SHA-1, its id, its parent's id (value 1), its pid and
// its parent's (values 2 and 3), its trust status (value 4) and its flags (value 5: the image's
// file deleted or replaced, VARDENO_PROCESS_IMAGE_DELETED).

#include "platform/process/ProcessHandle.h"
#include "platform/trust/TrustTable.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

// The SHA-1 that the record carries: of the process's own running image, as the driver takes
// it, whatever lies at its path now; when the image cannot be read (another user's process, or
// one that has ended), of the file by its path, but only while that file is the image (not
// deleted nor replaced); nothing when neither can be read.
std::optional<Trust::Sha1Digest> ProcessImageSha1(const ProcessHandle& process, const std::filesystem::path& image);

// 0 with the record's bytes; 87 when no process with the id runs (none holds its pid, or another
// process does, as opening it would answer, or it has ended and waits to be collected, or it is
// exiting and has let its image go); 1359 when its image lies on no drive of the volume table; the
// open's error when the process or its parent cannot be opened, or its command line cannot be read
// (4: no descriptor free), never 87 then. `describedImage`, when given, receives the running image
// the size and hash were read of (nothing when it could not be looked at).
std::uint32_t BuildProcessInformation(std::uint64_t processId, std::uint32_t trustStatus,
                                      std::vector<std::byte>& record,
                                      std::optional<FileIdentity>* describedImage = nullptr);

}  // namespace Morvane::Platform::DriverSim
