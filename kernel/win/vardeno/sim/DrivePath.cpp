/*
 * Turns a Windows path, or a volume's device name with a path on it, into a DrivePath. Both public
 * functions end in FromNative, which derives the DOS form, the path on the volume and the native
 * file from one relative path, so that the forms agree. ResolveDevicePath gets there by writing
 * its input as a drive path first.
 */
#include "kernel/win/vardeno/sim/DrivePath.h"

#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Platform::DriverSim {

namespace {

std::optional<DrivePath> FromNative(const Fs::Volume& volume, const std::filesystem::path& native)
{
    const std::filesystem::path relative = native.lexically_normal().lexically_relative(volume.nativeRoot);
    // Empty means that no relative form exists, and a leading ".." that the file lies outside the
    // drive's folder. The test works on the text of the path and follows no link.
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    std::wstring onVolume = L"\\";
    // For the drive's root the relative path is ".", and the path on the volume stays a lone
    // backslash.
    if (relative != ".") {
        onVolume += Paths::MakePreferred(Text::Utf8ToWide(relative.string()));
    }
    DrivePath file;
    file.dosPath = std::wstring{volume.letter, L':'} + onVolume;
    file.volumeName = Text::WideToUtf16(volume.device);
    file.pathOnVolume = Text::WideToUtf16(onVolume);
    file.native = volume.nativeRoot / relative;
    file.driveRoot = volume.nativeRoot;
    return file;
}

}  // namespace

std::optional<DrivePath> ResolveDrivePath(std::wstring_view windowsPath)
{
    const wchar_t letter = Paths::DriveLetter(windowsPath);
    if (letter == 0 || !Paths::IsAbsolute(windowsPath)) {
        return std::nullopt;
    }
    // One reading of the volume table for both: on a machine whose registry holds anything, each
    // reading costs several system calls, and a change resolves its path several times.
    const auto volume = Fs::FindVolume(letter);
    if (!volume) {
        return std::nullopt;
    }
    const auto native = Fs::ToNativePath(*volume, windowsPath);
    if (!native) {
        return std::nullopt;
    }
    return FromNative(*volume, *native);
}

std::optional<DrivePath> ResolveDevicePath(std::u16string_view volumeName, std::u16string_view pathOnVolume)
{
    const auto volume = Fs::FindVolumeByDevice(Text::Utf16ToWide(volumeName));
    // Without the leading backslash, "C:" put before it would give "C:a.txt", which is not an
    // absolute path.
    if (!volume || pathOnVolume.empty() || pathOnVolume.front() != u'\\') {
        return std::nullopt;
    }
    return ResolveDrivePath(std::wstring{volume->letter, L':'} + Text::Utf16ToWide(pathOnVolume));
}

}  // namespace Morvane::Platform::DriverSim
