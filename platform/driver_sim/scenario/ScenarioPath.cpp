/*
 * Turns a path written in a scenario, with a drive letter or in device form, into the native path,
 * the Windows path and the volume device with the path below it. The steps build on each other:
 * form, volume, links, then the spelling. A path that cannot be tied to a file below one drive's
 * folder ends in StepFailure.
 */
#include "platform/driver_sim/scenario/ScenarioPath.h"

#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <system_error>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// Compares element by element, not by characters, so /m/cd is not below /m/c. A path equal to the
// folder counts as below it.
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (outer->empty()) {
            continue;  // the empty element after a trailing separator
        }
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    return true;
}

}  // namespace

ResolvedPath ResolveScenarioPath(std::string_view path)
{
    const std::wstring given = Text::Utf8ToWide(path);
    const std::string quoted = "\"" + std::string(path) + "\"";
    const bool onDevice = Text::StartsWithNoCase(Paths::RootName(given), L"\\Device\\");
    if (Paths::DriveLetter(given) == 0 && !onDevice) {
        throw StepFailure("path " + quoted + " is not on a drive of the machine");
    }
    const auto native = Fs::ToNativePath(given);
    const auto letterForm = onDevice ? Fs::FromDevicePath(given) : std::optional<std::wstring>(given);
    if (!native || !letterForm) {
        throw StepFailure("path " + quoted + " is not on a drive of the machine");
    }
    const auto volume = Fs::FindVolume(Paths::DriveLetter(*letterForm));
    if (!volume || volume->device.empty()) {
        throw StepFailure("path " + quoted + " is not on a drive of the machine");
    }
    if (native->lexically_normal() == volume->nativeRoot.lexically_normal()) {
        throw StepFailure("path " + quoted + " names the root of its drive, not a file");
    }

    // Links on the way may lead out of the drive's folder; a link as the file itself is refused.
    std::error_code error;
    const auto root = std::filesystem::weakly_canonical(volume->nativeRoot, error);
    const auto folder = std::filesystem::weakly_canonical(native->parent_path(), error);
    if (error || !IsBelow(folder, root)) {
        throw StepFailure("path " + quoted + " leads out of its drive");
    }
    // Only the parent was made canonical, so the last name needs its own check. symlink_status
    // does not follow it, and a file that does not exist yet passes.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(*native, error))) {
        throw StepFailure("path " + quoted + " is a link");
    }

    ResolvedPath resolved;
    // The table's spelling of the drive's folder, with the names below it as found on disk.
    resolved.native = volume->nativeRoot / folder.lexically_relative(root) / native->filename();
    // For a file directly in the drive's folder the relative part is "."; normalizing drops it.
    resolved.native = resolved.native.lexically_normal();
    resolved.windowsPath = Fs::ToWindowsPath(resolved.native).value_or(*letterForm);
    const auto device = Fs::ToDevicePath(resolved.windowsPath);
    if (!device || !Text::StartsWithNoCase(*device, volume->device)) {
        throw StepFailure("path " + quoted + " has no device form");
    }
    resolved.volumeDevice = volume->device;
    resolved.volumePath = device->substr(volume->device.size());
    // A bare prefix match is not enough: \Device\HarddiskVolume12\a also starts with
    // \Device\HarddiskVolume1, but leaves "2\a", which is refused here.
    if (resolved.volumePath.empty() || resolved.volumePath.front() != L'\\') {
        throw StepFailure("path " + quoted + " has no device form");
    }
    return resolved;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
