#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include "platform/MachineRoot.h"
#include "kernel/win/vardeno/sim/BeneathDrive.h"
#include "kernel/win/vardeno/sim/DrivePath.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <system_error>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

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

ResolvedPath ResolveScenarioPath(std::string_view path, HostFiles hostFiles)
{
    const std::wstring given = Text::Utf8ToWide(path);
    const std::string quoted = "\"" + std::string(path) + "\"";
    const auto letterForm = Text::StartsWithNoCase(Paths::RootName(given), L"\\Device\\")
                                ? Fs::FromDevicePath(given)
                                : std::optional<std::wstring>(given);
    const auto file = letterForm ? ResolveDrivePath(*letterForm) : std::nullopt;
    const auto volume = letterForm ? Fs::FindVolume(Paths::DriveLetter(*letterForm)) : std::nullopt;
    if (!file || !volume) {
        throw StepFailure("path " + quoted + " is not on a drive of the machine");
    }
    if (file->pathOnVolume == u"\\") {
        throw StepFailure("path " + quoted + " names the root of its drive, not a file");
    }
    // Links on the way may lead out of the drive's folder; a link as the file itself is refused.
    std::error_code error;
    const auto root = std::filesystem::weakly_canonical(volume->nativeRoot, error);
    if (hostFiles == HostFiles::Refused) {
        std::error_code driveError;
        const auto drives = std::filesystem::weakly_canonical(MachineRoot() / "drives", driveError);
        if (error || driveError || root == drives || !IsBelow(root, drives)) {
            const std::string drive = Text::WideToUtf8(std::wstring{volume->letter, L':'});
            throw StepFailure("path " + quoted + " is on drive " + drive +
                              ", whose folder is not under the machine's drives; the stand-in acts on host files "
                              "only when it serves with --allow-host-files");
        }
    }
    const auto folder = std::filesystem::weakly_canonical(file->native.parent_path(), error);
    if (error == std::errc::filename_too_long) {
        // Longer than the system takes in one call (a driver's paths go to 32,767 units): followed
        // name by name beneath the drive's folder instead, which takes no link on the way, so the
        // file lies where it is named.
        if (OpenParentBeneathDrive(file->driveRoot, file->native)) {
            return ResolvedPath{file->dosPath, file->native, file->driveRoot, Text::Utf16ToWide(file->volumeName),
                                Text::Utf16ToWide(file->pathOnVolume)};
        }
        error = std::error_code(errno, std::generic_category());
    }
    if (error) {
        // Too many names or links on the way, a name too long, a folder that cannot be read.
        throw StepFailure("path " + quoted + " cannot be followed to its folder " + file->native.parent_path().string() +
                          ": " + error.message());
    }
    if (!IsBelow(folder, root)) {
        throw StepFailure("path " + quoted + " leads out of its drive");
    }
    // The snapshot store, or a folder it lies in: a restoration must find its copies as they
    // were taken.
    const auto store = std::filesystem::weakly_canonical(SnapshotStoreRoot(), error);
    const auto target = folder / file->native.filename();
    if (!error && (IsBelow(target, store) || IsBelow(store, target))) {
        throw StepFailure("path " + quoted + " lies in the driver's snapshot store");
    }
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file->native, error))) {
        throw StepFailure("path " + quoted + " is a link");
    }
    // A link on the way inside the drive: the file is named by where it truly lies, as a driver
    // names the file it reaches, so that the self-defense questions and the notifications are
    // about that file.
    const std::filesystem::path relative = (folder / file->native.filename()).lexically_relative(root);
    const auto truly = relative.empty() || file->native.filename().empty()
                           ? std::nullopt
                           : ResolveDrivePath(std::wstring{volume->letter, L':', L'\\'} +
                                              Paths::MakePreferred(Text::Utf8ToWide(relative.string())));
    const DrivePath& reached = truly ? *truly : *file;
    return ResolvedPath{reached.dosPath, reached.native, reached.driveRoot, Text::Utf16ToWide(reached.volumeName),
                        Text::Utf16ToWide(reached.pathOnVolume)};
}

}  // namespace Morvane::Platform::DriverSim::Scenario
