#pragma once

// Test double of SessionInterface: records every call by name, answers from its public members
// and keeps the state that the calls change, without a driver.
//
//   auto session = std::make_shared<RecordingSession>();
//   session->created = false;                     // IsSessionCreated answers false
//   session->startResult = false;                 // StartSession fails
//   component.Run();
//   EXPECT_EQ(session->Calls(), (std::vector<std::string>{"IsSessionCreated", "StartSession"}));
//
// A successful CreateSession, StartSession and DeleteSession call the matching callback, as the
// real session does. Any thread may call it.

#include "contracts/protection/session/SessionInterface.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingSession : public SessionInterface {
public:
    bool CreateSession() override
    {
        Record("CreateSession");
        if (createResult && !created.exchange(true) && onSessionCreated) {
            onSessionCreated();
        }
        return createResult;
    }
    bool DeleteSession() override
    {
        Record("DeleteSession");
        if (deleteResult) {
            started = false;
            if (created.exchange(false) && onSessionDeleted) {
                onSessionDeleted();
            }
        }
        return deleteResult;
    }
    bool StartSession() override
    {
        Record("StartSession");
        if (startResult) {
            created = true;
            if (!started.exchange(true) && onSessionStarted) {
                onSessionStarted();
            }
        }
        return startResult;
    }
    bool StopSession() override
    {
        Record("StopSession");
        if (stopResult) {
            started = false;
        }
        return stopResult;
    }

    void KeepSession() override { Record("KeepSession"); }

    void SetFileProtectionEnabled(bool on) override { Record("SetFileProtectionEnabled", on, fileProtection); }
    void SetSelfDefenseEnabled(bool on) override { Record("SetSelfDefenseEnabled", on, selfDefense); }
    void SetNetworkFileProtectionEnabled(bool on) override
    {
        Record("SetNetworkFileProtectionEnabled", on, networkFileProtection);
    }
    void SetFileServerProtectionEnabled(bool on) override
    {
        Record("SetFileServerProtectionEnabled", on, fileServerProtection);
    }

    bool SetStorageSize(std::uint64_t sizeMegabytes) override
    {
        Record("SetStorageSize " + std::to_string(sizeMegabytes));
        std::lock_guard lock(mutex_);
        if (!parameters_) {
            return false;
        }
        parameters_->storageSize = sizeMegabytes;
        return true;
    }
    bool MarkFlag() override
    {
        Record("MarkFlag");
        return flagMarked.exchange(true);
    }

    bool IsSessionCreated() const override { return Record("IsSessionCreated"), created.load(); }
    bool IsSessionStarted() const override { return Record("IsSessionStarted"), started.load(); }
    bool IsFileProtectionEnabled() const override { return Record("IsFileProtectionEnabled"), fileProtection.load(); }
    bool IsSelfDefenseEnabled() const override { return Record("IsSelfDefenseEnabled"), selfDefense.load(); }
    bool IsNetworkFileProtectionEnabled() const override
    {
        return Record("IsNetworkFileProtectionEnabled"), networkFileProtection.load();
    }
    bool IsFileServerProtectionEnabled() const override
    {
        return Record("IsFileServerProtectionEnabled"), fileServerProtection.load();
    }
    bool IsFlagMarked() const override { return Record("IsFlagMarked"), flagMarked.load(); }

    std::optional<BasicSessionInformation> GetBasicSessionInformation() const override
    {
        Record("GetBasicSessionInformation");
        std::lock_guard lock(mutex_);
        return basicInformation;
    }
    VardenoGuid GetSessionId() const override
    {
        Record("GetSessionId");
        std::lock_guard lock(mutex_);
        return sessionId;
    }

    void SetSessionParameters(const VardenoSessionParameters& parameters) override
    {
        Record("SetSessionParameters");
        std::lock_guard lock(mutex_);
        parameters_ = std::make_shared<VardenoSessionParameters>(parameters);
    }
    bool SetRecoveredFilesFolder(const std::wstring& path) override
    {
        Record("SetRecoveredFilesFolder");
        std::lock_guard lock(mutex_);
        recoveredFilesFolder = path;
        return recoveredFilesFolderResult;
    }

    // The names of the calls so far, in order; a setter of a feature adds " on" or " off".
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void ClearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // A copy of the parameters last stored, or null.
    std::shared_ptr<const VardenoSessionParameters> Parameters() const
    {
        std::lock_guard lock(mutex_);
        return parameters_;
    }

    std::atomic<bool> created{true};
    std::atomic<bool> started{false};
    std::atomic<bool> fileProtection{false};
    std::atomic<bool> selfDefense{false};
    std::atomic<bool> networkFileProtection{false};
    std::atomic<bool> fileServerProtection{false};
    std::atomic<bool> flagMarked{false};

    // Results of the operations that can fail; set them before the code under test runs.
    bool createResult = true;
    bool deleteResult = true;
    bool startResult = true;
    bool stopResult = true;
    bool recoveredFilesFolderResult = true;
    // Guarded by the fake's lock once calls may run on other threads.
    VardenoGuid sessionId{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::optional<BasicSessionInformation> basicInformation;
    std::wstring recoveredFilesFolder;

private:
    void Record(std::string call) const
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void Record(const std::string& call, bool on, std::atomic<bool>& flag)
    {
        flag = on;
        Record(call + (on ? " on" : " off"));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    std::shared_ptr<VardenoSessionParameters> parameters_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
