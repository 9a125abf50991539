#pragma once

// Reading real files for a scenario: the bytes a step enciphers, and the reads a process makes.
// Files are opened beneath their drive's folder without following a link (BeneathDrive.h) and
// without blocking, and anything but a regular file is refused. Failures throw StepFailure
// (ScenarioPath.h) with the reason.

#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

bool FileExists(const std::filesystem::path& file);
std::uint64_t FileSizeOf(const ResolvedPath& file);

// The bytes of [offset, offset + length) that the file holds (fewer at its end); length
// nothing: up to the end.
std::vector<std::byte> ReadFileRange(const ResolvedPath& file, std::uint64_t offset,
                                     std::optional<std::uint64_t> length);

struct ReadResult {
    std::uint64_t bytesRead = 0;
    bool wholeFile = false;  // the read covered every byte of the file
};
// Reads the range through, as a process would, a piece at a time; before each piece, asks
// whether to stop, and then throws StepFailure with "the stand-in is stopping".
ReadResult ReadThrough(const ResolvedPath& file, std::uint64_t offset, std::optional<std::uint64_t> length,
                       const std::function<bool()>& stopping);

}  // namespace Morvane::Platform::DriverSim::Scenario
