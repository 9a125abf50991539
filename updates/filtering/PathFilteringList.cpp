/*
 * Keeps a set of path masks, each with the reason it was listed, and passes changes of the set to
 * a derived list through SendItem and SendBatch. Changing methods hold `changes_` throughout but
 * take `contents_` only around each access to `paths_`, so the hooks run with the contents free. A
 * single change goes through ListItem or UnlistItem to SendItem; a larger one runs inside Batched,
 * where the same two methods fill the batch behind `batch_` and Send passes it on. Send notes
 * unlisted paths in `owed_` if ChangeItems has not, and the callback given to SendBatch clears the
 * note; WithdrawOwed resends what remains.
 */
#include "updates/filtering/PathFilteringList.h"

#include "common/logging/Logger.h"
#include "contracts/protection/files/ImagePathNamesImage.h"
#include "platform/paths/ListedPath.h"
#include "platform/text/TextConversion.h"
#include "updates/filtering/DocumentDifference.h"
#include "updates/filtering/FilteringListVisitor.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis {

PathFilteringList::PathFilteringList(std::wstring name, FilteringListColour colour, FilteringListScope scope,
                                     std::shared_ptr<FileInfoProviderInterface> files,
                                     Metrics::StatisticsCollectorInterface& statistics)
    : FilteringList(std::move(name), colour, FilteringListKind::PathOrConnection, scope),
      files_(std::move(files)),
      statistics_(statistics)
{
}

std::vector<std::wstring> PathFilteringList::GetItems()
{
    return ListedPaths();
}

std::vector<FilteringListItemWithReason> PathFilteringList::GetItemsWithReason()
{
    std::shared_lock lock(contents_);
    return {paths_.begin(), paths_.end()};
}

// An empty, duplicate or refused path returns false and leaves no statistics event; a new one is
// recorded after ListItem has passed it on.
bool PathFilteringList::AddItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    std::lock_guard change(changes_);
    if (!ListItem(path, reason)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::ADDED, path, reason != nullptr ? *reason : std::nullopt);
    return true;
}

bool PathFilteringList::RemoveItem(const std::wstring& path)
{
    std::lock_guard change(changes_);
    if (!UnlistItem(path)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::REMOVED, path, std::nullopt);
    return true;
}

// Applies the additions, then the removals, and lets `save` decide whether they stay; a change it
// refuses reaches neither the driver nor the statistics. `done` gets one flag per input item in
// input order, so the undo and the event loops can pair the two by index.
FilteringListChange PathFilteringList::ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                                   const std::vector<std::wstring>& removals,
                                                   const FilteringListSave& save)
{
    std::lock_guard change(changes_);
    FilteringListChange done;
    done.added.reserve(additions.size());
    done.removed.reserve(removals.size());
    // The reason each removed path was listed with, to list it again if the change is undone.
    std::vector<std::optional<Cfg::FilterReason>> removedReasons(removals.size());
    const auto undo = [&] {
        // Goes backwards through the change, removals before additions. If A was not listed and is
        // in both arguments, it was added and then removed; the undo lists it again and then
        // unlists it, so A ends unlisted as before. The flags spare items the change did not
        // touch, such as an addition that was listed already.
        for (std::size_t i = removals.size(); i-- > 0;) {
            if (done.removed[i]) {
                ListItem(removals[i], &removedReasons[i]);
            }
        }
        for (std::size_t i = additions.size(); i-- > 0;) {
            if (done.added[i]) {
                UnlistItem(additions[i].first);
            }
        }
    };
    const bool kept = Batched([&](Batch& batch) {
        for (const auto& [path, reason] : additions) {
            done.added.push_back(ListItem(path, &reason));
        }
        for (std::size_t i = 0; i < removals.size(); ++i) {
            {
                // Read before UnlistItem erases the entry and its reason with it. The shared lock
                // ends with this block because UnlistItem takes `contents_` exclusively.
                std::shared_lock lock(contents_);
                if (const auto found = paths_.find(removals[i]); found != paths_.end()) {
                    removedReasons[i] = found->second;
                }
            }
            done.removed.push_back(UnlistItem(removals[i]));
        }
        if (!save) {
            // With no `save` to wait for, the change is kept as it stands and Send notes what was
            // unlisted.
            return true;
        }
        // Noted before the document that no longer holds them is kept: a death after the save
        // leaves the next start knowing what to withdraw.
        if (!batch.unlisted.empty() && !batch.note) {
            batch.note = owed_->Owe(GetName(), batch.unlisted);
        }
        // Not kept: the contents go back and the batch is dropped unsent.
        const auto drop = [&] {
            // The batch is still open, so the undo's own ListItem and UnlistItem calls land in it
            // and not at the driver; resetting the batch below discards them with the rest. The
            // note must be paid before that reset, which forgets its number.
            undo();
            if (batch.note) {
                owed_->Paid(*batch.note);
            }
            batch = Batch{};
        };
        bool saved = false;
        try {
            saved = save(done);
        } catch (...) {
            // Empties the batch before the exception goes on, so the Send that Batched makes on a
            // throw finds nothing to send.
            drop();
            throw;
        }
        if (!saved) {
            drop();
        }
        return saved;
    });
    if (!kept) {
        return done;
    }
    std::size_t changed = 0;
    const auto record = [&](Statistics::ListStatus status, const std::wstring& path,
                            std::optional<Cfg::FilterReason> reason) {
        // Counts every changed item but records only the first EventsPerChange, additions ahead of
        // removals. With a limit of 3, two additions and four removals would give two ADDED events
        // and one REMOVED, and LogEventsLeftOut would get 6.
        if (changed++ < EventsPerChange) {
            RecordStatistics(status, path, reason);
        }
    };
    for (std::size_t i = 0; i < additions.size(); ++i) {
        if (done.added[i]) {
            record(Statistics::ListStatus::ADDED, additions[i].first, additions[i].second);
        }
    }
    for (std::size_t i = 0; i < removals.size(); ++i) {
        if (done.removed[i]) {
            record(Statistics::ListStatus::REMOVED, removals[i], std::nullopt);
        }
    }
    LogEventsLeftOut(changed);
    return done;
}

void PathFilteringList::Clear()
{
    std::lock_guard change(changes_);
    Batched([this](Batch&) {
        ClearItems();
        return true;
    });
}

void PathFilteringList::WithdrawOwed()
{
    std::lock_guard change(changes_);
    OwedWithdrawals::Owed owed = owed_->OwedBy(GetName());
    if (owed.notes.empty()) {
        return;
    }
    std::vector<std::wstring> withdrawn;
    {
        std::shared_lock lock(contents_);
        for (std::wstring& item : owed.items) {
            // An owed path that was listed again since must not be withdrawn. If C:\a and C:\b are
            // owed and C:\b is back in the list, only C:\a is sent.
            if (!paths_.contains(item)) {
                withdrawn.push_back(std::move(item));
            }
        }
    }
    LOG_INFO << "Withdrawing from the driver " << withdrawn.size() << " items that " << NameForLog()
             << " no longer holds and an earlier change left unsent";
    std::shared_ptr<OwedWithdrawals> record = owed_;
    // Owns the record pointer and the notes, because SendBatch may run it on another thread after
    // this method has returned. When every owed path is listed again there is nothing to send, and
    // the notes are paid at once.
    const auto paid = [record, notes = std::move(owed.notes)] { record->Paid(notes); };
    if (withdrawn.empty()) {
        paid();
        return;
    }
    // Bypasses Send, which would note the same items again under a new number.
    SendBatch({}, std::move(withdrawn), paid);
}

std::size_t PathFilteringList::GetSize()
{
    std::shared_lock lock(contents_);
    return paths_.size();
}

bool PathFilteringList::Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* /*reason*/)
{
    // The mask test comes first, so only a process whose path is covered reaches the image check
    // and its log line.
    if (!AnyMaskMatches(process.imagePath)) {
        return false;
    }
    if (!ImagePathNamesImage(process)) {
        LOG_INFO << "Process " << process << " is not taken for the program listed in " << NameForLog()
                 << ": the file at its image path is not its running image";
        return false;
    }
    return true;
}

// Judges the path text alone; there is no running image to compare as in Contains.
bool PathFilteringList::Find(const std::wstring& path)
{
    return AnyMaskMatches(path);
}

void PathFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

void PathFilteringList::Update(std::shared_ptr<Cfg::PathFilteringList> previous,
                               std::shared_ptr<Cfg::PathFilteringList> current)
{
    std::lock_guard change(changes_);
    LOG_INFO << "Updating configuration of '" << NameForLog() << "'";
    {
        std::unique_lock lock(contents_);
        document_ = current;
    }
    Batched([&](Batch&) {
        // Uses ListItem and UnlistItem, not AddItem and RemoveItem, so the items join the batch
        // and raise no statistics events. Their results are dropped: adding a listed path or
        // removing an absent one changes nothing.
        ApplyDocumentItems(
            previous ? &previous->PathInfos : nullptr, current ? &current->PathInfos : nullptr,
            [](const Cfg::PathInfo& item) -> const std::string& { return item.Path; },
            [this](const Cfg::PathInfo& item) { ListItem(Platform::Text::Utf8ToWide(item.Path), &item.Reason); },
            [this](const Cfg::PathInfo& item) { UnlistItem(Platform::Text::Utf8ToWide(item.Path)); },
            [this] { ClearItems(); });
        return true;
    });
}

void PathFilteringList::SendBatch(std::vector<std::wstring> /*listed*/, std::vector<std::wstring> /*unlisted*/,
                                  std::function<void()> withdrawn)
{
    withdrawn();
}

bool PathFilteringList::Batched(const std::function<bool(Batch&)>& change)
{
    // A nested change only fills the outer batch; the outer call sends it, by the result of its
    // own change.
    if (batch_ != nullptr) {
        return change(*batch_);
    }
    Batch batch;
    batch_ = &batch;
    bool kept = false;
    try {
        kept = change(batch);
    } catch (...) {
        // The contents may be partly changed when the exception comes, so the driver is told of
        // that part first. `batch_` points at a local and must be reset on every way out, or a
        // later single change would write to a dead batch.
        batch_ = nullptr;
        Send(batch);
        throw;
    }
    batch_ = nullptr;
    if (kept) {
        Send(batch);
    }
    return kept;
}

void PathFilteringList::Send(Batch& batch)
{
    if (batch.listed.empty() && batch.unlisted.empty()) {
        return;
    }
    // A batch that ChangeItems noted before its save keeps that note. An update, Clear or a change
    // without `save` is noted here, ahead of the send, so a death in between still leaves a
    // record.
    if (!batch.unlisted.empty() && !batch.note) {
        batch.note = owed_->Owe(GetName(), batch.unlisted);
    }
    std::function<void()> withdrawn = [] {};
    if (batch.note) {
        withdrawn = [record = owed_, note = *batch.note] { record->Paid(note); };
    }
    SendBatch(std::move(batch.listed), std::move(batch.unlisted), std::move(withdrawn));
}

bool PathFilteringList::ListItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    // InsertItem is virtual, so a derived list can refuse the path here, and then nothing is
    // batched or sent.
    if (!InsertItem(path, reason)) {
        return false;
    }
    if (batch_ != nullptr) {
        batch_->listed.push_back(path);
    } else {
        SendItem(path, true);
    }
    return true;
}

bool PathFilteringList::UnlistItem(const std::wstring& path)
{
    {
        std::unique_lock lock(contents_);
        // Erases by exact text; a mask that merely covers the path is not touched. The lock ends
        // with this block, before SendItem runs.
        if (paths_.erase(path) == 0) {
            return false;
        }
    }
    if (batch_ != nullptr) {
        batch_->unlisted.push_back(path);
    } else {
        SendItem(path, false);
    }
    return true;
}

// Needs an open batch, the only way the cleared paths reach the driver. Copying and clearing take
// the lock separately; `changes_`, held by the caller, keeps another change from coming in
// between.
void PathFilteringList::ClearItems()
{
    std::vector<std::wstring> paths = ListedPaths();
    // In one order whatever the contents' hash order: the driver is asked the same each run.
    std::sort(paths.begin(), paths.end());
    {
        std::unique_lock lock(contents_);
        paths_.clear();
    }
    if (batch_ != nullptr) {
        batch_->unlisted.insert(batch_->unlisted.end(), paths.begin(), paths.end());
    }
}

bool PathFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    if (path.empty()) {
        return false;
    }
    std::unique_lock lock(contents_);
    // An existing entry stays as it is: listing C:\a again with another reason returns false and
    // keeps the first reason. C:\A would be a separate entry, since keys are compared as written.
    return paths_.emplace(path, reason != nullptr ? *reason : std::nullopt).second;
}

bool PathFilteringList::IsListed(const std::wstring& path) const
{
    std::shared_lock lock(contents_);
    return paths_.contains(path);
}

std::vector<std::wstring> PathFilteringList::ListedPaths() const
{
    std::shared_lock lock(contents_);
    std::vector<std::wstring> paths;
    paths.reserve(paths_.size());
    for (const auto& entry : paths_) {
        paths.push_back(entry.first);
    }
    return paths;
}

void PathFilteringList::RecordStatistics(Statistics::ListStatus status, const std::wstring& path,
                                         std::optional<Cfg::FilterReason> reason)
{
    // Stays empty for pairs of scope and colour that have no statistics type, such as a black
    // exclusion list, and then no event is registered.
    std::optional<Statistics::ListType> type;
    if (GetScope() == FilteringListScope::Image) {
        type = GetColour() == FilteringListColour::White ? Statistics::ListType::WHITE : Statistics::ListType::BLACK;
    } else if (GetScope() == FilteringListScope::Exclusion && GetColour() == FilteringListColour::White) {
        type = Statistics::ListType::EXCLUSIONS;
    }
    if (type) {
        statistics_.RegisterEventList(*type, status, path, reason);
    }
}

bool PathFilteringList::AnyMaskMatches(const std::wstring& path) const
{
    std::shared_lock lock(contents_);
    // Masks cannot be found by a hash lookup, so entries are tried in turn until one covers the
    // path; their order does not affect the answer.
    for (const auto& entry : paths_) {
        if (Platform::Paths::ListedPathCovers(entry.first, path)) {
            return true;
        }
    }
    return false;
}

}  // namespace Morvane::Dravik::Tervalis
