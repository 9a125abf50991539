/*
 * Named entry points for reading and writing monitored paths and string diffs, each handing over
 * to the codec of its value type. The codecs work from the BoundMembers of the records, so a
 * change to a member tuple changes the XML with no edit here.
 */
#include "config/types/PathDiffs.h"

namespace Morvane::Dravik::Tervalis::Cfg {

bool AppendMonitoredExtendedPath(const XmlDomDocument& document, const XmlDomElement& element,
                                 std::vector<MonitoredExtendedPath>& values, std::string_view name)
{
    return ValueCodec<std::vector<MonitoredExtendedPath>>::Read(document, element, values, name);
}

bool WriteMonitoredExtendedPath(XmlDomDocument& document, XmlDomElement& parent, const MonitoredExtendedPath& value,
                                std::string_view name, const NamespaceMap& namespaces)
{
    // Path is a required member, so a value whose Path is null makes this return false.
    return ValueCodec<MonitoredExtendedPath>::Write(document, parent, value, name, namespaces);
}

bool WriteMonitoredExtendedPathList(XmlDomDocument& document, XmlDomElement& parent,
                                    const std::vector<MonitoredExtendedPath>& values, std::string_view name,
                                    const NamespaceMap& namespaces)
{
    return ValueCodec<std::vector<MonitoredExtendedPath>>::Write(document, parent, values, name, namespaces);
}

bool ReadStringDiff(const XmlDomDocument& document, const XmlDomElement& element, StringDiff& value,
                    std::string_view name)
{
    // Reading adds to what the diff holds: one Add entry read into a diff that has two leaves
    // three. Pass an empty diff for a fresh result.
    return ValueCodec<StringDiff>::Read(document, element, value, name);
}

bool WriteStringDiff(XmlDomDocument& document, XmlDomElement& parent, const StringDiff& value, std::string_view name,
                     const NamespaceMap& namespaces)
{
    return ValueCodec<StringDiff>::Write(document, parent, value, name, namespaces);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg
