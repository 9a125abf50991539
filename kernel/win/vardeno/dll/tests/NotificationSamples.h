#pragma once

// Test support: one notification of each of the 26 kinds with the call it must produce and the
// reply it must get, and a receive area to hand packets to the dispatch as a worker would.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

// The system volume of the default volume table, which is C:.
inline constexpr char16_t kSystemVolume[] = u"\\Device\\HarddiskVolume2";
// A volume without a drive letter.
inline constexpr char16_t kUnknownVolume[] = u"\\Device\\HarddiskVolume9";

// A range over the bytes of a text that lives for the program.
Driver::Api::DataRange RangeOver(std::uint64_t offset, std::string_view text);

struct KindSample {
    std::string name;
    Driver::Api::Notification notification;
    CallbackAnswers answers;       // what the callback answers
    RecordedCall call;             // the call the client sees
    Platform::DriverSim::DriverReply reply;          // the reply with those answers
    Platform::DriverSim::DriverReply defaultReply;   // the reply when the client has no callback
};

// One sample per kind (and a network-connection sample for each file kind with a modifier).
std::vector<KindSample> KindSamples();

// A zero-filled receive area holding the packet at its start.
std::vector<std::byte> ReceiveAreaWith(const std::vector<std::byte>& packet);

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
