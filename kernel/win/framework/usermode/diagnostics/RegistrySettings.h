#pragma once

// The per-component trace and log settings: REG_DWORD values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Morvane\<component>. Nothing is cached.

#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace SettingNames {
inline constexpr const wchar_t* kLogSplitThresholdInMb = L"LogSplitThresholdInMb";
inline constexpr const wchar_t* kLogExpiredPeriodInDays = L"LogExpiredPeriodInDays";
inline constexpr const wchar_t* kLogMaxSizeInMb = L"LogMaxSizeInMb";
inline constexpr const wchar_t* kTraceLevel = L"TraceLevel";
inline constexpr const wchar_t* kTraceOutput = L"TraceOutput";
inline constexpr const wchar_t* kTraceFormat = L"TraceFormat";
}  // namespace SettingNames

inline constexpr std::uint32_t kDefaultLogSplitThresholdInMb = 5;
inline constexpr std::uint32_t kDefaultLogExpiredPeriodInDays = 30;
inline constexpr std::uint32_t kDefaultLogMaxSizeInMb = 10;

inline constexpr std::uint64_t kBytesPerMegabyte = 1024 * 1024;

class RegistrySettings {
public:
    explicit RegistrySettings(const std::wstring& component);

    // The value, or the default for a missing key or value or a value that is not a REG_DWORD.
    std::uint32_t GetDword(std::wstring_view valueName, std::uint32_t defaultValue) const;
    // A size in megabytes as bytes, in 64 bits.
    std::uint64_t GetMegabytes(std::wstring_view valueName, std::uint32_t defaultValue) const
    {
        return std::uint64_t{GetDword(valueName, defaultValue)} * kBytesPerMegabyte;
    }

    // "SOFTWARE\Morvane\<component>".
    const std::wstring& KeyPath() const { return keyPath_; }

private:
    std::wstring keyPath_;
};

}  // namespace Morvane::Kernel::UserMode::Diagnostics
