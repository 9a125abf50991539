#pragma once

// Extended paths: a place on the machine named in one of five ways. The base class is a
// path without a base of its own (only sub-paths and a mask); the derived classes name the
// base literally, by an environment variable, by a predefined system folder or by a
// registry value under HKEY_LOCAL_MACHINE. Every sub-path names a direct child of the
// path, and all of them share AccessMask (absent: WRITE, applied by the consumers).
//
// Resolving them into real paths is the consumers' business (through the visitor).
// Schema: common/common.xsd, configuration namespace. In a document an extended path
// element carries xsi:type naming its class; one without xsi:type is a plain ExtendedPath.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/types/PathEnumerations.h"
#include "config/xml/Binding.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Cfg {

class ExtendedPath;
class LocalPath;
class PathFromEnvVar;
class PathFromPredefinedLocation;
class PathFromRegistry;

class ExtendedPathVisitor {
public:
    virtual ~ExtendedPathVisitor() = default;
    virtual void Visit(PathFromRegistry&) {}
    virtual void Visit(PathFromPredefinedLocation&) {}
    virtual void Visit(PathFromEnvVar&) {}
    virtual void Visit(LocalPath&) {}
    virtual void Visit(ExtendedPath&) {}
};

class ExtendedPath : public FamilyRoot<ExtendedPath, ExtendedPathVisitor> {
public:
    using Visitor = ExtendedPathVisitor;

    std::optional<FileAccessMask> AccessMask;
    std::vector<std::string> SubPath;

    static constexpr std::string_view TypeName = "ExtendedPath";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("SubPath", &ExtendedPath::SubPath), Member("AccessMask", &ExtendedPath::AccessMask)};
    }
    // The factory: ExtendedPath, LocalPath, PathFromEnvVar, PathFromPredefinedLocation,
    // PathFromRegistry, as the element's xsi:type selects (none: ExtendedPath).
    static std::unique_ptr<ExtendedPath> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

class LocalPath final : public FamilyClass<LocalPath, ExtendedPath> {
public:
    std::string Path;  // a local path on a disk, volume or mount point

    static constexpr std::string_view TypeName = "LocalPath";
    static constexpr auto BoundMembers() { return std::tuple{Member("Path", &LocalPath::Path)}; }
};

class PathFromEnvVar final : public FamilyClass<PathFromEnvVar, ExtendedPath> {
public:
    std::string EnvVar;  // the environment variable whose value is the path

    static constexpr std::string_view TypeName = "PathFromEnvVar";
    static constexpr auto BoundMembers() { return std::tuple{Member("EnvVar", &PathFromEnvVar::EnvVar)}; }
};

class PathFromPredefinedLocation final : public FamilyClass<PathFromPredefinedLocation, ExtendedPath> {
public:
    PredefinedLocation Location = PredefinedLocation::LOCAL_APPDATA;

    static constexpr std::string_view TypeName = "PathFromPredefinedLocation";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Location", &PathFromPredefinedLocation::Location)};
    }
};

class PathFromRegistry final : public FamilyClass<PathFromRegistry, ExtendedPath> {
public:
    std::string Key;    // under HKEY_LOCAL_MACHINE
    std::string Value;  // the name of the value whose data is the path

    static constexpr std::string_view TypeName = "PathFromRegistry";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Key", &PathFromRegistry::Key), Member("Value", &PathFromRegistry::Value)};
    }
};

using ExtendedPathPtr = ClonePtr<ExtendedPath>;

// The factory and the creators (a creator accepts no xsi:type or its own class only).
std::unique_ptr<ExtendedPath> CreateExtendedPath(const XmlDomDocument& document, const XmlDomElement& element);
std::unique_ptr<LocalPath> CreateLocalPath(const XmlDomDocument& document, const XmlDomElement& element);
std::unique_ptr<PathFromEnvVar> CreatePathFromEnvVar(const XmlDomDocument& document, const XmlDomElement& element);
std::unique_ptr<PathFromPredefinedLocation> CreatePathFromPredefinedLocation(const XmlDomDocument& document,
                                                                             const XmlDomElement& element);
std::unique_ptr<PathFromRegistry> CreatePathFromRegistry(const XmlDomDocument& document, const XmlDomElement& element);

// Member readers and writers of records that hold extended paths (the same as the
// generic ones that Member picks for these member types).

// The object that the element's xsi:type selects, read from the element; an xsi:type that
// names no class leaves the member null and succeeds.
bool ReadExtendedPathMember(const XmlDomDocument&, const XmlDomElement&, ExtendedPathPtr&, std::string_view);
// As ReadExtendedPathMember into a new entry; an entry that names no class is skipped.
bool AppendExtendedPath(const XmlDomDocument&, const XmlDomElement&, std::vector<ExtendedPathPtr>&, std::string_view);
// A PathFromEnvVar read from the element whatever its xsi:type says.
bool ReadOptionalPathFromEnvVar(const XmlDomDocument&, const XmlDomElement&, std::optional<PathFromEnvVar>&,
                                std::string_view);
// <name xsi:type="prefix:Class"> with the object's members; the prefix is the first map
// entry with the configuration namespace. False when there is none or a member fails.
bool WriteXsiType(XmlDomDocument&, XmlDomElement&, const ExtendedPath&, std::string_view, const NamespaceMap&);
// Nothing for a null pointer, else WriteXsiType.
bool WriteExtendedPathMember(XmlDomDocument&, XmlDomElement&, const ExtendedPathPtr&, std::string_view,
                             const NamespaceMap&);
bool WriteExtendedPathList(XmlDomDocument&, XmlDomElement&, const std::vector<ExtendedPathPtr>&, std::string_view,
                           const NamespaceMap&);

bool ReadFileAccessMask(const XmlDomDocument&, const XmlDomElement&, FileAccessMask&, std::string_view);
bool ReadOptionalFileAccessMask(const XmlDomDocument&, const XmlDomElement&, std::optional<FileAccessMask>&,
                                std::string_view);
bool ReadPredefinedLocation(const XmlDomDocument&, const XmlDomElement&, PredefinedLocation&, std::string_view);
bool WriteFileAccessMask(XmlDomDocument&, XmlDomElement&, const FileAccessMask&, std::string_view, const NamespaceMap&);
bool WriteOptionalFileAccessMask(XmlDomDocument&, XmlDomElement&, const std::optional<FileAccessMask>&, std::string_view,
                                 const NamespaceMap&);
bool WritePredefinedLocation(XmlDomDocument&, XmlDomElement&, const PredefinedLocation&, std::string_view,
                             const NamespaceMap&);

}  // namespace Morvane::Dravik::Tervalis::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in ExtendedPath.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyRoot<Tervalis::Cfg::ExtendedPath, Tervalis::Cfg::ExtendedPathVisitor>;
extern template class FamilyClass<Tervalis::Cfg::LocalPath, Tervalis::Cfg::ExtendedPath>;
extern template class FamilyClass<Tervalis::Cfg::PathFromEnvVar, Tervalis::Cfg::ExtendedPath>;
extern template class FamilyClass<Tervalis::Cfg::PathFromPredefinedLocation, Tervalis::Cfg::ExtendedPath>;
extern template class FamilyClass<Tervalis::Cfg::PathFromRegistry, Tervalis::Cfg::ExtendedPath>;
}  // namespace Morvane::Dravik
