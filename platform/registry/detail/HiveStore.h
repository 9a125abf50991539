#pragma once

// Internal: where hives live on disk, cached loading, and locked atomic writes.

#include "platform/registry/detail/Hive.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Morvane::Platform::Registry::Detail {

// One hive file: <machine root>/registry/<name>.hive
struct HiveLocation {
    std::filesystem::path folder;  // <machine root>/registry
    std::wstring name;             // e.g. HKEY_LOCAL_MACHINE

    std::filesystem::path File() const;
    bool operator==(const HiveLocation& other) const = default;
};

// Loads the hive (an empty hive when the file does not exist). Status BadDatabase when the
// file is damaged, another Win32 code when it cannot be read.
std::uint32_t LoadHive(const HiveLocation& location, std::shared_ptr<const Hive>& hive);

// Returned by a change that leaves the hive as it is: ModifyHive then writes nothing and
// returns Success.
inline constexpr std::uint32_t NothingChanged = 0xFFFFFFFFu;

// Runs change on a copy of the current hive under the writers' lock and, when it returns
// Success, writes the result to a temporary file and renames it into place. The file on disk
// is never touched when anything fails.
std::uint32_t ModifyHive(const HiveLocation& location, const std::function<std::uint32_t(Hive&)>& change);

// The writers' lock of a store folder: <folder>/.writer.lock, a regular file of mode 0600 owned
// by the owner of the folder, so that no other user can take it. A writer waits for it at most
// WriterLockTimeout() and then fails with Timeout.
std::filesystem::path WriterLockFile(const std::filesystem::path& folder);
std::chrono::milliseconds WriterLockTimeout();
// For tests: changes the wait (30 s by default) and returns the previous one.
std::chrono::milliseconds SetWriterLockTimeout(std::chrono::milliseconds timeout);

// The sentence behind LastStoreProblem() (Registry.h), kept per thread.
void ClearStoreProblem();
void ReportStoreProblem(std::string text);
const std::string& StoreProblem();

// Creates the folder with mode 0755 (and its parents) when missing.
std::uint32_t EnsureFolder(const std::filesystem::path& folder);
// The store's own folder: created 0700 (its parents 0755), an existing one narrowed to its owner.
// Hive files are written 0600: the store holds secrets that no other user may read.
std::uint32_t EnsureStoreFolder(const std::filesystem::path& folder);

}  // namespace Morvane::Platform::Registry::Detail
