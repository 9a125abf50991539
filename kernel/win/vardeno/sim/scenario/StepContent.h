#pragma once

// The bytes a step writes, from its data source (Scenario.h): the text, the decoded base64, random
// bytes, the file's own bytes enciphered in place, or a range of another file.
//
//   auto bytes = ContentBytes(write.data, file, write.offset, salt, world.HostFilesRule());
//
// A source file that does not exist, is not a regular file with one name, or holds more than a
// step may take (kMaxStepBytes) when no length is given throws StepFailure.

#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"
#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

// The bytes to write at offset of file. An encipherment without a key of the step's own uses the
// default key with the file's nonce in this replay (salt).
std::vector<std::byte> ContentBytes(const DataSource& data, const ResolvedPath& file, std::uint64_t offset,
                                    const ReplaySalt& salt, HostFiles hostFiles);

// The bytes of an existing file that a step takes its data from, up to its end when no
// length is given.
std::vector<std::byte> SourceRange(const ResolvedPath& file, std::uint64_t offset,
                                   std::optional<std::uint64_t> length, const char* what);

}  // namespace Morvane::Platform::DriverSim::Scenario
