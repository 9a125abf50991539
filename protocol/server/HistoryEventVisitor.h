#pragma once

// The history writer's visitor: each stored statistics event it visits becomes one JSON object,
// appended to the page's data array, and widens the range of ids the page holds (the writer
// derives the "before" and "after" cursors from it).
//
//   Json::Value data(Json::arrayValue);
//   Server::EventVisitor visitor(data, timeAdjustor);
//   event.Accept(visitor);
//   // {"id": 4, "name": "selfDefense", "status": "enabled", "time": "2024-01-02T03:04:05+00:00",
//   //  "type": "settings"}
//
// Event texts are UTF-8 and written as stored. An event of no known kind (a plain Event) is
// skipped. A stored time that is not a number of milliseconds (or one too large for a date) is
// left out of its object, and the event's id is kept in UntimedIds for the writer's warning;
// the rest of the object and the page are written. Runs inside the statistics collector's walk,
// under its shared lock: it must not call the collector.

#include "protocol/server/Server.h"

#include "config/statistics/Event.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

class Server::EventVisitor final : public Statistics::EventVisitor {
public:
    // Both are borrowed and must outlive the visitor.
    EventVisitor(Json::Value& data, const TimeAdjustor& timeAdjustor);

    void Visit(Statistics::EventSuspiciousProcess& event) override;
    void Visit(Statistics::EventSuspiciousConnection& event) override;
    void Visit(Statistics::EventSuspectedCryptominer& event) override;
    void Visit(Statistics::EventSettings& event) override;
    void Visit(Statistics::EventSelfDefense& event) override;
    void Visit(Statistics::EventRecovery& event) override;
    void Visit(Statistics::EventList& event) override;

    // The smallest and the largest id written; none before the first event.
    const std::optional<std::uint32_t>& SmallestId() const { return smallestId_; }
    const std::optional<std::uint32_t>& LargestId() const { return largestId_; }
    // The ids of the events written without "time", in the order visited.
    const std::vector<std::uint32_t>& UntimedIds() const { return untimedIds_; }

private:
    // Widens the id range and starts the event's object with "id" and "time".
    Json::Value WriteEventTime(const Statistics::Event& event);
    // Appends the event's object: "id", "time", "type" and what `write` adds.
    template <class Write>
    void Append(const Statistics::Event& event, const char* type, Write write);

    Json::Value& data_;
    const TimeAdjustor& timeAdjustor_;
    std::optional<std::uint32_t> smallestId_;
    std::optional<std::uint32_t> largestId_;
    std::vector<std::uint32_t> untimedIds_;
};

// A local time text of milliseconds since 1970 (read as std::stoll reads it) as the ISO 8601
// UTC text of the history ("1970-01-01T00:00:01.500000+00:00", the fraction only when not
// zero); none when the text holds no number or the instant is no date of the years 1400-9999.
std::optional<std::string> HistoryTime(const std::string& milliseconds, const TimeAdjustor& timeAdjustor);

// The text when it holds a '.', else the empty text: what the history shows of a script.
std::string ScriptText(const std::string& text);

}  // namespace Morvane::Dravik::Tervalis::Http
