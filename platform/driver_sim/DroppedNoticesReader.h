#pragma once

// Reads what the driver stand-in dropped of a kept session's notices, from its command endpoint
// (CommandEndpointClient.h):
//
//   DroppedNoticesReader reader;
//   auto dropped = reader.Read("0000001A-0002-0003-0004-000000000005");   // nothing: no stand-in answers
//
// The request line is {"command":"droppedNotices","session":"<id>"}; the stand-in answers
//   {"kind":"droppedNotices","session":"<id>","dropped":5206,"handingOver":false,
//    "processes":[{"pid":4242,"image":"Z:\\usr\\bin\\python3","name":"noise","dropped":5206}],
//    "connections":[{"id":7,"dropped":3}],"unattributed":0}
// then {"kind":"end","ok":true}. Nothing when the endpoint is missing or not our own user's, or
// the answer has no such line or a malformed one. Any thread; each call is one exchange.

#include "platform/driver_sim/DroppedNoticesReaderInterface.h"

namespace Morvane::Platform::DriverSim {

// The answer line's fields, nothing for a line that is not a well-formed answer.
std::optional<DroppedNotices> ParseDroppedNoticesLine(std::string_view line);

class DroppedNoticesReader final : public DroppedNoticesReaderInterface {
public:
    std::optional<DroppedNotices> Read(const std::string& sessionId) override;
};

}  // namespace Morvane::Platform::DriverSim
