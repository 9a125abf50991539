/*
 * Checks that Accept reaches the Visit overload of an event's own class and that Clone, called
 * through the base, gives an independent object of the same class. The first test sends one object
 * of each class to two visitors: a fresh recorder for each event and one counter shared by them
 * all.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/statistics/Event.h"

namespace Morvane::Dravik::Testing {
namespace {

using namespace Morvane::Dravik::Tervalis::Statistics;

// Records which Visit each Accept reached.
class RecordingVisitor : public EventVisitor {
public:
    // A list rather than one name, so that a second Visit call for the same event would show.
    std::vector<std::string> visits;

    void Visit(EventSuspiciousProcess&) override { visits.emplace_back("EventSuspiciousProcess"); }
    void Visit(EventSuspiciousConnection&) override { visits.emplace_back("EventSuspiciousConnection"); }
    void Visit(EventSuspectedCryptominer&) override { visits.emplace_back("EventSuspectedCryptominer"); }
    void Visit(EventSettings&) override { visits.emplace_back("EventSettings"); }
    void Visit(EventSelfDefense&) override { visits.emplace_back("EventSelfDefense"); }
    void Visit(EventRecovery&) override { visits.emplace_back("EventRecovery"); }
    void Visit(EventList&) override { visits.emplace_back("EventList"); }
    void Visit(Event&) override { visits.emplace_back("Event"); }
};

// Overrides a single overload, so the other event classes must fall back on what EventVisitor
// itself does. It adds up affected files, not events.
class RecoveryCounter : public EventVisitor {
public:
    int recoveries = 0;
    void Visit(EventRecovery& recovery) override { recoveries += static_cast<int>(recovery.AffectedFiles.size()); }
};

std::vector<std::unique_ptr<Event>> OneOfEachClass()
{
    std::vector<std::unique_ptr<Event>> events;
    events.push_back(std::make_unique<Event>());
    events.push_back(std::make_unique<EventList>());
    auto recovery = std::make_unique<EventRecovery>();
    // Two files make the expected sum 2: a missed visit would give 0 and a doubled one 4.
    recovery->AffectedFiles.resize(2);
    events.push_back(std::move(recovery));
    events.push_back(std::make_unique<EventSelfDefense>());
    events.push_back(std::make_unique<EventSettings>());
    events.push_back(std::make_unique<EventSuspectedCryptominer>());
    events.push_back(std::make_unique<EventSuspiciousConnection>());
    events.push_back(std::make_unique<EventSuspiciousProcess>());
    return events;
}

TEST(StatisticsEvent, AcceptCallsOnlyTheVisitOfItsOwnClass)
{
    RecoveryCounter counter;
    for (const auto& event : OneOfEachClass()) {
        RecordingVisitor visitor;
        event->Accept(visitor);
        // The recorder's strings must equal what GetTypeName returns, so a renamed class needs
        // both changed.
        EXPECT_EQ(visitor.visits, std::vector<std::string>{event->GetTypeName()});
        event->Accept(counter);
    }
    EXPECT_EQ(counter.recoveries, 2);
}

TEST(StatisticsEvent, CloneKeepsTheClassAndCopiesIndependently)
{
    EventSelfDefense source;
    source.Id = 4;
    source.AffectedPaths = {"C:\\a", "C:\\b"};
    source.Script = "run.ps1";
    const std::unique_ptr<Event> clone = source.Clone();
    // The reference cast throws if the clone has another class, which fails the test.
    auto& copy = dynamic_cast<EventSelfDefense&>(*clone);
    copy.AffectedPaths.emplace_back("C:\\c");
    // The copy now has three paths; the source must still have its two.
    EXPECT_EQ(source.AffectedPaths.size(), 2u);
    EXPECT_EQ(copy.Id, 4u);
    EXPECT_EQ(copy.Script, "run.ps1");

    EventSuspiciousConnection connection;
    connection.IPAddress = "10.0.0.1";
    const auto connectionClone = connection.Clone();
    const auto& connectionCopy = dynamic_cast<const EventSuspiciousConnection&>(*connectionClone);
    // Members never set on the source must stay unset in the clone and not turn into empty values.
    EXPECT_FALSE(connectionCopy.Hostname);
    EXPECT_FALSE(connectionCopy.Accountname);
    EXPECT_EQ(connectionCopy.IPAddress, "10.0.0.1");
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
