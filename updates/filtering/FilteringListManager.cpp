#include "updates/filtering/FilteringListManager.h"

namespace Morvane::Dravik::Tervalis {
namespace {

// The colour of the first list of the scope for which `matches` holds, as a verdict.
template <class Lists, class Matches>
FilteringListVerdict FirstMatch(const Lists& lists, FilteringListScope scope, Matches matches)
{
    for (const auto& list : lists) {
        if (list->GetScope() == scope && matches(*list)) {
            return VerdictOfColour(list->GetColour());
        }
    }
    return FilteringListVerdict::NotListed;
}

}  // namespace

void FilteringListManager::AddList(std::unique_ptr<FilteringListInterface> list)
{
    sessionLists_.push_back(list.get());
    lists_.push_back(std::move(list));
}

void FilteringListManager::FollowSession(FilteringListInterface& list)
{
    sessionLists_.push_back(&list);
}

void FilteringListManager::OnSessionStarted()
{
    // Every withdrawal before any push: an image one list owes may be another's to set, and the
    // driver takes the lists in the order they are sent.
    for (FilteringListInterface* list : sessionLists_) {
        list->WithdrawOwed();
    }
    for (FilteringListInterface* list : sessionLists_) {
        list->OnSessionStarted();
    }
}

FilteringListVerdict FilteringListManager::GetConnectionVerdict(const ConnectionInfo& connection)
{
    return FirstMatch(lists_, FilteringListScope::Connection,
                      [&](FilteringListInterface& list) { return list.ContainsConnection(connection); });
}

FilteringListVerdict FilteringListManager::GetExclusionVerdict(const std::wstring& path)
{
    return FirstMatch(lists_, FilteringListScope::Exclusion, [&](FilteringListInterface& list) { return list.Find(path); });
}

FilteringListVerdict FilteringListManager::GetImageVerdict(const ProcessInfo& process,
                                                           boost::optional<Protection::MonitoredReason>* reason)
{
    return FirstMatch(lists_, FilteringListScope::Image,
                      [&](FilteringListInterface& list) { return list.Contains(process, reason); });
}

bool FilteringListManager::IsTrustedPath(const ProcessInfo& process)
{
    for (const auto& list : lists_) {
        if (list->GetScope() != FilteringListScope::Connection && list->GetKind() == FilteringListKind::PathOrConnection &&
            list->GetColour() == FilteringListColour::White && list->Contains(process, nullptr)) {
            return true;
        }
    }
    return false;
}

}  // namespace Morvane::Dravik::Tervalis
