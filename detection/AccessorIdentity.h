#pragma once

// The identity form of an accessor, written after "found suspected malware: ": a process with
// its image hash, a connection by its id and SID (contracts/restoration/paths/RecordWriters.h).
//
//   LOG_WARNING << "found suspected malware: " << IdPair(process);
//   // [4711 (internal), 2280 (system-wide), "C:\x.exe", A9993E36...]   or   [17, S-1-5-18]

#include "contracts/restoration/paths/RecordWriters.h"

namespace Morvane::Dravik::Tervalis::Detection {

inline ProcessWithHash IdPair(const ProcessInfo& process)
{
    return WithHash(process);
}

inline ConnectionBrief IdPair(const ConnectionInfo& connection)
{
    return Brief(connection);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
