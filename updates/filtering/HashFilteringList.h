#pragma once

// A white or black list of image hashes ("Image White Hash", "Image Black Hash"), fed by a hash
// list document: every change sets the driver's trust status of the running processes with that
// image hash. Unlike the user black path list it terminates nothing.
//
//   HashFilteringList black(L"Image Black Hash", FilteringListColour::Black, TrustStatus::BlackListed,
//                           checker, processes, processMonitor);
//   black.AddItem(L"a9993e364706816aba3e25717850c26c9cd0d89d", nullptr);  // either letter case
//   black.GetItems();      // {L"A9993E364706816ABA3E25717850C26C9CD0D89D"}
//
// AddItem, RemoveItem and Find read their text as 40 hexadecimal digits and throw, before
// anything changes, on any other text ("string representation of hash has incorrect length",
// "hex representation out of range"); Update does the same for the Hash texts of a document and
// keeps what it applied before the bad one. A hash is removed before the statuses of its
// processes are computed again, so that they no longer count it. Threads: as FilteringList.h.

#include "updates/filtering/FilteringList.h"

#include "common/crypto/CryptoHash.h"
#include "config/types/FilteringList.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <memory>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis {

class HashFilteringList final : public FilteringList, public UpdatableInterface<Cfg::HashFilteringList> {
public:
    // The checker, the collection and the process monitor outlive the list.
    HashFilteringList(std::wstring name, FilteringListColour colour, Protection::TrustStatus trustStatus,
                      Protection::TrustStatusCheckerInterface& checker, Protection::ProcessInfoCollectionInterface& processes,
                      Protection::ProcessMonitorInterface& processMonitor);

    std::vector<std::wstring> GetItems() override;
    bool AddItem(const std::wstring& hash, const std::optional<Cfg::FilterReason>* reason) override;
    bool RemoveItem(const std::wstring& hash) override;
    void Clear() override;
    std::size_t GetSize() override;
    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) override;
    bool Find(const std::wstring& hash) override;
    void Accept(FilteringListVisitor& visitor) override;

    void Update(std::shared_ptr<Cfg::HashFilteringList> previous, std::shared_ptr<Cfg::HashFilteringList> current) override;

private:
    bool InsertHash(const Common::Sha1Hash& hash);
    bool EraseHash(const Common::Sha1Hash& hash);
    void ClearHashes();
    // Sets each running process whose image hash `listed` accepts to `status`, or to the
    // checker's status without one.
    template <class Listed>
    void SetProcessStatuses(Listed listed, std::optional<Protection::TrustStatus> status);

    std::shared_ptr<const Cfg::HashFilteringList> document_;
    std::unordered_set<Common::Sha1Hash> hashes_;
    Protection::TrustStatusCheckerInterface& checker_;
    Protection::ProcessInfoCollectionInterface& processes_;
    Protection::ProcessMonitorInterface& processMonitor_;
    const Protection::TrustStatus trustStatus_;
};

}  // namespace Morvane::Dravik::Tervalis
