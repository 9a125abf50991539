#pragma once

// The statistics events: a base class, itself an event, and seven kinds. The statistics
// collector creates them, the statistics document reads and writes them (each event element
// names its class with xsi:type), and visitors walk them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/FilteringList.h"
#include "config/statistics/StatisticsEnums.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Statistics {

class Event;
class EventList;
class EventRecovery;
class EventSelfDefense;
class EventSettings;
class EventSuspectedCryptominer;
class EventSuspiciousConnection;
class EventSuspiciousProcess;

// One Visit per class; each does nothing unless overridden. Events are passed modifiable.
class EventVisitor {
public:
    virtual ~EventVisitor() = default;
    virtual void Visit(EventSuspiciousProcess&) {}
    virtual void Visit(EventSuspiciousConnection&) {}
    virtual void Visit(EventSuspectedCryptominer&) {}
    virtual void Visit(EventSettings&) {}
    virtual void Visit(EventSelfDefense&) {}
    virtual void Visit(EventRecovery&) {}
    virtual void Visit(EventList&) {}
    virtual void Visit(Event&) {}
};

// The base event: its number within the document and when it was recorded (the decimal
// number of milliseconds since 1970 in local time, kept as text and never parsed here).
class Event : public FamilyRoot<Event, EventVisitor> {
public:
    using Visitor = EventVisitor;

    std::uint32_t Id{};
    std::string Time;

    static constexpr std::string_view TypeName = "Event";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Id", &Event::Id), Member("Time", &Event::Time)}; }

    // The event class that the element's xsi:type names (resolved with the namespace
    // declarations in scope at the element); a base Event without xsi:type; null when it names
    // no class of the family.
    static std::unique_ptr<Event> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

// An item added to or removed from the white, black or exclusion list.
class EventList final : public FamilyClass<EventList, Event> {
public:
    Statistics::ListType ListType{};
    std::string Path;
    std::optional<Tervalis::Cfg::FilterReason> Reason;
    ListStatus Status{};

    static constexpr std::string_view TypeName = "EventList";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Path", &EventList::Path), Member("ListType", &EventList::ListType),
                          Member("Status", &EventList::Status), Member("Reason", &EventList::Reason)};
    }
};

// One file of a recovery with its outcome.
struct AffectedFile {
    std::string Path;
    std::string RecoveredPath;
    AffectedFileStatus Status{};

    static constexpr std::string_view TypeName = "AffectedFile";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Path", &AffectedFile::Path), Member("RecoveredPath", &AffectedFile::RecoveredPath),
                          Member("Status", &AffectedFile::Status)};
    }
    friend bool operator==(const AffectedFile&, const AffectedFile&) = default;
};

// A recovery of files.
class EventRecovery final : public FamilyClass<EventRecovery, Event> {
public:
    std::vector<AffectedFile> AffectedFiles;

    static constexpr std::string_view TypeName = "EventRecovery";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("AffectedFiles", &EventRecovery::AffectedFiles)}; }
};

// A self-defense event.
class EventSelfDefense final : public FamilyClass<EventSelfDefense, Event> {
public:
    std::vector<std::string> AffectedPaths;
    SelfDefenseType EventType{};
    bool IsInterpreter{};
    std::string ProcessPath;
    std::optional<std::string> Script;

    static constexpr std::string_view TypeName = "EventSelfDefense";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("EventType", &EventSelfDefense::EventType),
                          Member("ProcessPath", &EventSelfDefense::ProcessPath),
                          Member("Script", &EventSelfDefense::Script),
                          Member("IsInterpreter", &EventSelfDefense::IsInterpreter),
                          Member("AffectedPaths", &EventSelfDefense::AffectedPaths)};
    }
};

// File protection or self-defense switched on or off.
class EventSettings final : public FamilyClass<EventSettings, Event> {
public:
    SettingsName Name{};
    SettingsStatus Status{};

    static constexpr std::string_view TypeName = "EventSettings";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Name", &EventSettings::Name), Member("Status", &EventSettings::Status)};
    }
};

// The members of a process event, shared by the two classes that carry them.
template <class Self>
class ProcessEvent : public FamilyClass<Self, Event> {
public:
    bool IsInterpreter{};
    std::string Path;
    EventResult Result{};
    std::optional<std::string> Script;

    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Path", static_cast<std::string Self::*>(&ProcessEvent::Path)),
                          Member("Script", static_cast<std::optional<std::string> Self::*>(&ProcessEvent::Script)),
                          Member("IsInterpreter", static_cast<bool Self::*>(&ProcessEvent::IsInterpreter)),
                          Member("Result", static_cast<EventResult Self::*>(&ProcessEvent::Result))};
    }
};

// A suspected cryptominer, blocked or trusted.
class EventSuspectedCryptominer final : public ProcessEvent<EventSuspectedCryptominer> {
public:
    static constexpr std::string_view TypeName = "EventSuspectedCryptominer";
};

// A suspicious process, blocked or trusted.
class EventSuspiciousProcess final : public ProcessEvent<EventSuspiciousProcess> {
public:
    static constexpr std::string_view TypeName = "EventSuspiciousProcess";
};

// A suspicious network connection, blocked or trusted.
class EventSuspiciousConnection final : public FamilyClass<EventSuspiciousConnection, Event> {
public:
    std::optional<std::string> Accountname;
    std::optional<std::string> Hostname;
    std::string IPAddress;
    EventResult Result{};
    std::string Sid;

    static constexpr std::string_view TypeName = "EventSuspiciousConnection";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("IPAddress", &EventSuspiciousConnection::IPAddress),
                          Member("Sid", &EventSuspiciousConnection::Sid),
                          Member("Hostname", &EventSuspiciousConnection::Hostname),
                          Member("Accountname", &EventSuspiciousConnection::Accountname),
                          Member("Result", &EventSuspiciousConnection::Result)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(Event, Event)
MORVANE_BOUND_TYPE_FUNCTIONS(EventList, EventList)
MORVANE_BOUND_TYPE_FUNCTIONS(AffectedFile, AffectedFile)
MORVANE_BOUND_TYPE_FUNCTIONS(EventRecovery, EventRecovery)
MORVANE_BOUND_TYPE_FUNCTIONS(EventSelfDefense, EventSelfDefense)
MORVANE_BOUND_TYPE_FUNCTIONS(EventSettings, EventSettings)
MORVANE_BOUND_TYPE_FUNCTIONS(EventSuspectedCryptominer, EventSuspectedCryptominer)
MORVANE_BOUND_TYPE_FUNCTIONS(EventSuspiciousProcess, EventSuspiciousProcess)
MORVANE_BOUND_TYPE_FUNCTIONS(EventSuspiciousConnection, EventSuspiciousConnection)

}  // namespace Morvane::Dravik::Tervalis::Statistics

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Event.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyRoot<Tervalis::Statistics::Event, Tervalis::Statistics::EventVisitor>;
extern template class FamilyClass<Tervalis::Statistics::EventList, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventRecovery, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventSelfDefense, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventSettings, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventSuspectedCryptominer, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventSuspiciousProcess, Tervalis::Statistics::Event>;
extern template class FamilyClass<Tervalis::Statistics::EventSuspiciousConnection, Tervalis::Statistics::Event>;
}  // namespace Morvane::Dravik
