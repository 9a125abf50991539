#pragma once

// A document type used only by the tests: one member of each diff record of extended paths,
// with a test schema ("testing/paths.xsd", written into the test's schema folder) that
// includes common/common.xsd, so that extended paths can be validated as a document.

#include <filesystem>
#include <tuple>

#include "config/types/PathDiffs.h"

namespace Morvane::Dravik::Tervalis::Cfg::Testing {

struct PathsTestDocument {
    MonitoredExtendedPathDiff Monitored;
    ExtendedPathDiff Paths;
    PathDiff Processes;
    SHA1Diff Hashes;
    StringDiff Keys;

    static constexpr std::string_view TypeName = "PathsTestDocument";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Paths", &PathsTestDocument::Paths), Member("Monitored", &PathsTestDocument::Monitored),
                          Member("Processes", &PathsTestDocument::Processes),
                          Member("Hashes", &PathsTestDocument::Hashes), Member("Keys", &PathsTestDocument::Keys)};
    }
    friend bool operator==(const PathsTestDocument&, const PathsTestDocument&) = default;
};

inline constexpr const char* PathsTestSchemaText = R"xsd(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:cfg="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg"
           targetNamespace="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg"
           elementFormDefault="unqualified">
  <xs:include schemaLocation="../common/common.xsd"/>
  <xs:complexType name="PathsTestDocument">
    <xs:sequence>
      <xs:element name="Paths" type="cfg:ExtendedPathDiff"/>
      <xs:element name="Monitored" type="cfg:MonitoredExtendedPathDiff"/>
      <xs:element name="Processes" type="cfg:PathDiff"/>
      <xs:element name="Hashes" type="cfg:SHA1Diff"/>
      <xs:element name="Keys" type="cfg:StringDiff"/>
    </xs:sequence>
  </xs:complexType>
  <xs:element name="PathsTest" type="cfg:PathsTestDocument"/>
</xs:schema>
)xsd";

}  // namespace Morvane::Dravik::Tervalis::Cfg::Testing
