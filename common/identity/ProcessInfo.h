#pragma once

// The record of a local process as an accessor of files, registry items and processes.
//
//   LOG_INFO << "Suspended process " << info;
//   // Suspended process [4711 (internal), 2280 (system-wide), "C:\Windows\notepad.exe"]
//   // or, for an image whose file was deleted or replaced while it runs:
//   // Suspended process [4711 (internal), 2280 (system-wide), "Z:\tmp\dropper" (deleted)]

#include "common/crypto/CryptoHash.h"
#include "common/identity/ParsedCommandLine.h"
#include "common/identity/ProcessID.h"

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis {

struct ProcessInfo {
    Common::ProcessID<Common::InternalTag> internalId;          // the driver's identity; key of every cache
    Common::ProcessID<Common::SystemWideTag> systemWideId;      // the Windows process id
    Common::ProcessID<Common::InternalTag> parentInternalId;
    Common::ProcessID<Common::SystemWideTag> parentSystemWideId;
    std::wstring imagePath;                                      // full Windows-form path of the image
    bool imageDeleted = false;                                   // its file no longer at imagePath (deleted or replaced)
    Common::Sha1Hash imageHash;                                  // SHA-1 of the image; none in a default-made record
    std::wstring commandLine;
    boost::optional<ParsedCommandLine> parsedCommandLine;        // when an interpreter rule matched the image
    bool running = false;
};

// Compares the identifiers, the image path (element by element), the image hash and the running
// flag, in that order; the command line is not compared.
bool operator==(const ProcessInfo& a, const ProcessInfo& b);

// The bytes the record's texts take (image path, command line and the parts of the parsed command
// line, each up to 32,767 characters as the driver reports them), for the caches that bound what
// they keep of processes in bytes: their characters and a string's own size for each part.
std::size_t TextBytes(const ProcessInfo& info) noexcept;

// Whether the record is of the service's own process (the one that asks): pids are not shared.
bool IsServiceProcess(const ProcessInfo& process) noexcept;

// "[" internal id ", " system-wide id ", " quoted image path "]", the ids in decimal, with
// " (deleted)" after the path when the image's file is gone from it; the stream is left in decimal.
std::ostream& operator<<(std::ostream& stream, const ProcessInfo& info);

}  // namespace Morvane::Dravik::Tervalis
