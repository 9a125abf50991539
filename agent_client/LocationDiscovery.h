#pragma once

// Where the local agent core serves its REST interface.
//
//   std::string location = DiscoverLocation({});   // "http://127.0.0.1:8089", or throws
//
// Asks the agent core over its pipe "\\.\pipe\quenta.sock" for "/api/agent/v1/status" and takes
// the member "location" of the JSON answer. A status outside 200 to 299 throws ZubErrorException
// with its code (HttpStatusToRc) and empty texts; a body that is not a JSON object, or has no
// text "location", logs an "err" line and throws code 4 with the body as message. When anything
// on the pipe's way fails, the location in quenta.info is used instead (QuentaInfo.h); when that
// is empty the pipe's failure is thrown on (a quenta.info that is not YAML throws its own).
// The pipe client refuses a pipe served by another user (platform/pipe/PipeClient.h), and so
// the file is used then.

#include "agent_client/NamedPipeClient.h"

#include <functional>
#include <memory>
#include <string>

namespace Zub {

inline constexpr const char* kQuentaPipeName = "\\\\.\\pipe\\quenta.sock";
inline constexpr const char* kQuentaStatusPath = "/api/agent/v1/status";

struct DiscoveryOptions {
    // The pipe layer; nothing means the platform's pipe client.
    std::function<std::unique_ptr<Morvane::Platform::Pipe::PipeClientInterface>()> makePipe;
    PipeWaits waits;
};

std::string DiscoverLocation(const DiscoveryOptions& options);

}  // namespace Zub
