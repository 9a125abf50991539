/*
 * Answers whether a process image belongs to the signature white list by asking two collaborators
 * in turn: the verifier first, then the process collection, which can overrule a trusted
 * signature.
 */
#include "updates/filtering/VerifiedSignedList.h"

#include "updates/filtering/FilteringListVisitor.h"

namespace Morvane::Dravik::Tervalis {

VerifiedSignedList::VerifiedSignedList(Protection::ProcessInfoCollectionInterface& processes,
                                       std::shared_ptr<Protection::SignatureVerifierInterface> verifier)
    : FilteringList(L"Image Signature", FilteringListColour::White, FilteringListKind::Hash, FilteringListScope::Image),
      processes_(processes),
      verifier_(std::move(verifier))
{
}

bool VerifiedSignedList::Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason)
{
    if (!verifier_->IsSignatureTrusted(process, reason)) {
        return false;
    }
    // Reached only with a trusted signature, so this overwrites what the verifier may have put in
    // the reason. A null reason skips the write and leaves the answer the same.
    if (processes_.IsListedImagePath(process.imagePath)) {
        if (reason != nullptr) {
            *reason = Protection::MonitoredReason::ProcessExplicitlyMonitored;
        }
        return false;
    }
    return true;
}

void VerifiedSignedList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

}  // namespace Morvane::Dravik::Tervalis
