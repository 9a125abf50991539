/*
 * Stands in for the driver behind the session code: a test fills the answer tables, runs the code,
 * then reads the call list back. Functions whose answer is a plain status go through Record, which
 * logs the call and looks the status up under one lock. GetProcessInformation takes the lock
 * itself, because its answer depends on the process asked for. The call list and the tables are
 * public members with no lock of their own, so a test should touch them directly only while no
 * other thread is calling in.
 */
#pragma once

// The recording fake of DriverApiInterface: every call is appended to `calls` by name, with the
// values the session passed; each function answers its entry of `results` (0 by default).
// GetProcessInformation fills the record from `processes`; Init raises `raiseOnInit` when set.

#include "core/common/Error.h"
#include "kernel/win/vardeno/control/service/DriverApiInterface.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control::Testing {

// One shape serves every function, so the meaning of the fields depends on `function`; what a
// function does not pass stays empty or zero.
struct RecordedCall {
    std::string function;
    std::wstring text;            // a path or mask
    std::uint64_t number = 0;     // a process, a feature byte, a range start or an access mask
    std::uint32_t second = 0;     // a range size, a mask type or a trust status
};

// A marker of 0 stands for a process the driver has not judged yet.
struct FakeProcess {
    std::wstring imagePath;
    std::uint32_t trustMarker = 0;
};

class RecordingDriverApi final : public DriverApiInterface {
public:
    std::uint32_t Init(std::uint32_t apiVersion) override
    {
        // The raise comes before the recording, so an Init that raises leaves no entry in `calls`.
        if (raiseOnInit) {
            throw *raiseOnInit;
        }
        return Record("Init", L"", apiVersion);
    }
    std::uint32_t Done() override { return Record("Done"); }
    std::uint32_t CreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters) override
    {
        {
            // The lock has its own block because Record below takes the same mutex, which is not
            // recursive; holding it until then would hang the call.
            const std::lock_guard lock(mutex_);
            lastParameters = *parameters;
        }
        // The id is the same for every session and is written even when `results` makes the
        // creation fail. Its text form is {01234567-89AB-CDEF-0001-020304050607}.
        sessionId->Data1 = 0x01234567;
        sessionId->Data2 = 0x89AB;
        sessionId->Data3 = 0xCDEF;
        for (int i = 0; i < 8; ++i) {
            sessionId->Data4[i] = static_cast<std::uint8_t>(i);
        }
        return Record("CreateSession", Platform::Text::Utf16ToWide(parameters->storageVolume), parameters->storageSize,
                      parameters->maxFiles);
    }
    std::uint32_t AddFileMask(const VardenoGuid*, const char16_t* mask, const std::uint32_t* maskType,
                              const VardenoFileRange* range) override
    {
        // Size and mask type are added into one field: a recorded 2100 for a range size of 2100
        // means that the mask type was 0.
        return Record("AddFileMask", Platform::Text::Utf16ToWide(mask), range->start, range->size + *maskType);
    }
    std::uint32_t StartSession(const VardenoGuid*, const std::uint8_t* features) override
    {
        return Record("StartSession", L"", *features);
    }
    std::uint32_t StopSession(const VardenoGuid*) override { return Record("StopSession"); }
    std::uint32_t DeleteSession(const VardenoGuid*) override { return Record("DeleteSession"); }
    std::uint32_t GetProcessInformation(std::uint64_t processId, VardenoProcessInformation* information) override
    {
        // Held to the end, so the entry found cannot change while its path is copied out.
        // `results` has no say in this function.
        const std::lock_guard lock(mutex_);
        calls.push_back({"GetProcessInformation", L"", processId, 0});
        const auto process = processes.find(processId);
        if (process == processes.end()) {
            // The Windows code for an invalid parameter, the answer for a process the test has not
            // listed; the call is recorded all the same.
            return 87;
        }
        const std::u16string path = Platform::Text::WideToUtf16(process->second.imagePath);
        // The extra character is the terminating null, by which the caller finds the end of the
        // path.
        std::memcpy(information->imagePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        information->value4 = process->second.trustMarker;
        return 0;
    }
    std::uint32_t SetProcessTrustStatus(std::uint64_t processId, const std::uint32_t* trustStatus) override
    {
        return Record("SetProcessTrustStatus", L"", processId, *trustStatus);
    }
    std::uint32_t RestoreFilesModifiedByProcess(const VardenoGuid*, std::uint64_t processId) override
    {
        return Record("RestoreFilesModifiedByProcess", L"", processId);
    }
    std::uint32_t SelfDefenseAddFileItem(const VardenoGuid*, const char16_t* mask, std::uint32_t desiredAccess) override
    {
        return Record("SelfDefenseAddFileItem", Platform::Text::Utf16ToWide(mask), desiredAccess);
    }
    std::uint32_t SelfDefenseAddRegistryItem(const VardenoGuid*, const char16_t* keyMask, const char16_t* valueMask,
                                             std::uint32_t desiredAccess) override
    {
        // Key and value masks are joined with a bar, so a key HKLM\Software\X with the value mask
        // * is recorded as HKLM\Software\X|*.
        return Record("SelfDefenseAddRegistryItem",
                      Platform::Text::Utf16ToWide(keyMask) + L"|" + Platform::Text::Utf16ToWide(valueMask),
                      desiredAccess);
    }
    std::uint32_t SelfDefenseAddProcessItem(const VardenoGuid*, std::uint64_t process, std::uint32_t processDesiredAccess,
                                            std::uint32_t threadsDesiredAccess) override
    {
        // The AND folds two masks into one number: 0xFFFFFFFF comes out only when both were full,
        // so a single comparison checks them both.
        return Record("SelfDefenseAddProcessItem", L"", process, processDesiredAccess & threadsDesiredAccess);
    }

    // The names of the calls so far.
    std::vector<std::string> Names()
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const RecordedCall& call : calls) {
            names.push_back(call.function);
        }
        return names;
    }

    std::vector<RecordedCall> calls;
    // An entry stays in force for every later call of that function until the test removes it.
    std::map<std::string, std::uint32_t> results;
    std::map<std::uint64_t, FakeProcess> processes;
    VardenoSessionParameters lastParameters{};
    // Raised by Init, as the delay-load hooks raise their errors from inside a call.
    std::optional<Common::Error> raiseOnInit;

private:
    // Logs first and looks up second, so a call that is set to fail still shows in `calls`.
    std::uint32_t Record(const char* function, std::wstring text = L"", std::uint64_t number = 0, std::uint32_t second = 0)
    {
        const std::lock_guard lock(mutex_);
        calls.push_back({function, std::move(text), number, second});
        const auto result = results.find(function);
        return result == results.end() ? 0 : result->second;
    }

    std::mutex mutex_;
};

}  // namespace Morvane::Kernel::Vardeno::Control::Testing
