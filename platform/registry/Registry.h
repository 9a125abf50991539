#pragma once

// The registry: keys with typed values, kept in files under <machine root>/registry, shared by
// every process of the machine. Calls return a Win32 status (Error::Success, FileNotFound,
// MoreData, AccessDenied, BadDatabase for a damaged store file, ...), as the Win32 registry does.
//
//   using namespace Morvane::Platform::Registry;
//   Key key;
//   if (OpenKey(LocalMachine(), L"SOFTWARE\\Morvane", Access::Read, key) == Error::Success) {
//       std::uint32_t type = 0;
//       std::vector<std::uint8_t> data;
//       QueryValue(key, L"Name", type, data);                        // exact bytes
//   }
//   CreateKey(LocalMachine(), L"SOFTWARE\\Morvane\\X", Access::Write, key);
//   SetValue(key, L"Count", ValueType::Dword, &count, 4);
//   auto changed = std::make_shared<Sync::Event>();
//   NotifyChange(key, true, NotifyFilter::LastSet, changed);         // one-shot
//   changed->Wait(std::chrono::seconds(1));                          // sees other processes too
//
// Key names and value names compare case-insensitively and keep the case they were created
// with. Sub-key paths use '\' (a leading or doubled '\' is ignored). Text values are stored as
// the caller gives them: REG_SZ is UTF-16LE with its NUL; see platform/registry/RegistryValues.h.

#include "platform/errors/Win32Error.h"
#include "platform/sync/Event.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Registry {

// The predefined keys, numbered as Windows numbers them.
enum class Root : std::uint32_t {
    ClassesRoot = 0x80000000u,  // HKEY_LOCAL_MACHINE\SOFTWARE\Classes
    CurrentUser = 0x80000001u,  // HKEY_USERS\.DEFAULT for root, HKEY_USERS\U-<uid> otherwise
    LocalMachine = 0x80000002u,
    Users = 0x80000003u,
};

namespace Access {
inline constexpr std::uint32_t QueryValue = 0x0001;
inline constexpr std::uint32_t SetValue = 0x0002;
inline constexpr std::uint32_t CreateSubKey = 0x0004;
inline constexpr std::uint32_t EnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t Notify = 0x0010;
inline constexpr std::uint32_t CreateLink = 0x0020;
// Stand-in: Windows keeps a 32-bit and a 64-bit view of some keys; there is one view here, and
// the two flags are accepted with no effect.
inline constexpr std::uint32_t Wow64_64Key = 0x0100;
inline constexpr std::uint32_t Wow64_32Key = 0x0200;
inline constexpr std::uint32_t Delete = 0x00010000;
inline constexpr std::uint32_t ReadControl = 0x00020000;
inline constexpr std::uint32_t Read = 0x00020019;       // KEY_READ
inline constexpr std::uint32_t Write = 0x00020006;      // KEY_WRITE
inline constexpr std::uint32_t AllAccess = 0x000F003F;  // KEY_ALL_ACCESS
}  // namespace Access

namespace ValueType {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t String = 1;        // REG_SZ
inline constexpr std::uint32_t ExpandString = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t Binary = 3;        // REG_BINARY
inline constexpr std::uint32_t Dword = 4;         // REG_DWORD (little-endian)
inline constexpr std::uint32_t DwordBigEndian = 5;
inline constexpr std::uint32_t Link = 6;
inline constexpr std::uint32_t MultiString = 7;  // REG_MULTI_SZ
inline constexpr std::uint32_t Qword = 11;       // REG_QWORD (little-endian)
}  // namespace ValueType

// Stand-in: keys here have no attributes or security descriptors of their own, so Attributes
// and Security are accepted and never reported separately.
namespace NotifyFilter {
inline constexpr std::uint32_t Name = 0x1;        // sub-keys added or deleted
inline constexpr std::uint32_t Attributes = 0x2;
inline constexpr std::uint32_t LastSet = 0x4;     // values added, changed or deleted
inline constexpr std::uint32_t Security = 0x8;
}  // namespace NotifyFilter

// What the store holds at most; a call that would go beyond fails with InvalidParameter and
// changes nothing, and a store file that goes beyond reads as damaged (BadDatabase).
namespace Limits {
inline constexpr std::uint32_t NameUnits = 32767;                 // key-name element or value name, UTF-16 units
inline constexpr std::uint32_t DataBytes = 256u * 1024u * 1024u;  // one value's data
inline constexpr std::uint32_t KeyDepth = 512;                    // levels below the hive's top key
inline constexpr std::uint64_t HiveBytes = 512u * 1024u * 1024u;  // one hive file; a larger one is not read
}  // namespace Limits

struct KeyInfo {
    std::uint32_t subKeyCount = 0;
    std::uint32_t maxSubKeyNameLength = 0;  // UTF-16 units, without the NUL
    std::uint32_t valueCount = 0;
    std::uint32_t maxValueNameLength = 0;  // UTF-16 units, without the NUL
    std::uint32_t maxValueDataLength = 0;  // bytes
    std::uint64_t lastWriteTime = 0;       // FILETIME
};

// An open key (or one of the predefined keys). Move-only; closing it cancels its pending
// change notifications and signals their events, as closing a Win32 key does.
class Key {
public:
    Key();
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool IsOpen() const noexcept;
    explicit operator bool() const noexcept { return IsOpen(); }
    void Close() noexcept;

    // The rights the key was opened with.
    std::uint32_t Access() const noexcept;
    // The full name, e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\Morvane" (empty when closed).
    std::wstring Name() const;

    struct State;
    const State* GetState() const noexcept { return state_.get(); }

private:
    friend struct KeyFactory;
    std::shared_ptr<State> state_;
};

// The predefined key objects; they live for the process and resolve the machine root anew on
// every call made through them.
const Key& Predefined(Root root);
inline const Key& LocalMachine() { return Predefined(Root::LocalMachine); }

std::uint32_t OpenKey(const Key& parent, std::wstring_view subKey, std::uint32_t access, Key& result);
// Opens the key, creating it and any missing keys above it; created tells which happened.
std::uint32_t CreateKey(const Key& parent, std::wstring_view subKey, std::uint32_t access, Key& result,
                        bool* created = nullptr);
// Deletes a key without sub-keys (AccessDenied when it has some, as Windows does).
std::uint32_t DeleteKey(const Key& parent, std::wstring_view subKey);
// Deletes the key with its values and every key below it. With an empty subKey, deletes the
// values and sub-keys of parent itself and keeps parent.
std::uint32_t DeleteTree(const Key& parent, std::wstring_view subKey);

std::uint32_t QueryInfoKey(const Key& key, KeyInfo& info);
// The name of the sub-key at the index (case-insensitive name order); NoMoreItems past the end.
std::uint32_t EnumKey(const Key& key, std::uint32_t index, std::wstring& name);
// The value at the index (creation order); NoMoreItems past the end.
std::uint32_t EnumValue(const Key& key, std::uint32_t index, std::wstring& name, std::uint32_t* type = nullptr,
                        std::vector<std::uint8_t>* data = nullptr);

// RegQueryValueExW: type and byteCount may be null; data null asks for the size only; a
// buffer smaller than the value gives MoreData with the needed size in *byteCount.
// A missing value gives FileNotFound.
std::uint32_t QueryValue(const Key& key, std::wstring_view valueName, std::uint32_t* type, void* data,
                         std::uint32_t* byteCount);
std::uint32_t QueryValue(const Key& key, std::wstring_view valueName, std::uint32_t& type,
                         std::vector<std::uint8_t>& data);
std::uint32_t SetValue(const Key& key, std::wstring_view valueName, std::uint32_t type, const void* data,
                       std::uint32_t byteCount);
std::uint32_t DeleteValue(const Key& key, std::wstring_view valueName);

// Arms a one-shot notification: the event is set once when, after this call, something the
// filter names changes in the key (or below it with watchSubtree), in this process or any
// other, or when the key is deleted or closed. The first call starts the store's watcher thread
// (inotify on the registry folders), which sets the events and lives as long as the process; it is
// detached and never joined, so it may still be running while the process exits.
std::uint32_t NotifyChange(const Key& key, bool watchSubtree, std::uint32_t filter, std::shared_ptr<Sync::Event> event);

// "HKEY_LOCAL_MACHINE" and so on.
std::wstring RootName(Root root);
// Accepts the long names and HKLM, HKCU, HKCR, HKU (any case).
std::optional<Root> ParseRootName(std::wstring_view name);

// The folder that holds the store: <machine root>/registry.
std::filesystem::path StoreFolder();
// The file of the hive that holds the root's keys.
std::filesystem::path HiveFile(Root root);

// A sentence naming the store file behind the failure of this thread's last registry call, when
// a file of the store was the cause: a damaged hive (BadDatabase), a hive that is a link or not a
// regular file, a writers' lock that stayed taken (Timeout) or is not the store's, a store that
// CheckStoreTrusted refused. Empty otherwise, and after a call that succeeded.
//   "The configuration registry database is corrupt. (/var/lib/morvane/registry/HKEY_LOCAL_MACHINE.hive)"
std::string LastStoreProblem();

// Whether the hive of the root could have been written by another user: the trust rule of
// platform/fs/TrustedPath.h applied to the hive file (a regular file, not a link, belonging to root
// or to the user of this process, writable by no one else, in folders of the same kind). Success,
// AccessDenied, or FileNotFound when there is no file. Check it before acting on a value that names
// code to load. On AccessDenied, LastStoreProblem() names the hive and what is wrong (a link, the
// owner, the mode, or the same of a folder along the way).
std::uint32_t CheckStoreTrusted(Root root);

}  // namespace Morvane::Platform::Registry
