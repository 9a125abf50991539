/*
 * Keeps a set of image hashes and carries its changes over to the running processes. Texts from
 * callers or from a document are parsed first, then go through InsertHash, EraseHash or
 * ClearHashes. These change the set under `contents_`, release it, and only then call
 * SetProcessStatuses. Their callers hold `changes_` across both steps, so statuses are set in the
 * order in which the set changed, while questions take `contents_` alone and do not wait for the
 * status work.
 */
#include "updates/filtering/HashFilteringList.h"

#include "common/logging/Logger.h"
#include "updates/filtering/DocumentDifference.h"
#include "updates/filtering/FilteringListVisitor.h"

#include <sstream>

namespace Morvane::Dravik::Tervalis {

HashFilteringList::HashFilteringList(std::wstring name, FilteringListColour colour, Protection::TrustStatus trustStatus,
                                     Protection::TrustStatusCheckerInterface& checker,
                                     Protection::ProcessInfoCollectionInterface& processes,
                                     Protection::ProcessMonitorInterface& processMonitor)
    : FilteringList(std::move(name), colour, FilteringListKind::Hash, FilteringListScope::Image),
      checker_(checker),
      processes_(processes),
      processMonitor_(processMonitor),
      trustStatus_(trustStatus)
{
}

// Formats the stored hashes again instead of returning the texts they came from; the order is that
// of an unordered set, so callers cannot rely on it.
std::vector<std::wstring> HashFilteringList::GetItems()
{
    std::shared_lock lock(contents_);
    std::vector<std::wstring> items;
    items.reserve(hashes_.size());
    for (const Common::Sha1Hash& hash : hashes_) {
        std::wostringstream text;
        Common::WriteHashHex(text, hash);
        items.push_back(text.str());
    }
    return items;
}

bool HashFilteringList::AddItem(const std::wstring& hash, const std::optional<Cfg::FilterReason>* /*reason*/)
{
    std::lock_guard change(changes_);
    return InsertHash(Common::HashFromHexString(hash));
}

bool HashFilteringList::RemoveItem(const std::wstring& hash)
{
    std::lock_guard change(changes_);
    return EraseHash(Common::HashFromHexString(hash));
}

void HashFilteringList::Clear()
{
    std::lock_guard change(changes_);
    ClearHashes();
}

std::size_t HashFilteringList::GetSize()
{
    std::shared_lock lock(contents_);
    return hashes_.size();
}

bool HashFilteringList::Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* /*reason*/)
{
    // A process without an image hash matches neither a white nor a black list.
    if (!process.imageHash.HasValue()) {
        return false;
    }
    std::shared_lock lock(contents_);
    return hashes_.contains(process.imageHash);
}

bool HashFilteringList::Find(const std::wstring& hash)
{
    // Parsed before locking, so a bad text throws without touching the lock.
    const Common::Sha1Hash value = Common::HashFromHexString(hash);
    std::shared_lock lock(contents_);
    return hashes_.contains(value);
}

void HashFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

void HashFilteringList::Update(std::shared_ptr<Cfg::HashFilteringList> previous,
                               std::shared_ptr<Cfg::HashFilteringList> current)
{
    std::lock_guard change(changes_);
    LOG_INFO << "Updating configuration of '" << NameForLog() << "'";
    {
        std::unique_lock lock(contents_);
        document_ = current;
    }
    // A text that changed only its letter case names the same hash: it stays listed.
    std::optional<std::unordered_set<Common::Sha1Hash>> kept;
    // Compares hashes, not texts: if the old document spells a hash with "ab" and the new one with
    // "AB", both parse to one value, which `kept` holds, so nothing is erased. The set is built at
    // the first erase and reused, so an update that erases nothing skips this parsing. It reads
    // `current`, so it may run only when there is one.
    const auto erase = [&](const std::string& text) {
        Common::Sha1Hash hash = Common::HashFromHexString(text);
        if (!kept) {
            kept.emplace();
            for (const std::string& listed : current->Hash) {
                try {
                    kept->insert(Common::HashFromHexString(listed));
                } catch (const std::exception&) {
                    // Not a hash: it lists nothing.
                }
            }
        }
        if (!kept->contains(hash)) {
            EraseHash(hash);
        }
    };
    ApplyDocumentItems(
        previous ? &previous->Hash : nullptr, current ? &current->Hash : nullptr,
        [](const std::string& text) -> const std::string& { return text; },
        [this](const std::string& text) { InsertHash(Common::HashFromHexString(text)); }, erase, [this] { ClearHashes(); });
}

// Expects `changes_` to be held. A hash already listed returns false and sets no status, so
// repeating an addition does not touch the processes again.
bool HashFilteringList::InsertHash(const Common::Sha1Hash& hash)
{
    {
        std::unique_lock lock(contents_);
        if (!hashes_.insert(hash).second) {
            return false;
        }
    }
    // The list's own status is set directly, without asking the checker.
    SetProcessStatuses([&](const Common::Sha1Hash& image) { return image == hash; }, trustStatus_);
    return true;
}

bool HashFilteringList::EraseHash(const Common::Sha1Hash& hash)
{
    {
        // Released before the statuses are computed: the checker may ask this list through
        // Contains, which locks `contents_` again, and a std::shared_mutex must not be locked
        // twice by one thread.
        std::unique_lock lock(contents_);
        if (hashes_.erase(hash) == 0) {
            return false;
        }
    }
    SetProcessStatuses([&](const Common::Sha1Hash& image) { return image == hash; }, std::nullopt);
    return true;
}

void HashFilteringList::ClearHashes()
{
    // The swap empties the list at once but keeps the old hashes for matching, so a single pass
    // over the processes serves them all, however many were listed.
    std::unordered_set<Common::Sha1Hash> cleared;
    {
        std::unique_lock lock(contents_);
        cleared.swap(hashes_);
    }
    if (!cleared.empty()) {
        SetProcessStatuses([&](const Common::Sha1Hash& image) { return cleared.contains(image); }, std::nullopt);
    }
}

template <class Listed>
void HashFilteringList::SetProcessStatuses(Listed listed, std::optional<Protection::TrustStatus> status)
{
    processes_.ForEachProcess([&](const ProcessInfo& process) {
        // The hash is checked before `listed` is asked, so the predicates see only real values.
        if (!process.running || !process.imageHash.HasValue() || !listed(process.imageHash)) {
            return;
        }
        LOG_INFO << "Existing running process " << process << " is in " << NameForLog();
        processMonitor_.SetProcessTrustStatus(process, status ? *status : checker_.GetTrustStatus(process, true, true));
    });
}

}  // namespace Morvane::Dravik::Tervalis
