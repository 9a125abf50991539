#pragma once

// What the service tells the user interface, through the alert receiver, that it blocked,
// suspended or detected, or failed to do. The user alerter builds one object per alert with a
// fresh id (NextAlertId) and hands it to its sink; the alert client writes it as JSON through an
// AlertVisitor.
//
//   auto alert = std::make_unique<MBRAccessedAlert>(NextAlertId());   // 1 for the first in the run
//   alert->filePath = L"\\Device\\Harddisk0\\DR0";
//   auto copy = alert->Clone();                                        // keeps the id
//   alert->Accept(visitor);                                            // visitor.Visit(const MBRAccessedAlert&)
//
// Alerts are plain values once built: fields are public and nothing is shared between copies.
// Alert, ProcessAlert, ConnectionAlert, SelfDefenseAlert and UnsupportedPathAlert are abstract.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/FileInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/detection/HeuristicResult.h"
#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/protocol/alerts/AlertData.h"
#include "contracts/protocol/alerts/AlertVisitor.h"
#include "contracts/restoration/icons/PngIcon.h"

#include <boost/optional/optional.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

// The next alert id of this process: 1 for the first, never repeated within a run; any thread.
inline std::uint64_t NextAlertId() noexcept
{
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

class Alert {
public:
    explicit Alert(std::uint64_t id) : id_(id) {}
    virtual ~Alert() = default;

    virtual bool Accept(AlertVisitor& visitor) const { return visitor.Visit(*this); }
    virtual std::unique_ptr<Alert> Clone() const = 0;

    std::uint64_t Id() const noexcept { return id_; }

protected:
    Alert(const Alert&) = default;
    Alert& operator=(const Alert&) = delete;

private:
    std::uint64_t id_;
};

class ProcessAlert : public Alert {
public:
    using Alert::Alert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }

    ProcessInfo processInfo;
    FileInfo imageInfo;                  // of the process's image file
    boost::optional<PngIcon> icon;       // of the image
    bool canBeBlackListed = false;       // the user's lists may name the image: always !critical
    bool critical = false;
    bool interpreter = false;            // the image is a script interpreter
};

class ConnectionAlert : public Alert {
public:
    using Alert::Alert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }

    ConnectionInfo connectionInfo;
};

class SelfDefenseAlert : public ProcessAlert {
public:
    using ProcessAlert::ProcessAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
};

// The process accessed a protected file; visited as a SelfDefenseAlert.
class FileAccessedAlert : public SelfDefenseAlert {
public:
    using SelfDefenseAlert::SelfDefenseAlert;
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<FileAccessedAlert>(*this); }

    std::wstring filePath;
};

// The process accessed a backup archive file.
class MorvaneArchiveFileAccessedAlert : public FileAccessedAlert {
public:
    using FileAccessedAlert::FileAccessedAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<MorvaneArchiveFileAccessedAlert>(*this); }

    std::optional<std::uint64_t> threatId;   // when the threat waits for the user's action
};

// The process wrote to a disk or volume directly; filePath is the device written to.
class MBRAccessedAlert : public FileAccessedAlert {
public:
    using FileAccessedAlert::FileAccessedAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<MBRAccessedAlert>(*this); }

    bool injectedCode = false;   // the driver marked the write as coming from injected code
    bool scsi = false;           // the write came as a SCSI command
};

class SuspectedCryptominerAlert : public ProcessAlert {
public:
    using ProcessAlert::ProcessAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<SuspectedCryptominerAlert>(*this); }

    std::optional<std::uint64_t> threatId;
    bool suspended = false;
    bool block = false;
    std::wstring ruleName;       // the cryptominer rule that matched
};

class SuspiciousProcessAlert : public ProcessAlert {
public:
    using ProcessAlert::ProcessAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<SuspiciousProcessAlert>(*this); }

    std::optional<std::uint64_t> threatId;
    bool injection = false;
    bool suspended = false;
    bool recover = false;        // the service restores the files on its own
    bool block = false;          // the service terminates the process on its own
    std::uint64_t detectionCount = 0;   // acts on processes of this image path, this one included
    Detection::HeuristicResult suspectedReason;
    boost::optional<Protection::MonitoredReason> monitoredReason;
    std::vector<std::wstring> affectedFiles;
};

class SuspiciousConnectionAlert : public ConnectionAlert {
public:
    using ConnectionAlert::ConnectionAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<SuspiciousConnectionAlert>(*this); }

    std::uint64_t detectionCount = 0;   // acts on this connection, this one included
    std::wstring hostName;
    std::wstring accountName;
    std::vector<std::wstring> affectedFiles;
    Detection::HeuristicResult suspectedReason;
};

// A path the settings or a request named that the service cannot use; UTF-8.
class UnsupportedPathAlert : public Alert {
public:
    using Alert::Alert;

    std::string path;
};

class InvalidNetworkRecoveryPathAlert : public UnsupportedPathAlert {
public:
    using UnsupportedPathAlert::UnsupportedPathAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<InvalidNetworkRecoveryPathAlert>(*this); }
};

class UnsupportedBlackListPathAlert : public UnsupportedPathAlert {
public:
    using UnsupportedPathAlert::UnsupportedPathAlert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<UnsupportedBlackListPathAlert>(*this); }
};

class FailureToApplyServicePolicyAlert : public Alert {
public:
    using Alert::Alert;
    bool Accept(AlertVisitor& visitor) const override { return visitor.Visit(*this); }
    std::unique_ptr<Alert> Clone() const override { return std::make_unique<FailureToApplyServicePolicyAlert>(*this); }
};

// The fields that a raiser's data record gives its alert.
inline void TakeAlertData(SuspiciousProcessAlert& alert, SuspiciousProcessAlertData&& data)
{
    alert.threatId = data.threatId;
    alert.injection = data.injection;
    alert.suspended = data.suspended;
    alert.recover = data.recover;
    alert.block = data.block;
    alert.detectionCount = data.detectionCount;
    alert.suspectedReason = data.suspectedReason;
    alert.monitoredReason = data.monitoredReason;
    alert.affectedFiles = std::move(data.affectedFiles);
}

inline void TakeAlertData(SuspectedCryptominerAlert& alert, SuspectedCryptominerAlertData&& data)
{
    alert.threatId = data.threatId;
    alert.suspended = data.suspended;
    alert.block = data.block;
    alert.ruleName = std::move(data.ruleName);
}

}  // namespace Morvane::Dravik::Tervalis
