/*
 * Checks the history answer end to end: events are put into the fixture's statistics, a history
 * query is answered through Respond, and the resulting JSON is compared. The tests cover the page
 * chosen from limit, offset, before and after, the conversion of stored local milliseconds to UTC
 * text, and the object written for each kind of event. Times depend on the process's TZ variable,
 * so tests that compare them hold a ScopedTimeZone while the answer is made. Ids are given out as
 * positions from 0, the oldest, and pages list the newest first.
 */
#include "ServerFixture.h"

#include "protocol/server/HistoryEventVisitor.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http::Testing;
namespace P = Morvane::Dravik::Tervalis::Protocol;
namespace S = Morvane::Dravik::Tervalis::Statistics;

// Sets the TZ variable for the test's lifetime and restores the one before.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read the changed variable.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An empty optional means that TZ was not set at all, which differs from being set to an
        // empty text, so it is removed instead of being set.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr const char* Utc = "UTC0";
// POSIX zone texts count westwards, so -1 means one hour east of Greenwich: local time is UTC plus
// one hour.
constexpr const char* OneHourEast = "EAS-1";

class History : public ServerFixture {
public:
    History() { statistics->boundedWalks = true; }

    // Appends an event and returns it for the test to fill in. The reference is taken before the
    // pointer is moved into the list and points at the event itself, so it stays good until the
    // events are cleared. Ids should be handed out as 0, 1, 2 and so on, matching the positions.
    template <class E>
    E& AddEvent(std::uint32_t id, std::string time = "0")
    {
        auto event = std::make_unique<E>();
        event->Id = id;
        event->Time = std::move(time);
        E& added = *event;
        statistics->events.emplace_back(std::move(event));
        return added;
    }

    // The ids on the page, in order.
    static std::vector<std::uint32_t> Ids(const Answer& answer)
    {
        std::vector<std::uint32_t> ids;
        for (const Json::Value& event : answer.json["data"]) {
            ids.push_back(event["id"].asUInt());
        }
        return ids;
    }

    // The ids from `from` down to `to`.
    static std::vector<std::uint32_t> Down(std::uint32_t from, std::uint32_t to)
    {
        std::vector<std::uint32_t> ids;
        // The test compares the old value and then decrements, so both ends are included and `to`
        // may be 0. Down(4, 3) starts at 5: 5 > 3 pushes 4, 4 > 3 pushes 3, and 3 > 3 ends the
        // loop.
        for (std::uint32_t id = from + 1; id-- > to;) {
            ids.push_back(id);
        }
        return ids;
    }
};

// One query and the page it should give. The four numbers stand in the order GetHistoryResponse
// takes them, and an empty one means that the query did not carry that parameter.
struct PageCase {
    std::string label;
    std::optional<std::int64_t> limit, offset, before, after;
    std::vector<std::uint32_t> ids;
    std::string pagination;
};

TEST_F(History, PagesOfTwentyFiveEventsWhoseIdsAreTheirPositions)
{
    for (std::uint32_t id = 0; id < 25; ++id) {
        AddEvent<S::EventSettings>(id);
    }
    const std::optional<std::int64_t> none;
    // Both cursors include the id they name. "before" 14 with limit 10 gives 14 down to 5, and the
    // answer offers before 4 and after 15. "after" 3 with limit 2 counts upwards, taking 3 and 4,
    // but lists them newest first. An offset counts from the newest: 5 skips 24 to 20 and starts
    // at 19. A cursor is left out when nothing lies in that direction or the page is empty. A
    // negative limit is read as unsigned 64-bit, so -5 becomes 2^64 - 5 and acts as no limit.
    const std::vector<PageCase> cases{
        {"default query", 10, 0, none, none, Down(24, 15), R"({"before": 14, "limit": 10, "offset": 0, "total": 25})"},
        {"older page", 10, none, 14, none, Down(14, 5), R"({"before": 4, "after": 15, "limit": 10, "total": 25})"},
        {"oldest page", 10, none, 4, none, Down(4, 0), R"({"after": 5, "limit": 10, "total": 25})"},
        {"newer page", 10, none, none, 15, Down(24, 15), R"({"before": 14, "limit": 10, "total": 25})"},
        {"after in the middle", 2, none, none, 3, Down(4, 3), R"({"before": 2, "after": 5, "limit": 2, "total": 25})"},
        {"offset in the middle", 3, 5, none, none, Down(19, 17),
         R"({"before": 16, "after": 20, "limit": 3, "offset": 5, "total": 25})"},
        {"before the newest", 10, none, 24, none, Down(24, 15), R"({"before": 14, "limit": 10, "total": 25})"},
        {"before 25", 10, none, 25, none, {}, R"({"limit": 10, "total": 25})"},
        {"before far past the end", 10, none, 1000, none, {}, R"({"limit": 10, "total": 25})"},
        {"before -1", 10, none, -1, none, {}, R"({"limit": 10, "total": 25})"},
        {"before the largest number", 10, none, std::numeric_limits<std::int64_t>::max(), none, {},
         R"({"limit": 10, "total": 25})"},
        {"offset 25", 10, 25, none, none, {}, R"({"limit": 10, "offset": 25, "total": 25})"},
        {"after 25", 10, none, none, 25, {}, R"({"limit": 10, "total": 25})"},
        {"after -1", 10, none, none, -1, {}, R"({"limit": 10, "total": 25})"},
        {"limit -5", -5, 0, none, none, Down(24, 0), R"({"limit": 18446744073709551611, "offset": 0, "total": 25})"},
        {"limit -5 before 20", -5, none, 20, none, Down(20, 0), R"({"after": 21, "limit": 18446744073709551611,
                                                                    "total": 25})"},
        {"limit -5 after 20", -5, none, none, 20, Down(24, 20), R"({"before": 19, "limit": 18446744073709551611,
                                                                   "total": 25})"},
        {"limit 0", 0, 0, none, none, {}, R"({"limit": 0, "offset": 0, "total": 25})"},
    };
    for (const PageCase& c : cases) {
        const Answer answer = Respond(P::GetHistoryResponse{c.limit, c.offset, c.before, c.after});
        EXPECT_EQ(answer.status, 200) << c.label;
        EXPECT_EQ(Ids(answer), c.ids) << c.label;
        // Compares parsed JSON, so the order of the keys does not matter, but an extra or absent
        // key fails the case.
        EXPECT_EQ(answer.json["pagination"], ParseJson(c.pagination)) << c.label << ": " << answer.body;
        // Ids gives an empty list for a missing "data" too, so this is what tells an empty page
        // from one without the array.
        EXPECT_TRUE(answer.json["data"].isArray()) << c.label;
    }
}

TEST_F(History, NoEventsGiveAnEmptyDataArray)
{
    // With no events the array is still present and empty, the total is 0 and neither cursor is
    // offered.
    const Answer answer = Respond(P::GetHistoryResponse{10, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(answer.json, ParseJson(R"({"data": [], "pagination": {"limit": 10, "offset": 0, "total": 0}})"));
}

TEST_F(History, AnEventWhoseTimeIsNoNumberIsWrittenWithoutTimeAndThePageIsSent)
{
    ScopedTimeZone zone(Utc);
    Morvane::Testing::ScopedLogCapture log;
    AddEvent<S::EventSettings>(0, "1500");
    AddEvent<S::EventSettings>(1, "abc");
    // Twenty digits, more than a signed 64-bit number can hold.
    AddEvent<S::EventSettings>(2, "99999999999999999999");
    AddEvent<S::EventSettings>(3, "253402300800000");  // the year 10000
    // Leading blanks and trailing text are ignored, so this counts as -1000, one second before
    // 1970.
    AddEvent<S::EventSettings>(4, " -1000ms");
    const Answer answer = Respond(P::GetHistoryResponse{10, 0, std::nullopt, std::nullopt});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.json["data"].size(), 5u);
    // The page is newest first, so index 0 is event 4 and index 4 is event 0.
    EXPECT_EQ(answer.json["data"][0]["time"], "1969-12-31T23:59:59+00:00");
    EXPECT_FALSE(answer.json["data"][1].isMember("time"));
    EXPECT_FALSE(answer.json["data"][2].isMember("time"));
    EXPECT_FALSE(answer.json["data"][3].isMember("time"));
    EXPECT_EQ(answer.json["data"][4]["time"], "1970-01-01T00:00:01.500000+00:00");
    // Only the time is dropped. The rest of the event is written as usual.
    EXPECT_EQ(answer.json["data"][3]["type"], "settings");
    int warnings = 0;
    for (const auto& message : log.Messages()) {
        // Adds 1 for each message that contains the text. The whole page must give a single
        // warning that names the three ids in page order, not one warning per event.
        warnings += message.find("written without time") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.ContainsSubstring("written without time since their stored time is not a usable number: 3, 2, 1"));
}

TEST(HistoryTime, MillisecondsOfLocalTimeBecomeUtc)
{
    // One adjustor serves all rows although the zone changes between them. The two "0" rows expect
    // different times, so it has to follow the current zone and not one remembered from its
    // construction.
    const Morvane::Dravik::Common::PosixTimeAdjustor adjustor;
    // The stored number is local time: midnight one hour east is 23:00 UTC on the day before. A
    // fraction is written with six digits and only when it is not zero. A leading number is
    // enough, so "  42 and more" counts as 42. The last two rows fail for different reasons: the
    // first is one above the largest signed 64-bit number, the second fits but lies some 292,000
    // years ahead.
    const struct {
        const char* zone;
        const char* milliseconds;
        std::optional<std::string> time;
    } cases[] = {
        {Utc, "0", "1970-01-01T00:00:00+00:00"},
        {OneHourEast, "0", "1969-12-31T23:00:00+00:00"},
        {Utc, "1500", "1970-01-01T00:00:01.500000+00:00"},
        {Utc, "1700000000123", "2023-11-14T22:13:20.123000+00:00"},
        {Utc, "  42 and more", "1970-01-01T00:00:00.042000+00:00"},
        {Utc, "-1", "1969-12-31T23:59:59.999000+00:00"},
        {Utc, "abc", std::nullopt},
        {Utc, "", std::nullopt},
        {Utc, "9223372036854775808", std::nullopt},
        {Utc, "9223372036854775", std::nullopt},
    };
    for (const auto& c : cases) {
        // Lives for one pass only, so the earlier zone is back before the next row sets its own.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Http::HistoryTime(c.milliseconds, adjustor), c.time) << c.zone << " " << c.milliseconds;
    }
}

// A text without a dot becomes an empty text, not an error. The dot alone is enough, so "." is
// returned as it is.
TEST(ScriptText, OnlyATextWithADotIsShown)
{
    EXPECT_EQ(Http::ScriptText("run.ps1"), "run.ps1");
    EXPECT_EQ(Http::ScriptText("cmd"), "");
    EXPECT_EQ(Http::ScriptText("."), ".");
    EXPECT_EQ(Http::ScriptText(""), "");
}

// The add function gets the fixture as an argument, so the lambdas need no capture and can still
// call AddEvent.
struct KindCase {
    std::string label;
    std::function<void(History&)> add;
    std::string object;  // without "id" and "time"
};

TEST_F(History, EachKindOfEventBecomesItsObject)
{
    ScopedTimeZone zone(Utc);
    // An empty optional field mostly drops its key: script, hostName, accountname, affectedPaths,
    // affectedFiles and reason are absent when nothing was stored. The sid is the exception and is
    // written empty. Enumeration values outside the tables become empty texts.
    const std::vector<KindCase> cases{
        {"settings", [](History& h) {
             auto& e = h.AddEvent<S::EventSettings>(0);
             e.Name = S::SettingsName::SELF_DEFENSE;
             e.Status = S::SettingsStatus::ENABLED;
         },
         R"({"name": "selfDefense", "status": "enabled", "type": "settings"})"},
        {"settings out of the tables", [](History& h) {
             auto& e = h.AddEvent<S::EventSettings>(0);
             e.Name = S::SettingsName(7);
             e.Status = S::SettingsStatus::DISABLED;
         },
         R"({"name": "", "status": "disabled", "type": "settings"})"},
        {"suspicious process with a script", [](History& h) {
             auto& e = h.AddEvent<S::EventSuspiciousProcess>(0);
             e.Path = "C:\\Windows\\powershell.exe";
             e.Script = "C:\\x\\run.ps1";
             e.IsInterpreter = true;
             e.Result = S::EventResult::BLOCKED;
         },
         R"({"type": "suspiciousProcess", "path": "C:\\Windows\\powershell.exe", "script": "C:\\x\\run.ps1",
             "isInterpreter": true, "result": "blocked"})"},
        {"suspected cryptominer with a script without a dot", [](History& h) {
             auto& e = h.AddEvent<S::EventSuspectedCryptominer>(0);
             e.Path = "C:\\m.exe";
             // Stored but without a dot, so the key is written with an empty text. With no script
             // stored, as in the next case, the key is absent.
             e.Script = "cmd";
             e.Result = S::EventResult::TRUSTED;
         },
         R"({"type": "suspectedCryptominer", "path": "C:\\m.exe", "script": "", "isInterpreter": false,
             "result": "trusted"})"},
        {"suspicious process without a script", [](History& h) {
             auto& e = h.AddEvent<S::EventSuspiciousProcess>(0);
             e.Path = "C:\\Zo\xC3\xA9.exe";
         },
         R"({"type": "suspiciousProcess", "path": "C:\\Zo\u00e9.exe", "isInterpreter": false, "result": "blocked"})"},
        {"connection with names", [](History& h) {
             auto& e = h.AddEvent<S::EventSuspiciousConnection>(0);
             e.IPAddress = "10.0.0.1";
             e.Sid = "S-1-5-21";
             e.Hostname = "host";
             e.Accountname = "user";
             e.Result = S::EventResult::TRUSTED;
         },
         R"({"type": "suspiciousConnection", "ipAddress": "10.0.0.1", "sid": "S-1-5-21", "hostName": "host",
             "accountname": "user", "result": "trusted"})"},
        {"connection without names", [](History& h) {
             auto& e = h.AddEvent<S::EventSuspiciousConnection>(0);
             e.IPAddress = "10.0.0.2";
             e.Result = S::EventResult(5);
         },
         R"({"type": "suspiciousConnection", "ipAddress": "10.0.0.2", "sid": "", "result": ""})"},
        {"self-defense with paths", [](History& h) {
             auto& e = h.AddEvent<S::EventSelfDefense>(0);
             e.EventType = S::SelfDefenseType::THREAD_ACCESS;
             e.ProcessPath = "C:\\p.exe";
             e.Script = "a.js";
             e.AffectedPaths = {"C:\\one", "C:\\two"};
         },
         R"({"type": "selfDefense", "eventType": "ThreadAccess", "processPath": "C:\\p.exe", "script": "a.js",
             "isInterpreter": false, "affectedPaths": ["C:\\one", "C:\\two"]})"},
        {"self-defense without paths", [](History& h) {
             auto& e = h.AddEvent<S::EventSelfDefense>(0);
             e.EventType = S::SelfDefenseType::BACKUP_ACCESS_ALLOWED;
             e.ProcessPath = "C:\\p.exe";
             e.IsInterpreter = true;
         },
         R"({"type": "selfDefense", "eventType": "BackupAccessAllowed", "processPath": "C:\\p.exe",
             "isInterpreter": true})"},
        {"recovery with files", [](History& h) {
             auto& e = h.AddEvent<S::EventRecovery>(0);
             // The failed file has no recovered path, and its key is still written, with an empty
             // text.
             e.AffectedFiles = {{"C:\\a.txt", "C:\\r\\a.txt", S::AffectedFileStatus::SUCCEEDED},
                                {"C:\\b.txt", "", S::AffectedFileStatus::FAILED}};
         },
         R"({"type": "recovery", "affectedFiles": [
             {"path": "C:\\a.txt", "recoveredPath": "C:\\r\\a.txt", "restoreStatus": "Succeeded"},
             {"path": "C:\\b.txt", "recoveredPath": "", "restoreStatus": "Failed"}]})"},
        {"recovery without files", [](History& h) { h.AddEvent<S::EventRecovery>(0); }, R"({"type": "recovery"})"},
        {"list with a reason", [](History& h) {
             auto& e = h.AddEvent<S::EventList>(0);
             e.Path = "C:\\a.exe";
             e.ListType = S::ListType::EXCLUSIONS;
             e.Status = S::ListStatus::REMOVED;
             e.Reason = Cfg::FilterReason::HEURISTIC_WRITE_OFFSET;
         },
         R"({"type": "lists", "path": "C:\\a.exe", "listType": "exclusions", "status": "removed",
             "reason": "WriteOffset"})"},
        {"list without a reason", [](History& h) {
             // Status is left at its default, which the answer shows as "added".
             auto& e = h.AddEvent<S::EventList>(0);
             e.Path = "C:\\b.exe";
             e.ListType = S::ListType::WHITE;
         },
         R"({"type": "lists", "path": "C:\\b.exe", "listType": "white", "status": "added"})"},
    };
    for (const KindCase& c : cases) {
        // Each case starts from an empty list, so its event has id 0 and is the only one on the
        // page.
        statistics->events.clear();
        c.add(*this);
        const Answer answer = Respond(P::GetHistoryResponse{10, 0, std::nullopt, std::nullopt});
        Json::Value expected = ParseJson(c.object);
        ASSERT_TRUE(expected.isObject()) << c.label;
        // Id and time are the same in all cases: AddEvent stores time "0", which is the start of
        // 1970 in the UTC zone set above.
        expected["id"] = 0;
        expected["time"] = "1970-01-01T00:00:00+00:00";
        ASSERT_EQ(answer.json["data"].size(), 1u) << c.label;
        EXPECT_EQ(answer.json["data"][0], expected) << c.label << ": " << answer.body;
    }
}

TEST_F(History, AnEventOfNoKnownKindIsSkipped)
{
    // A plain base event has no object of its own, so nothing is written for it and the page goes
    // on with the others.
    AddEvent<S::Event>(0);
    AddEvent<S::EventSettings>(1);
    const Answer answer = Respond(P::GetHistoryResponse{10, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(Ids(answer), std::vector<std::uint32_t>{1});
    // The skipped event still counts in the total. The cursor follows from the lowest id written,
    // which is 1, so "before" is 0 although that event was already passed over.
    EXPECT_EQ(answer.json["pagination"], ParseJson(R"({"before": 0, "limit": 10, "offset": 0, "total": 2})"));
}

}  // namespace
