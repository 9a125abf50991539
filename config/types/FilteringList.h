#pragma once

// Filtering lists: one persisted list of the service, stamped with a version: paths with
// the reason each was listed, SHA-1 image hashes, or network connections. One document
// holds one list; the xsi:type of its root element says which (none: a plain FilteringList
// with only a version). Schema: filtering_lists.xsd (includes common/common.xsd).

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "config/xml/Binding.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Cfg {

// Why an item is on a list; numbered in the alphabetical order of the texts.
enum class FilterReason : int {
    CRYPTOMINER = 0,
    HEURISTIC_CREATE_DELETE_FULL_READ = 1,
    HEURISTIC_ENCRYPTION = 2,
    HEURISTIC_EXTENSION = 3,
    HEURISTIC_MIME_TYPE = 4,
    HEURISTIC_WRITE_OFFSET = 5,
    MANUAL = 6,
    UNKNOWN = 7,
};

inline constexpr std::array<EnumText<FilterReason>, 8> FilterReasonTexts{{
    {FilterReason::CRYPTOMINER, "CRYPTOMINER"},
    {FilterReason::HEURISTIC_CREATE_DELETE_FULL_READ, "HEURISTIC_CREATE_DELETE_FULL_READ"},
    {FilterReason::HEURISTIC_ENCRYPTION, "HEURISTIC_ENCRYPTION"},
    {FilterReason::HEURISTIC_EXTENSION, "HEURISTIC_EXTENSION"},
    {FilterReason::HEURISTIC_MIME_TYPE, "HEURISTIC_MIME_TYPE"},
    {FilterReason::HEURISTIC_WRITE_OFFSET, "HEURISTIC_WRITE_OFFSET"},
    {FilterReason::MANUAL, "MANUAL"},
    {FilterReason::UNKNOWN, "UNKNOWN"},
}};
constexpr std::span<const EnumText<FilterReason>> EnumTexts(FilterReason) { return FilterReasonTexts; }

// The reason's text; "unknown" for a value outside the table.
std::string_view FilterReasonToString(FilterReason reason);

// Cleared, then set from the element's text; false when the text is none of the eight.
bool ReadOptionalFilterReason(const XmlDomDocument&, const XmlDomElement&, std::optional<FilterReason>&,
                              std::string_view);
// Nothing when absent; false for a value outside the table.
bool WriteOptionalFilterReason(XmlDomDocument&, XmlDomElement&, const std::optional<FilterReason>&, std::string_view,
                               const NamespaceMap&);

struct PathInfo {
    std::string Path;  // at least one character
    std::optional<FilterReason> Reason;

    static constexpr std::string_view TypeName = "PathInfo";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Path", &PathInfo::Path), Member("Reason", &PathInfo::Reason)};
    }
    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

class FilteringList;
class PathFilteringList;
class HashFilteringList;
class ConnectionFilteringList;

class FilteringListVisitor {
public:
    virtual ~FilteringListVisitor() = default;
    virtual void Visit(PathFilteringList&) {}
    virtual void Visit(HashFilteringList&) {}
    virtual void Visit(ConnectionFilteringList&) {}
    virtual void Visit(FilteringList&) {}
};

class FilteringList : public FamilyRoot<FilteringList, FilteringListVisitor> {
public:
    using Visitor = FilteringListVisitor;

    std::uint32_t Version = 0;

    static constexpr std::string_view TypeName = "FilteringList";
    static constexpr std::string_view DocumentSchema = "filtering_lists.xsd";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Version", &FilteringList::Version)}; }
    // The factory: ConnectionFilteringList, FilteringList, HashFilteringList,
    // PathFilteringList, as the element's xsi:type selects (none: FilteringList).
    static std::unique_ptr<FilteringList> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

class PathFilteringList final : public FamilyClass<PathFilteringList, FilteringList> {
public:
    std::vector<PathInfo> PathInfos;

    static constexpr std::string_view TypeName = "PathFilteringList";
    static constexpr auto BoundMembers() { return std::tuple{Member("PathInfos", &PathFilteringList::PathInfos)}; }
};

class HashFilteringList final : public FamilyClass<HashFilteringList, FilteringList> {
public:
    std::vector<std::string> Hash;  // SHA-1 as 40 hexadecimal digits

    static constexpr std::string_view TypeName = "HashFilteringList";
    static constexpr auto BoundMembers() { return std::tuple{Member("Hash", &HashFilteringList::Hash)}; }
};

class ConnectionFilteringList final : public FamilyClass<ConnectionFilteringList, FilteringList> {
public:
    std::vector<std::string> Connection;

    static constexpr std::string_view TypeName = "ConnectionFilteringList";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Connection", &ConnectionFilteringList::Connection)};
    }
};

std::unique_ptr<FilteringList> CreateFilteringList(const XmlDomDocument& document, const XmlDomElement& element);

// The list in the stream, of the class its xsi:type selects, validated against
// filtering_lists.xsd; null on any failure.
std::unique_ptr<FilteringList> LoadFilteringList(std::istream& stream, const std::filesystem::path& schemaFolder);

// Writes the list with xsi:type of its class under the root element name; false, with
// nothing written, when the map has no entry for the configuration namespace or the list
// cannot be written validly.
bool SaveFilteringList(std::ostream& stream, const FilteringList& list, const NamespaceMap& namespaces,
                       const std::string& rootName);

}  // namespace Morvane::Dravik::Tervalis::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in FilteringList.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyRoot<Tervalis::Cfg::FilteringList, Tervalis::Cfg::FilteringListVisitor>;
extern template class FamilyClass<Tervalis::Cfg::PathFilteringList, Tervalis::Cfg::FilteringList>;
extern template class FamilyClass<Tervalis::Cfg::HashFilteringList, Tervalis::Cfg::FilteringList>;
extern template class FamilyClass<Tervalis::Cfg::ConnectionFilteringList, Tervalis::Cfg::FilteringList>;
}  // namespace Morvane::Dravik
