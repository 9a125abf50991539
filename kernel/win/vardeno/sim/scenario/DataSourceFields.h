#pragma once

// The data source of a write, create or overwrite step: exactly one of the fields "text",
// "base64", "random", "encipher" (with "length", "key", "stride" and "span") and "copyFrom".
//
//   {"base64":"/wA="}                              -> Bytes {0xFF, 0x00}
//   {"encipher":true,"stride":4096,"span":512}     -> Encipher, the first 512 bytes of every 4096
//   {"copyFrom":{"path":"C:\\a","offset":16}}       -> CopyFrom, up to the file's end
//
// Two of them, malformed base64 (RFC 4648, padded), a key that is not 64 hexadecimal digits, or
// more than the step limit (kMaxStepBytes) throw StepLineError.

#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/StepFields.h"

#include <cstdint>
#include <optional>

namespace Morvane::Platform::DriverSim::Scenario {

// The step's data source, or nothing when it gives none.
std::optional<DataSource> ReadData(StepFields& fields);

// The same, when the step must give one.
DataSource RequiredData(StepFields& fields);

// How many bytes the data writes at most; an encipherment without a length stops at the file's end.
std::uint64_t WrittenLength(const DataSource& data);

}  // namespace Morvane::Platform::DriverSim::Scenario
