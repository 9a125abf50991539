#pragma once

// Test double of UserAlerterInterface: records every call and keeps the alert each raising
// operation describes, built as the user alerter builds it but without asking a process
// collection (the flags come from the public members). Ids come from a counter of its own that
// starts at 1; the sink is not called.
//
//   Testing::RecordingUserAlerter alerter;
//   alerter.critical = true;                         // process alerts: critical, not black-listable
//   ... the code under test ...
//   EXPECT_EQ(alerter.Calls(), (std::vector<std::string>{"RaiseSuspiciousProcessAlert 7"}));
//   auto alerts = alerter.Alerts();                  // copies, in order
//   auto* alert = dynamic_cast<SuspiciousProcessAlert*>(alerts[0].get());
//
// Calls read "<operation>" followed by the internal process id, the connection id or the UTF-8
// path it names, or nothing ("Reset", "RaiseFailureToApplyServicePolicyAlert"). Set the members
// before the code under test runs; any thread may call.

#include "contracts/protocol/alerts/UserAlerterInterface.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingUserAlerter : public UserAlerterInterface {
public:
    void Reset() override { Keep("Reset", nullptr); }
    std::uint64_t RaiseSuspiciousConnectionAlert(const ConnectionInfo& connection, std::uint64_t detectionCount,
                                                 std::wstring hostName, std::wstring accountName,
                                                 std::vector<std::wstring> affectedFiles,
                                                 Detection::HeuristicResult suspectedReason) override
    {
        auto alert = std::make_unique<SuspiciousConnectionAlert>(nextId_.fetch_add(1));
        alert->connectionInfo = connection;
        alert->detectionCount = detectionCount;
        alert->hostName = std::move(hostName);
        alert->accountName = std::move(accountName);
        alert->affectedFiles = std::move(affectedFiles);
        alert->suspectedReason = suspectedReason;
        const auto id = alert->Id();
        Keep("RaiseSuspiciousConnectionAlert " + std::to_string(connection.connectionId), std::move(alert));
        return id;
    }
    std::uint64_t RaiseSuspiciousProcessAlert(const ProcessInfo& process, const FileInfo& image,
                                              boost::optional<PngIcon> icon, SuspiciousProcessAlertData data) override
    {
        auto alert = std::make_unique<SuspiciousProcessAlert>(nextId_.fetch_add(1));
        Fill(*alert, process, image, std::move(icon));
        TakeAlertData(*alert, std::move(data));
        const auto id = alert->Id();
        Keep("RaiseSuspiciousProcessAlert " + Id(process), std::move(alert));
        return id;
    }
    std::uint64_t RaiseSuspectedCryptominerAlert(const ProcessInfo& process, const FileInfo& image,
                                                 boost::optional<PngIcon> icon,
                                                 SuspectedCryptominerAlertData data) override
    {
        auto alert = std::make_unique<SuspectedCryptominerAlert>(nextId_.fetch_add(1));
        Fill(*alert, process, image, std::move(icon));
        TakeAlertData(*alert, std::move(data));
        const auto id = alert->Id();
        Keep("RaiseSuspectedCryptominerAlert " + Id(process), std::move(alert));
        return id;
    }
    void RaiseMorvaneArchiveFileAccessedAlert(const FileInfo& image, boost::optional<PngIcon> icon,
                                              const ProcessInfo& process, const std::wstring& path,
                                              std::optional<std::uint64_t> threatId) override
    {
        auto alert = std::make_unique<MorvaneArchiveFileAccessedAlert>(nextId_.fetch_add(1));
        Fill(*alert, process, image, std::move(icon));
        alert->filePath = path;
        alert->threatId = threatId;
        Keep("RaiseMorvaneArchiveFileAccessedAlert " + Id(process), std::move(alert));
    }
    void RaiseMBRAccessedAlert(const std::wstring& path, const ProcessInfo& process, bool scsi, bool injectedCode,
                               const FileInfo& image, boost::optional<PngIcon> icon) override
    {
        auto alert = std::make_unique<MBRAccessedAlert>(nextId_.fetch_add(1));
        Fill(*alert, process, image, std::move(icon));
        alert->filePath = path;
        alert->scsi = scsi;
        alert->injectedCode = injectedCode;
        Keep("RaiseMBRAccessedAlert " + Id(process), std::move(alert));
    }
    void RaiseInvalidNetworkRecoveryPathAlert(const std::string& path) override
    {
        auto alert = std::make_unique<InvalidNetworkRecoveryPathAlert>(nextId_.fetch_add(1));
        alert->path = path;
        Keep("RaiseInvalidNetworkRecoveryPathAlert " + path, std::move(alert));
    }
    void RaiseUnsupportedBlackListPathAlert(const std::string& path) override
    {
        auto alert = std::make_unique<UnsupportedBlackListPathAlert>(nextId_.fetch_add(1));
        alert->path = path;
        Keep("RaiseUnsupportedBlackListPathAlert " + path, std::move(alert));
    }
    void RaiseFailureToApplyServicePolicyAlert() override
    {
        Keep("RaiseFailureToApplyServicePolicyAlert",
             std::make_unique<FailureToApplyServicePolicyAlert>(nextId_.fetch_add(1)));
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Copies of the alerts raised so far, in order.
    std::vector<std::unique_ptr<Alert>> Alerts() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::unique_ptr<Alert>> copies;
        for (const auto& alert : alerts_) {
            copies.push_back(alert->Clone());
        }
        return copies;
    }

    // The flags of every process alert; can be black-listed is always !critical.
    bool critical = false;
    bool interpreter = false;

private:
    static std::string Id(const ProcessInfo& process) { return std::to_string(process.internalId.Value()); }
    void Fill(ProcessAlert& alert, const ProcessInfo& process, const FileInfo& image, boost::optional<PngIcon> icon) const
    {
        alert.processInfo = process;
        alert.imageInfo = image;
        alert.icon = std::move(icon);
        alert.critical = critical;
        alert.interpreter = interpreter;
        alert.canBeBlackListed = !critical;
    }
    void Keep(std::string call, std::unique_ptr<Alert> alert)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        if (alert) {
            alerts_.push_back(std::move(alert));
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::unique_ptr<Alert>> alerts_;
    std::atomic<std::uint64_t> nextId_{1};
};

}  // namespace Morvane::Dravik::Tervalis::Testing
