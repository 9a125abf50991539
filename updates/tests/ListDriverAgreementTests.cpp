// The driver holds what the stored user lists hold: a change reaches it only once its document
// is kept, and every session start (after a death, a stop, or a driver that started again)
// withdraws what the lists took out and a death or a stop kept from it. A fake driver keeps the
// masks and image statuses it was sent, and a list that can be cut short as a stop cuts it.

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "updates/filtering/OwedWithdrawals.h"
#include "updates/tests/ListWorld.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {
namespace {

using Testing::ListWorld;
using Testing::PathDocument;

// Masks as the driver holds them (letter case ignored), sent whole unless `sendAtMost` cuts the
// next lists short: each then sends that many items and never reports itself sent.
class DriverMasks : public Protection::Testing::RecordingFileMonitor {
public:
    void ExcludeFileChangeList(std::vector<std::wstring> masks) override { Send(masks, true, {}); }
    void UnexcludeFileChangeList(std::vector<std::wstring> masks, std::function<void()> sent) override
    {
        Send(masks, false, std::move(sent));
    }
    std::set<std::wstring> held;
    std::optional<std::size_t> sendAtMost;

private:
    void Send(const std::vector<std::wstring>& masks, bool add, const std::function<void()>& sent)
    {
        const std::size_t count = std::min(masks.size(), sendAtMost.value_or(masks.size()));
        for (std::size_t i = 0; i < count; ++i) {
            if (add) {
                held.insert(masks[i]);
            } else {
                held.erase(masks[i]);
            }
        }
        if (count == masks.size() && sent) {
            sent();
        }
    }
};

// Image statuses as the driver holds them, cut short the same way.
class DriverImages : public Protection::Testing::RecordingProcessMonitor {
public:
    void SetImageFileTrustStatusList(std::vector<std::wstring> paths, Protection::TrustStatus status,
                                     std::function<void()> sent) override
    {
        const std::size_t count = std::min(paths.size(), sendAtMost.value_or(paths.size()));
        for (std::size_t i = 0; i < count; ++i) {
            if (status == Protection::TrustStatus::NotTrusted) {
                held.erase(paths[i]);
            } else {
                held[paths[i]] = status;
            }
        }
        if (count == paths.size() && sent) {
            sent();
        }
    }
    std::map<std::wstring, Protection::TrustStatus> held;
    std::optional<std::size_t> sendAtMost;
};

struct Death {};

// One run of the service: the lists built over the driver's fakes from the stored documents and
// the record of what they owe, kept in a file of the machine root.
struct ServiceRun {
    ServiceRun(ListWorld& world, DriverMasks& masks, DriverImages& images,
        const std::shared_ptr<Cfg::PathFilteringList>& storedExclusions,
        const std::shared_ptr<Cfg::PathFilteringList>& storedWhite)
        : owed(std::make_shared<OwedWithdrawals>(world.root.Path() / "OwedWithdrawals.json")),
          exclusions(L"User Exclusions", world.files, world.statistics, masks),
          white(L"User White Path", FilteringListColour::White, Protection::TrustStatus::WhiteListedIgnoreInjections,
                world.files, world.statistics, *world.trust, world.processes, images, *world.familySuspender)
    {
        exclusions.KeepOwedWithdrawalsIn(owed);
        white.KeepOwedWithdrawalsIn(owed);
        // The documents are read before any session exists; the session's start pushes them.
        exclusions.Update(nullptr, storedExclusions);
        white.Update(nullptr, storedWhite);
    }
    void StartSession()
    {
        exclusions.WithdrawOwed();
        white.WithdrawOwed();
        exclusions.OnSessionStarted();
        white.OnSessionStarted();
    }

    std::shared_ptr<OwedWithdrawals> owed;
    ExclusionFilteringList exclusions;
    UserPathFilteringList white;
};

std::shared_ptr<Cfg::PathFilteringList> DocumentOf(PathFilteringList& list)
{
    auto document = std::make_shared<Cfg::PathFilteringList>();
    std::vector<FilteringListItemWithReason> items = list.GetItemsWithReason();
    std::sort(items.begin(), items.end());
    for (const auto& [path, reason] : items) {
        document->PathInfos.push_back(Cfg::PathInfo{Platform::Text::WideToUtf8(path), reason});
    }
    return document;
}

std::set<std::wstring> MasksOf(const Cfg::PathFilteringList& document)
{
    std::set<std::wstring> masks;
    for (const Cfg::PathInfo& info : document.PathInfos) {
        masks.insert(ExclusionFilteringList::ToExclusionMask(Platform::Text::Utf8ToWide(info.Path)));
    }
    return masks;
}

std::map<std::wstring, Protection::TrustStatus> StatusesOf(const Cfg::PathFilteringList& document)
{
    std::map<std::wstring, Protection::TrustStatus> statuses;
    for (const Cfg::PathInfo& info : document.PathInfos) {
        statuses[Platform::Text::Utf8ToWide(info.Path)] = Protection::TrustStatus::WhiteListedIgnoreInjections;
    }
    return statuses;
}

std::vector<FilteringListItemWithReason> Folders(const std::wstring& prefix, std::size_t count)
{
    std::vector<FilteringListItemWithReason> items;
    for (std::size_t i = 0; i < count; ++i) {
        items.emplace_back(prefix + std::to_wstring(i), Cfg::FilterReason::MANUAL);
    }
    return items;
}

std::vector<std::wstring> Texts(const std::vector<FilteringListItemWithReason>& items)
{
    std::vector<std::wstring> texts;
    for (const auto& item : items) {
        texts.push_back(item.first);
    }
    return texts;
}

// A change of 200 items to both lists (an addition with the Demo folder first, or the removal of
// what the lists held, the Demo folder among it), and the service dies or stops at one moment of
// it; the next run's session start leaves the driver holding exactly what the stored documents
// hold, whether the driver kept the session (a takeover) or started again meanwhile.
TEST(ListDriverAgreement, ADeathOrStopAtAnyMomentOfAChangeLeavesTheDriverAsTheStoredLists)
{
    enum class Moment { BeforeTheSave, AfterTheSaveBeforeTheDriver, WhileTheDriverTakesTheItems, AfterTheDriverTookAll };
    const struct {
        const char* what;
        bool removal;
        Moment moment;
        bool driverStartedAgain;
    } cases[] = {
        {"an addition, death before the save", false, Moment::BeforeTheSave, false},
        {"an addition, death after the save", false, Moment::AfterTheSaveBeforeTheDriver, false},
        {"an addition, death while the driver takes it", false, Moment::WhileTheDriverTakesTheItems, false},
        {"a removal, death before the save", true, Moment::BeforeTheSave, false},
        {"a removal answered, stop before the driver took any", true, Moment::AfterTheSaveBeforeTheDriver, false},
        {"a removal, stop while the driver takes it", true, Moment::WhileTheDriverTakesTheItems, false},
        {"a removal, stop while the driver takes it, driver started again", true,
         Moment::WhileTheDriverTakesTheItems, true},
        {"a removal the driver took whole", true, Moment::AfterTheDriverTookAll, false},
    };
    const auto demo = FilteringListItemWithReason{L"C:\\Users\\Public\\Documents\\Demo", Cfg::FilterReason::MANUAL};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListWorld world;
        DriverMasks masks;
        DriverImages images;
        std::vector<FilteringListItemWithReason> items{demo};
        const std::vector<FilteringListItemWithReason> folders = Folders(L"C:\\Folder", 199);
        items.insert(items.end(), folders.begin(), folders.end());
        auto storedExclusions = PathDocument({{"C:\\Kept0", Cfg::FilterReason::MANUAL}});
        auto storedWhite = PathDocument({});
        {
            ServiceRun first(world, masks, images, storedExclusions, storedWhite);
            first.StartSession();
            if (c.removal) {
                // What the lists hold before the removal, in force in the driver.
                first.exclusions.ChangeItems(items, {}, {});
                first.white.ChangeItems(items, {}, {});
                storedExclusions = DocumentOf(first.exclusions);
                storedWhite = DocumentOf(first.white);
                ASSERT_EQ(masks.held, MasksOf(*storedExclusions));
            }
            if (c.moment == Moment::WhileTheDriverTakesTheItems) {
                masks.sendAtMost = images.sendAtMost = 77;
            } else if (c.moment != Moment::AfterTheDriverTookAll) {
                masks.sendAtMost = images.sendAtMost = 0;
            }
            const auto change = [&](PathFilteringList& list, std::shared_ptr<Cfg::PathFilteringList>& stored) {
                const auto save = [&](const FilteringListChange&) {
                    if (c.moment == Moment::BeforeTheSave) {
                        throw Death{};
                    }
                    stored = DocumentOf(list);
                    return true;
                };
                try {
                    if (c.removal) {
                        list.ChangeItems({}, Texts(items), save);
                    } else {
                        list.ChangeItems(items, {}, save);
                    }
                } catch (const Death&) {
                }
            };
            change(first.exclusions, storedExclusions);
            change(first.white, storedWhite);
        }  // the run ends here, whatever it still owed
        masks.sendAtMost.reset();
        images.sendAtMost.reset();
        if (c.driverStartedAgain) {
            masks.held.clear();
            images.held.clear();
        }
        ServiceRun next(world, masks, images, storedExclusions, storedWhite);
        next.StartSession();
        EXPECT_EQ(masks.held, MasksOf(*storedExclusions));
        EXPECT_EQ(images.held, StatusesOf(*storedWhite));
        // The Demo folder is excluded only where the stored list holds it: added and kept, or a
        // removal that died before its save.
        const bool kept = c.moment != Moment::BeforeTheSave;
        EXPECT_EQ(masks.held.contains(L"C:\\Users\\Public\\Documents\\Demo\\*"), c.removal != kept);
        // What was owed is paid: a further start withdraws nothing.
        EXPECT_TRUE(next.owed->OwedBy(L"User Exclusions").notes.empty());
        EXPECT_TRUE(next.owed->OwedBy(L"User White Path").notes.empty());
    }
}

// A change whose save fails, or throws, sends nothing to the driver and records no statistics
// event; the list holds what it held.
TEST(ListDriverAgreement, AChangeThatIsNotKeptSendsNothing)
{
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the save throws" : "the save fails");
        ListWorld world;
        auto exclusions = world.Exclusions();
        auto white = world.WhitePath();
        auto connections = world.WhiteConnection();
        exclusions->Update(nullptr, PathDocument({{"C:\\Old", Cfg::FilterReason::MANUAL}}));
        white->Update(nullptr, PathDocument({{"C:\\old.exe", Cfg::FilterReason::MANUAL}}));
        connections->ChangeItems({{L"h\\d\\old", std::nullopt}}, {}, {});
        world.fileMonitor.ClearCalls();
        world.processMonitor.ClearCalls();
        world.statistics.ClearCalls();
        const auto save = [&](const FilteringListChange&) -> bool {
            if (throws) {
                throw std::runtime_error("the document holds a NUL");
            }
            return false;
        };
        const std::vector<FilteringListItemWithReason> added{{L"C:\\New", Cfg::FilterReason::MANUAL}};
        const auto change = [&](FilteringListInterface& list, const std::wstring& removed) {
            if (throws) {
                EXPECT_THROW(list.ChangeItems(added, {removed}, save), std::runtime_error);
            } else {
                list.ChangeItems(added, {removed}, save);
            }
        };
        change(*exclusions, L"C:\\Old");
        change(*white, L"C:\\old.exe");
        change(*connections, L"h\\d\\old");
        EXPECT_TRUE(world.fileMonitor.Calls().empty());
        EXPECT_TRUE(world.processMonitor.Calls().empty());
        EXPECT_TRUE(world.statistics.Calls().empty());
        EXPECT_EQ(exclusions->GetItems(), std::vector<std::wstring>{L"C:\\Old"});
        EXPECT_EQ(white->GetItems(), std::vector<std::wstring>{L"C:\\old.exe"});
        EXPECT_EQ(connections->GetItems(), std::vector<std::wstring>{L"h\\d\\old"});
    }
}

// The record of what is owed keeps its notes in its file across runs; a note paid goes; a file
// that does not read is set aside and taken as empty.
TEST(OwedWithdrawals, KeepsItsNotesInItsFileAcrossRuns)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::filesystem::path file = root.Path() / "OwedWithdrawals.json";
    OwedWithdrawals::Note first = 0;
    {
        OwedWithdrawals owed(file);
        first = owed.Owe(L"User Exclusions", {L"C:\\A", L"C:\\B"});
        const auto second = owed.Owe(L"User Exclusions", {L"C:\\B", L"C:\\\u00C9t\u00E9"});
        owed.Owe(L"User White Path", {L"C:\\a.exe"});
        owed.Paid(second);
    }
    OwedWithdrawals again(file);
    EXPECT_EQ(again.OwedBy(L"User Exclusions").items, (std::vector<std::wstring>{L"C:\\A", L"C:\\B"}));
    EXPECT_EQ(again.OwedBy(L"User White Path").items, std::vector<std::wstring>{L"C:\\a.exe"});
    EXPECT_GT(again.Owe(L"User Exclusions", {L"C:\\C"}), first + 2) << "a new note never takes an old number";

    std::ofstream(file, std::ios::trunc) << "{\"version\":1,\"notes\":[{\"note\":";
    Morvane::Testing::ScopedLogCapture log;
    OwedWithdrawals damaged(file);
    EXPECT_TRUE(damaged.OwedBy(L"User Exclusions").notes.empty());
    EXPECT_TRUE(log.ContainsSubstring("is unreadable"));
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".unreadable"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
