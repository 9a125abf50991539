/*
 * Checks that BoundListEvents cuts a long run of list events down to its first ones and leaves
 * other events alone. Test documents are built from short specs, with ids given in order, so the
 * ids that remain show which events were dropped. Events belong to one change while they concern
 * the same list, follow each other without another event between them, do not go back in time and
 * lie close enough together.
 */
#include "metrics/windows/ListEventsBound.h"

#include "contracts/metrics/StatisticsCollectorInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {
namespace {

namespace S = Tervalis::Statistics;

// The table below uses runs of 150 and expects them to be cut, so its expectations hold only while
// this bound does not exceed 150.
constexpr std::size_t Bound = StatisticsCollectorInterface::ListEventsPerChange;

// One event of a document written as text: "W+5" a white-list addition at 5 ms, "E-7" an
// exclusion removed at 7 ms, "B+x" a black-list addition with a time that is no number, "S9" a
// settings event at 9 ms. Ids count from 0 in the order given.
struct Spec {
    // Settings events ignore the status, which is why the table gives them a blank. A letter other
    // than S, W or B makes an exclusion.
    char kind;
    char status;
    std::string time;
};

S::Statistics Document(const std::vector<Spec>& specs)
{
    S::Statistics document;
    for (const Spec& spec : specs) {
        std::unique_ptr<S::Event> event;
        if (spec.kind == 'S') {
            event = std::make_unique<S::EventSettings>();
        } else {
            auto list = std::make_unique<S::EventList>();
            list->ListType = spec.kind == 'W' ? S::ListType::WHITE : spec.kind == 'B' ? S::ListType::BLACK
                                                                                        : S::ListType::EXCLUSIONS;
            list->Status = spec.status == '+' ? S::ListStatus::ADDED : S::ListStatus::REMOVED;
            // The path uses the counter before it is raised below, so item numbers and event ids
            // agree.
            list->Path = "C:\\item" + std::to_string(document.Id);
            event = std::move(list);
        }
        event->Id = document.Id++;
        event->Time = spec.time;
        document.Event.emplace_back(std::move(event));
    }
    return document;
}

// A burst of `count` list events of one kind from `from` ms on, `step` ms apart.
std::vector<Spec> Burst(char kind, std::size_t count, long long from, long long step = 1, char status = '+')
{
    std::vector<Spec> specs;
    for (std::size_t i = 0; i < count; ++i) {
        // For example, a count of 3 from 1000 with a step of 2 gives the times 1000, 1002 and
        // 1004.
        specs.push_back({kind, status, std::to_string(from + static_cast<long long>(i) * step)});
    }
    return specs;
}

// Joins two runs into one list, so a table row can show where one change ends and the next begins.
// The first list is taken by value and extended.
std::vector<Spec> operator+(std::vector<Spec> a, const std::vector<Spec>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint32_t> Ids(const S::Statistics& document)
{
    std::vector<std::uint32_t> ids;
    for (const auto& event : document.Event) {
        ids.push_back(event->Id);
    }
    return ids;
}

// The ids first, first + 1, ..., first + count - 1.
std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t count)
{
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = first; id < first + count; ++id) {
        ids.push_back(id);
    }
    return ids;
}

std::vector<std::uint32_t> operator+(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ListEventsBound, EachChangeKeepsTheEventsOfItsFirstItems)
{
    const long long gap = ListChangeGap.count();
    // In the row with a gap just over the bound, the first run ends at 1149 and the second starts
    // at 1149 + gap + 1, so both keep their first events. Additions and removals of one list count
    // as one change. In the row with a settings event, that event has id 150, so the range of 1 +
    // Bound ids from 150 covers it and the start of the next run. The event with time "x" stands
    // alone and is kept.
    const struct {
        const char* name;
        std::vector<Spec> events;
        std::vector<std::uint32_t> kept;
    } cases[] = {
        {"one change of an earlier version, additions and removals", Burst('E', 250, 1000) + Burst('E', 50, 1250, 1, '-'),
         Range(0, Bound)},
        {"a change at the bound", Burst('W', Bound, 1000), Range(0, Bound)},
        {"events more than the gap apart are separate changes", Burst('W', Bound + 5, 1000, gap + 1),
         Range(0, Bound + 5)},
        {"a gap just over the bound splits the run", Burst('W', 150, 1000) + Burst('W', 150, 1149 + gap + 1),
         Range(0, Bound) + Range(150, Bound)},
        {"another list is another change", Burst('W', 150, 1000) + Burst('B', 150, 1150),
         Range(0, Bound) + Range(150, Bound)},
        {"another event ends the change and stays",
         Burst('E', 150, 1000) + std::vector<Spec>{{'S', ' ', "1150"}} + Burst('E', 150, 1151),
         Range(0, Bound) + Range(150, 1 + Bound)},
        {"a time that is no number ends the run", Burst('W', 150, 1000) + std::vector<Spec>{{'W', '+', "x"}},
         Range(0, Bound) + std::vector<std::uint32_t>{150}},
        {"an earlier time ends the run", Burst('W', 150, 1000) + Burst('W', 150, 500), Range(0, Bound) + Range(150, Bound)},
        {"no list events", {{'S', ' ', "1"}, {'S', ' ', "2"}}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S::Statistics document = Document(c.events);
        // Saved before the cut, because dropping events must not lower the counter; a later event
        // would otherwise get an id that is already in use.
        const std::uint32_t counter = document.Id;
        EXPECT_EQ(BoundListEvents(document), c.events.size() - c.kept.size());
        EXPECT_EQ(Ids(document), c.kept);
        EXPECT_EQ(document.Id, counter) << "new events go on from the counter";
        const S::Statistics bound = document;
        // A second pass must find nothing to drop, so cutting one change may not make its
        // neighbours look like a single run.
        EXPECT_EQ(BoundListEvents(document), 0u) << "a bound document stays as it is";
        EXPECT_EQ(document, bound);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
