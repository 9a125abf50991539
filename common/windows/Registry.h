#pragma once

// The service's registry component: plain results and one log sentence per outcome, so that
// callers log nothing themselves. Keys are named by a root (an open key, in practice
// LocalMachineRoot()) and a sub-key path.
//
//   const Registry registry;
//   if (registry.CreateKey(LocalMachineRoot(), L"SOFTWARE\\Morvane\\X")) ...
//   registry.SetQword(LocalMachineRoot(), L"SOFTWARE\\Morvane\\X", L"Flag", 1);
//   boost::optional<std::uint64_t> flag = registry.ReadQword(LocalMachineRoot(), key, L"Flag");
//   RegistryKeyHandle key = registry.OpenKey(LocalMachineRoot(), L"SOFTWARE\\Morvane\\X");
//   RegistryEventHandle changed = registry.NotifyChange(key.Get());
//   if (changed && changed.Wait(std::chrono::milliseconds(1000))) ... re-read, re-arm
//
// Reads, finds and notifications open keys read-only; only writes ask for write access.

#include "platform/registry/Registry.h"
#include "platform/sync/Event.h"

#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Dravik::Common::Windows {

// An open key to name other keys from; null stands for no key.
using RootKey = const Platform::Registry::Key*;

// HKEY_LOCAL_MACHINE.
RootKey LocalMachineRoot();

// The owning holder of an open key: empty, or one key that is closed on destruction or reset.
class RegistryKeyHandle {
public:
    RegistryKeyHandle() = default;
    explicit RegistryKeyHandle(Platform::Registry::Key key);
    RegistryKeyHandle(RegistryKeyHandle&&) noexcept = default;
    RegistryKeyHandle& operator=(RegistryKeyHandle&&) noexcept = default;

    bool IsEmpty() const noexcept { return !key_.IsOpen(); }
    explicit operator bool() const noexcept { return key_.IsOpen(); }
    // The key, to be used as a root or for NotifyChange; null when empty.
    RootKey Get() const noexcept { return key_.IsOpen() ? &key_ : nullptr; }
    void Reset() noexcept { key_.Close(); }

private:
    Platform::Registry::Key key_;
};

// The owning holder of a change-notification event (manual reset); empty on failure.
class RegistryEventHandle {
public:
    RegistryEventHandle() = default;
    explicit RegistryEventHandle(std::shared_ptr<Platform::Sync::Event> event) : event_(std::move(event)) {}

    bool IsEmpty() const noexcept { return event_ == nullptr; }
    explicit operator bool() const noexcept { return event_ != nullptr; }
    // True once the event is signalled; false on time-out or when empty.
    bool Wait(std::chrono::nanoseconds timeout) const { return event_ != nullptr && event_->Wait(timeout); }
    bool IsSignalled() const { return event_ != nullptr && event_->IsSet(); }
    Platform::Sync::Event* Get() const noexcept { return event_.get(); }
    void Reset() noexcept { event_.reset(); }

private:
    std::shared_ptr<Platform::Sync::Event> event_;
};

class Registry {
public:
    // Empty on failure or when root is null (then nothing is logged).
    RegistryKeyHandle OpenKey(RootKey root, const std::wstring& subKey) const;
    // True only when the key was created by this call.
    bool CreateKey(RootKey root, const std::wstring& subKey) const;
    // Deletes the key with its values and sub-keys; status receives the deletion's Win32
    // status when the deletion was attempted.
    bool DeleteKey(RootKey root, const std::wstring& subKey, std::uint32_t* status = nullptr) const;
    // The name of the sub-key at the enumeration index under root\subKey.
    boost::optional<std::wstring> FindSubKey(RootKey root, const std::wstring& subKey, std::uint32_t index) const;
    // One-shot: the event is signalled once when a value of the key or a key below it is
    // added, changed or deleted (by any process). Re-arm after each signal.
    RegistryEventHandle NotifyChange(RootKey key) const;

    // Write into an existing key (REG_SZ with its NUL; REG_QWORD little-endian).
    bool SetString(RootKey root, const std::wstring& subKey, const std::wstring& valueName, const std::wstring& value) const;
    bool SetQword(RootKey root, const std::wstring& subKey, const std::wstring& valueName, std::uint64_t value) const;

    // The stored text without its terminating NUL (inner NULs kept); nothing below 2 bytes.
    boost::optional<std::wstring> ReadString(RootKey root, const std::wstring& subKey, const std::wstring& valueName) const;
    // The value when it holds exactly 8 bytes, whatever its type.
    boost::optional<std::uint64_t> ReadQword(RootKey root, const std::wstring& subKey, const std::wstring& valueName) const;

private:
    RegistryKeyHandle Open(RootKey root, const std::wstring& subKey, std::uint32_t access) const;
    boost::optional<std::vector<std::uint8_t>> ReadBytes(RootKey root, const std::wstring& subKey,
                                                         const std::wstring& valueName) const;
    bool SetBytes(RootKey root, const std::wstring& subKey, const std::wstring& valueName, std::uint32_t type,
                  const std::vector<std::uint8_t>& data) const;
};

}  // namespace Morvane::Dravik::Common::Windows
