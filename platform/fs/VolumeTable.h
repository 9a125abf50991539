#pragma once

// The drives of the emulated machine: each drive letter has an NT device name and a native
// folder. Stand-in: Windows drives are volumes; here a drive is a native folder, and Z: is the
// native "/" (as Wine does) so that real processes have Windows paths. Without entries of its own
// the table holds
//   C:  \Device\HarddiskVolume2  <machine root>/drives/C
//   Z:  \Device\HarddiskVolume1  /
// Entries live in the registry under HKLM\SYSTEM\Morvane\Volumes\<letter> (values "Device",
// "NativePath", and optionally "Kind", a drive kind number as GetDriveKind reports it); an
// entry replaces the default of its letter, and an entry with an empty "NativePath" removes
// the letter.
//
//   for (const Volume& volume : Volumes()) ...
//   AddVolume({L'E', L"\\Device\\HarddiskVolume5", "/media/usb", 2});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::Fs {

struct Volume {
    wchar_t letter = 0;                  // upper case
    std::wstring device;                 // e.g. \Device\HarddiskVolume2
    std::filesystem::path nativeRoot;    // absolute
    std::optional<std::uint32_t> kind;   // a drive kind number, when the table names one
};

// The registry key of the table, under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* VolumeTableKey = L"SYSTEM\\Morvane\\Volumes";

// The table, ordered by letter.
std::vector<Volume> Volumes();
std::optional<Volume> FindVolume(wchar_t letter);
std::optional<Volume> FindVolumeByDevice(std::wstring_view device);

// Adds or replaces the letter's entry in the registry. Returns a Win32 status.
std::uint32_t AddVolume(const Volume& volume);
// Drops the letter (also a default one). Returns a Win32 status.
std::uint32_t RemoveVolume(wchar_t letter);

}  // namespace Morvane::Platform::Fs
