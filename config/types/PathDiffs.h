#pragma once

// Records that hold extended paths: a monitored path with the byte range its consumer
// applies to each file, and the diff records that update payloads carry (additions and
// removals; every "Add" element is written before every "Remove" element, and a reader
// takes them in any order). Schema: common/common.xsd, configuration namespace.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "config/types/ExtendedPath.h"

namespace Morvane::Dravik::Tervalis::Cfg {

struct MonitoredExtendedPath {
    std::uint32_t CountBytes = 0;
    ExtendedPathPtr Path;  // required: a record without one cannot be written
    std::uint32_t StartBytes = 0;

    static constexpr std::string_view TypeName = "MonitoredExtendedPath";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{RequiredMember("Path", &MonitoredExtendedPath::Path),
                          Member("StartBytes", &MonitoredExtendedPath::StartBytes),
                          Member("CountBytes", &MonitoredExtendedPath::CountBytes)};
    }
    friend bool operator==(const MonitoredExtendedPath&, const MonitoredExtendedPath&) = default;
};

// A diff of Add then Remove lists of one item type, named after its schema type.
template <class AddItem, class RemoveItem, const char* Name>
struct Diff {
    std::vector<AddItem> Add;
    std::vector<RemoveItem> Remove;

    static constexpr std::string_view TypeName = Name;
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Add", &Diff::Add), Member("Remove", &Diff::Remove)}; }
    friend bool operator==(const Diff&, const Diff&) = default;
};

inline constexpr char ExtendedPathDiffName[] = "ExtendedPathDiff";
inline constexpr char MonitoredExtendedPathDiffName[] = "MonitoredExtendedPathDiff";
inline constexpr char PathDiffName[] = "PathDiff";
inline constexpr char SHA1DiffName[] = "SHA1Diff";
inline constexpr char StringDiffName[] = "StringDiff";

using ExtendedPathDiff = Diff<ExtendedPathPtr, ExtendedPathPtr, ExtendedPathDiffName>;
using MonitoredExtendedPathDiff = Diff<MonitoredExtendedPath, ExtendedPathPtr, MonitoredExtendedPathDiffName>;
using PathDiff = Diff<std::string, std::string, PathDiffName>;               // paths, at least one character
using SHA1Diff = Diff<std::string, std::string, SHA1DiffName>;               // 40 hexadecimal digits
using StringDiff = Diff<std::string, std::string, StringDiffName>;

bool AppendMonitoredExtendedPath(const XmlDomDocument&, const XmlDomElement&, std::vector<MonitoredExtendedPath>&,
                                 std::string_view);
bool WriteMonitoredExtendedPath(XmlDomDocument&, XmlDomElement&, const MonitoredExtendedPath&, std::string_view,
                                const NamespaceMap&);
bool WriteMonitoredExtendedPathList(XmlDomDocument&, XmlDomElement&, const std::vector<MonitoredExtendedPath>&,
                                    std::string_view, const NamespaceMap&);

// A StringDiff child element: its "Add" and "Remove" entries are appended to the diff; written
// as one child holding every "Add", then every "Remove".
bool ReadStringDiff(const XmlDomDocument&, const XmlDomElement&, StringDiff&, std::string_view);
bool WriteStringDiff(XmlDomDocument&, XmlDomElement&, const StringDiff&, std::string_view, const NamespaceMap&);

}  // namespace Morvane::Dravik::Tervalis::Cfg
