/*
 * Turns visited statistics events into JSON objects in the caller's array. Each Visit hands Append
 * a type name and a callback that writes the members particular to that kind of event. Append has
 * WriteEventTime start the object with id and time, sets the type, runs the callback and moves the
 * result into the array. Along the way the visitor gathers the smallest and largest id and the ids
 * whose time could not be converted.
 */
#include "protocol/server/HistoryEventVisitor.h"

#include "protocol/text/EnumerationTexts.h"
#include "protocol/text/TableText.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

namespace S = Statistics;

// The text of an event enumeration value; "" for a value outside the table.
template <class Enumeration, std::size_t Size>
std::string Text(Enumeration value, const std::array<std::string_view, Size>& texts)
{
    return std::string(Protocol::TableText(value, texts, ""));
}

// These tables hold texts alone, so a text's position is its only link to an enumeration value.
// Reordering one, or adding an enumeration value in the middle without its text, would put wrong
// words into the history.
constexpr std::array<std::string_view, 2> ResultTexts{"blocked", "trusted"};
constexpr std::array<std::string_view, 2> SettingsNameTexts{"fileProtection", "selfDefense"};
constexpr std::array<std::string_view, 2> SettingsStatusTexts{"disabled", "enabled"};
constexpr std::array<std::string_view, 7> SelfDefenseTypeTexts{"BackupAccess",      "BackupAccessAllowed",
                                                               "FileAccess",        "InjectIntoProcess",
                                                               "MbrProtection",     "RegistryAccess",
                                                               "ThreadAccess"};
constexpr std::array<std::string_view, 2> AffectedFileStatusTexts{"Failed", "Succeeded"};
constexpr std::array<std::string_view, 3> ListTypeTexts{"black", "exclusions", "white"};
constexpr std::array<std::string_view, 2> ListStatusTexts{"added", "removed"};

// "script", when the event has one.
void WriteScript(Json::Value& object, const std::optional<std::string>& script)
{
    // An absent script leaves the member out, while a script without a '.' is still written, as an
    // empty string.
    if (script) {
        object["script"] = ScriptText(*script);
    }
}

// A template because it serves two event types; it needs Path, Script, IsInterpreter and Result,
// with the result in the order of ResultTexts.
template <class ProcessEvent>
void WriteProcessEvent(Json::Value& object, const ProcessEvent& event)
{
    object["path"] = event.Path;
    WriteScript(object, event.Script);
    object["isInterpreter"] = event.IsInterpreter;
    object["result"] = Text(event.Result, ResultTexts);
}

}  // namespace

std::optional<std::string> HistoryTime(const std::string& milliseconds, const TimeAdjustor& timeAdjustor)
{
    using namespace boost::posix_time;
    try {
        // Digits are read up to the first other character, so "1500abc" counts as 1500.
        const long long count = std::stoll(milliseconds);
        // The count is multiplied by 1000 below, and signed overflow is undefined. The bound of
        // 9223372036854775 either way keeps the product within 64 bits.
        constexpr long long Limit = std::numeric_limits<long long>::max() / 1000;
        if (count > Limit || count < -Limit) {
            return std::nullopt;
        }
        // The count runs from 1970 in local time, so the result is still local until ToUtc
        // converts it: "1500" becomes 1500000 microseconds, that is 00:00:01.5 local. The "+00:00"
        // is added by hand because the ISO text carries no zone.
        const ptime local = ptime(boost::gregorian::date(1970, 1, 1)) + microseconds(count * 1000);
        return to_iso_extended_string(timeAdjustor.ToUtc(local)) + "+00:00";
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // no digits
    } catch (const std::out_of_range&) {
        return std::nullopt;  // beyond 64 bits, or a year outside 1400-9999
    }
}

std::string ScriptText(const std::string& text)
{
    return text.find('.') != std::string::npos ? text : std::string();
}

// The callback runs last, so a member it named "id", "time" or "type" would overwrite the common
// one. It is called before Append returns, which is why the Visit methods can capture their event
// by reference.
template <class Write>
void Server::EventVisitor::Append(const Statistics::Event& event, const char* type, Write write)
{
    Json::Value object = WriteEventTime(event);
    object["type"] = type;
    write(object);
    data_.append(std::move(object));
}

Server::EventVisitor::EventVisitor(Json::Value& data, const TimeAdjustor& timeAdjustor)
    : data_(data), timeAdjustor_(timeAdjustor)
{
}

Json::Value Server::EventVisitor::WriteEventTime(const Statistics::Event& event)
{
    // Both bounds are checked for each event, so the order of visiting does not matter: ids 7, 4,
    // 9 end as 4 and 9. The first event sets both.
    if (!smallestId_ || event.Id < *smallestId_) {
        smallestId_ = event.Id;
    }
    if (!largestId_ || event.Id > *largestId_) {
        largestId_ = event.Id;
    }
    Json::Value object;
    object["id"] = Json::UInt(event.Id);
    // A failed conversion does not drop the event: its object goes on without "time", and its id
    // is remembered instead.
    if (auto time = HistoryTime(event.Time, timeAdjustor_)) {
        object["time"] = std::move(*time);
    } else {
        untimedIds_.push_back(event.Id);
    }
    return object;
}

void Server::EventVisitor::Visit(S::EventSuspiciousProcess& event)
{
    Append(event, "suspiciousProcess", [&](Json::Value& object) {
        WriteProcessEvent(object, event);
    });
}

void Server::EventVisitor::Visit(S::EventSuspectedCryptominer& event)
{
    Append(event, "suspectedCryptominer", [&](Json::Value& object) {
        WriteProcessEvent(object, event);
    });
}

void Server::EventVisitor::Visit(S::EventSuspiciousConnection& event)
{
    Append(event, "suspiciousConnection", [&](Json::Value& object) {
        object["ipAddress"] = event.IPAddress;
        object["sid"] = event.Sid;
        // Optional members are left out when absent rather than written as null or empty text.
        if (event.Hostname) {
            object["hostName"] = *event.Hostname;
        }
        if (event.Accountname) {
            object["accountname"] = *event.Accountname;
        }
        object["result"] = Text(event.Result, ResultTexts);
    });
}

void Server::EventVisitor::Visit(S::EventSettings& event)
{
    Append(event, "settings", [&](Json::Value& object) {
        object["name"] = Text(event.Name, SettingsNameTexts);
        object["status"] = Text(event.Status, SettingsStatusTexts);
    });
}

void Server::EventVisitor::Visit(S::EventSelfDefense& event)
{
    Append(event, "selfDefense", [&](Json::Value& object) {
        object["eventType"] = Text(event.EventType, SelfDefenseTypeTexts);
        object["processPath"] = event.ProcessPath;
        WriteScript(object, event.Script);
        object["isInterpreter"] = event.IsInterpreter;
        // The array comes into being with the first append, so an event without affected paths has
        // no "affectedPaths" member at all, not an empty array.
        for (const std::string& path : event.AffectedPaths) {
            object["affectedPaths"].append(path);
        }
    });
}

void Server::EventVisitor::Visit(S::EventRecovery& event)
{
    Append(event, "recovery", [&](Json::Value& object) {
        // As with the affected paths, a recovery without files produces no "affectedFiles" member.
        // Each file becomes an object of its own, in stored order.
        for (const S::AffectedFile& file : event.AffectedFiles) {
            Json::Value written;
            written["path"] = file.Path;
            written["recoveredPath"] = file.RecoveredPath;
            written["restoreStatus"] = Text(file.Status, AffectedFileStatusTexts);
            object["affectedFiles"].append(std::move(written));
        }
    });
}

void Server::EventVisitor::Visit(S::EventList& event)
{
    Append(event, "lists", [&](Json::Value& object) {
        object["path"] = event.Path;
        object["listType"] = Text(event.ListType, ListTypeTexts);
        object["status"] = Text(event.Status, ListStatusTexts);
        // The reason is written by name, and the member appears just when the event carries one.
        if (event.Reason) {
            object["reason"] = std::string(Protocol::FilterReasonName(*event.Reason));
        }
    });
}

}  // namespace Morvane::Dravik::Tervalis::Http
