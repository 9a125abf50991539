/*
 * Checks the host file behind a resolved path and throws StepFailure when a step may not use it.
 * The checks use lstat, which does not follow a symbolic link, so a link counts as neither a file
 * nor a folder.
 */
#include "kernel/win/vardeno/sim/scenario/StepFileChecks.h"

#include "kernel/win/vardeno/sim/scenario/FileReading.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"
#include "platform/text/TextConversion.h"

#include <sys/stat.h>

namespace Morvane::Platform::DriverSim::Scenario {

void CheckIsFile(const std::string& given, const ResolvedPath& file)
{
    struct stat status {};
    // A path that cannot be examined, such as a missing one, passes here and in CheckSingleLink.
    if (::lstat(file.native.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw StepFailure("path \"" + given + "\" is not a file");
    }
}

void CheckSingleLink(const std::string& given, const ResolvedPath& file)
{
    struct stat status {};
    if (::lstat(file.native.c_str(), &status) == 0 && status.st_nlink > 1) {
        throw StepFailure("path \"" + given + "\" has more than one hard link");
    }
}

bool IsFolder(const ResolvedPath& path)
{
    struct stat status {};
    return ::lstat(path.native.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void CheckGrowth(const ResolvedPath& file, const char* what, std::uint64_t end)
{
    const std::uint64_t size = FileExists(file.native) ? FileSizeOf(file) : 0;
    // Testing end against size first keeps the subtraction from wrapping when the write ends
    // inside the file. A missing file counts as size 0, so all of end is growth.
    if (end > size && end - size > kMaxStepBytes) {
        throw StepFailure(std::string("the ") + what + " would end " + std::to_string(end - size) +
                          " bytes beyond the end of " + Text::WideToUtf8(file.windowsPath) +
                          "; a step may grow a file by at most " + std::to_string(kMaxStepBytes) + " bytes");
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
