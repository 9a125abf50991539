#pragma once

// "Image Signature": the white list of images whose signature the signature verifier trusts,
// unless the self-defense settings name the image path as explicitly monitored. It has no
// document and no items.
//
//   VerifiedSignedList signatures(processes, verifier);
//   boost::optional<MonitoredReason> reason;
//   signatures.Contains(process, &reason);   // false with ProcessExplicitlyMonitored for a listed path
//
// Contains writes the reason also when it answers false (the verifier's, or
// ProcessExplicitlyMonitored); Find and ContainsConnection throw "shouldn't be called". Any
// thread; the list takes no lock of its own.

#include "updates/filtering/FilteringList.h"

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"

#include <memory>

namespace Morvane::Dravik::Tervalis {

class VerifiedSignedList final : public FilteringList {
public:
    // The collection outlives the list.
    VerifiedSignedList(Protection::ProcessInfoCollectionInterface& processes,
                       std::shared_ptr<Protection::SignatureVerifierInterface> verifier);

    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) override;
    void Accept(FilteringListVisitor& visitor) override;

private:
    Protection::ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<Protection::SignatureVerifierInterface> verifier_;
};

}  // namespace Morvane::Dravik::Tervalis
