#pragma once

// Double dispatch over the alert family (contracts/protocol/alerts/Alerts.h): an alert's Accept calls the
// Visit of its own kind, which answers false unless a visitor overrides it. Kinds without a
// Visit of their own reach their base's: FileAccessedAlert arrives as a SelfDefenseAlert.
//
//   class CountingVisitor : public AlertVisitor {
//       bool Visit(const MBRAccessedAlert&) override { ++mbr; return true; }
//   };
//   alert->Accept(visitor);          // false for every other kind

namespace Morvane::Dravik::Tervalis {

class Alert;
class ProcessAlert;
class ConnectionAlert;
class SelfDefenseAlert;
class MBRAccessedAlert;
class MorvaneArchiveFileAccessedAlert;
class SuspectedCryptominerAlert;
class SuspiciousProcessAlert;
class SuspiciousConnectionAlert;
class InvalidNetworkRecoveryPathAlert;
class UnsupportedBlackListPathAlert;
class FailureToApplyServicePolicyAlert;

class AlertVisitor {
public:
    virtual ~AlertVisitor() = default;

    virtual bool Visit(const FailureToApplyServicePolicyAlert&) { return false; }
    virtual bool Visit(const UnsupportedBlackListPathAlert&) { return false; }
    virtual bool Visit(const InvalidNetworkRecoveryPathAlert&) { return false; }
    virtual bool Visit(const MBRAccessedAlert&) { return false; }
    virtual bool Visit(const MorvaneArchiveFileAccessedAlert&) { return false; }
    virtual bool Visit(const SelfDefenseAlert&) { return false; }
    virtual bool Visit(const SuspectedCryptominerAlert&) { return false; }
    virtual bool Visit(const SuspiciousProcessAlert&) { return false; }
    virtual bool Visit(const SuspiciousConnectionAlert&) { return false; }
    virtual bool Visit(const ProcessAlert&) { return false; }
    virtual bool Visit(const ConnectionAlert&) { return false; }
    virtual bool Visit(const Alert&) { return false; }
};

}  // namespace Morvane::Dravik::Tervalis
