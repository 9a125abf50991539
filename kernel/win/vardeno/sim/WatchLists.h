#pragma once

// What a session watches and protects, as requests 5, 6 and 12 to 17 change it: its file masks
// (the files whose changes it hears of) and its self-defense items (files, registry keys and
// processes whose opening it is asked about). The caller holds the session table's lock.
//
//   PutFileMask(session, FileMaskRecord{u"*.docx", 1, 0, 0});     // replaces a mask of the same type
//   const FileMaskRecord* mask = WatchingMask(session, L"C:\\Users\\Public\\a.docx");
//
// Masks compare and match without regard to letter case.

#include "kernel/win/vardeno/sim/DriverSession.h"

#include <cstdint>
#include <string_view>

namespace Morvane::Platform::DriverSim {

// Adds the mask, or replaces the one of the same type and text.
void PutFileMask(DriverSession& session, FileMaskRecord mask);
// Whether a mask of the type and text was there to remove.
bool RemoveFileMask(DriverSession& session, std::u16string_view mask, std::uint32_t type);

void AddFileItem(DriverSession& session, FileItemRecord item);
void AddRegistryItem(DriverSession& session, RegistryItemRecord item);
// Replaces an item for the same process.
void PutProtectedProcess(DriverSession& session, ProtectedProcess item);
// Whether an item with the mask or the process was there to remove.
bool RemoveFileItem(DriverSession& session, std::u16string_view mask);
// A registry item goes by its whole text, as the library sends it for removal: a key item (value
// mask "*" or empty) by its key mask, a value item by its key mask, a backslash and its value
// mask. So removing a key leaves the value items under it, and a value item can be removed.
std::u16string RegistryItemText(const RegistryItemRecord& item);
bool RemoveRegistryItem(DriverSession& session, std::u16string_view itemText);
bool RemoveProtectedProcess(DriverSession& session, std::uint64_t processId);

// Whether a mask of the type leaves files out: types 1 and 3 exclude, 0 and 2 include (2 and 3
// being the masks without a drive).
bool IsExcludeMask(std::uint32_t type) noexcept;

// The include mask that watches the file, if any, unless an exclude mask matches it too: a mask
// with a '\' matches the whole DOS path, and, when it has no wildcard, every path under it as the
// folder it names ("C:\Users" watches "C:\Users\Public\a.txt"); one without a '\' matches the
// file name.
const FileMaskRecord* WatchingMask(const DriverSession& session, std::wstring_view dosPath);
bool MatchesPathMask(std::u16string_view mask, std::wstring_view dosPath);
// A value mask over a value name: the whole name, as a wildcard mask.
bool MatchesRegistryMask(std::u16string_view mask, std::u16string_view text);
// A key mask over a key in the kernel's form, by the rule of the file masks: the whole key as a
// wildcard mask, and, when the mask has no wildcard, every key below the one it names
// ("\REGISTRY\MACHINE\SOFTWARE\Contoso" covers "...\Contoso\Settings").
bool CoversRegistryKey(std::u16string_view keyMask, std::u16string_view key);
// Whether the item protects the process: the pinned process is that one and still runs.
bool Protects(const ProtectedProcess& item, std::uint32_t processId);

}  // namespace Morvane::Platform::DriverSim
