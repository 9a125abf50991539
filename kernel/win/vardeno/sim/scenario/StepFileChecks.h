#pragma once

// The checks a step makes of the files it names before it acts on them. Each refusal throws
// StepFailure with the reason the report shows.
//
//   CheckIsFile("C:\\Temp\\pipe", file);        // "path \"C:\\Temp\\pipe\" is not a file"
//   CheckGrowth(file, "write", offset + size);    // a step grows a file by at most kMaxStepBytes

#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include <cstdint>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

// A path that names something other than a regular file (a folder, a named pipe, a device)
// is refused: reading or changing it could block or harm more than a file.
void CheckIsFile(const std::string& given, const ResolvedPath& file);

// A file that a step changes or reads has one name only: a change or a read through a second
// hard link would reach a file outside what the step names (another link may lie outside the
// drive).
void CheckSingleLink(const std::string& given, const ResolvedPath& file);

// Whether the path names a folder itself (a link to one is no folder).
bool IsFolder(const ResolvedPath& path);

// Refuses a change that would end more than a step's limit beyond the file's present end.
void CheckGrowth(const ResolvedPath& file, const char* what, std::uint64_t end);

}  // namespace Morvane::Platform::DriverSim::Scenario
