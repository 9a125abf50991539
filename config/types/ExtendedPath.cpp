#include "config/types/ExtendedPath.h"

namespace Morvane::Dravik::Tervalis::Cfg {

std::unique_ptr<ExtendedPath> ExtendedPath::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<ExtendedPath, ExtendedPath, LocalPath, PathFromEnvVar, PathFromPredefinedLocation,
                             PathFromRegistry>(element);
}

std::unique_ptr<ExtendedPath> CreateExtendedPath(const XmlDomDocument& document, const XmlDomElement& element)
{
    return ExtendedPath::Create(document, element);
}

std::unique_ptr<LocalPath> CreateLocalPath(const XmlDomDocument& document, const XmlDomElement& element)
{
    return LocalPath::Create(document, element);
}

std::unique_ptr<PathFromEnvVar> CreatePathFromEnvVar(const XmlDomDocument& document, const XmlDomElement& element)
{
    return PathFromEnvVar::Create(document, element);
}

std::unique_ptr<PathFromPredefinedLocation> CreatePathFromPredefinedLocation(const XmlDomDocument& document,
                                                                             const XmlDomElement& element)
{
    return PathFromPredefinedLocation::Create(document, element);
}

std::unique_ptr<PathFromRegistry> CreatePathFromRegistry(const XmlDomDocument& document, const XmlDomElement& element)
{
    return PathFromRegistry::Create(document, element);
}

bool ReadExtendedPathMember(const XmlDomDocument& document, const XmlDomElement& element, ExtendedPathPtr& value,
                            std::string_view name)
{
    return ValueCodec<ExtendedPathPtr>::Read(document, element, value, name);
}

bool AppendExtendedPath(const XmlDomDocument& document, const XmlDomElement& element,
                        std::vector<ExtendedPathPtr>& values, std::string_view name)
{
    return ValueCodec<std::vector<ExtendedPathPtr>>::Read(document, element, values, name);
}

bool ReadOptionalPathFromEnvVar(const XmlDomDocument& document, const XmlDomElement& element,
                                std::optional<PathFromEnvVar>& value, std::string_view name)
{
    return ValueCodec<std::optional<PathFromEnvVar>>::Read(document, element, value, name);
}

bool WriteXsiType(XmlDomDocument& document, XmlDomElement& parent, const ExtendedPath& value, std::string_view name,
                  const NamespaceMap& namespaces)
{
    return WriteFamilyObject(document, parent, value, name, namespaces);
}

bool WriteExtendedPathMember(XmlDomDocument& document, XmlDomElement& parent, const ExtendedPathPtr& value,
                             std::string_view name, const NamespaceMap& namespaces)
{
    return ValueCodec<ExtendedPathPtr>::Write(document, parent, value, name, namespaces);
}

bool WriteExtendedPathList(XmlDomDocument& document, XmlDomElement& parent, const std::vector<ExtendedPathPtr>& values,
                           std::string_view name, const NamespaceMap& namespaces)
{
    return ValueCodec<std::vector<ExtendedPathPtr>>::Write(document, parent, values, name, namespaces);
}

bool ReadFileAccessMask(const XmlDomDocument& document, const XmlDomElement& element, FileAccessMask& value,
                        std::string_view name)
{
    return ReadEnum(document, element, value, name);
}

bool ReadOptionalFileAccessMask(const XmlDomDocument& document, const XmlDomElement& element,
                                std::optional<FileAccessMask>& value, std::string_view name)
{
    return ValueCodec<std::optional<FileAccessMask>>::Read(document, element, value, name);
}

bool ReadPredefinedLocation(const XmlDomDocument& document, const XmlDomElement& element, PredefinedLocation& value,
                            std::string_view name)
{
    return ReadEnum(document, element, value, name);
}

bool WriteFileAccessMask(XmlDomDocument& document, XmlDomElement& parent, const FileAccessMask& value,
                         std::string_view name, const NamespaceMap& namespaces)
{
    return WriteEnum(document, parent, value, name, namespaces);
}

bool WriteOptionalFileAccessMask(XmlDomDocument& document, XmlDomElement& parent,
                                 const std::optional<FileAccessMask>& value, std::string_view name,
                                 const NamespaceMap& namespaces)
{
    return ValueCodec<std::optional<FileAccessMask>>::Write(document, parent, value, name, namespaces);
}

bool WritePredefinedLocation(XmlDomDocument& document, XmlDomElement& parent, const PredefinedLocation& value,
                             std::string_view name, const NamespaceMap& namespaces)
{
    return WriteEnum(document, parent, value, name, namespaces);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg

namespace Morvane::Dravik {
template class FamilyRoot<Tervalis::Cfg::ExtendedPath, Tervalis::Cfg::ExtendedPathVisitor>;
template class FamilyClass<Tervalis::Cfg::LocalPath, Tervalis::Cfg::ExtendedPath>;
template class FamilyClass<Tervalis::Cfg::PathFromEnvVar, Tervalis::Cfg::ExtendedPath>;
template class FamilyClass<Tervalis::Cfg::PathFromPredefinedLocation, Tervalis::Cfg::ExtendedPath>;
template class FamilyClass<Tervalis::Cfg::PathFromRegistry, Tervalis::Cfg::ExtendedPath>;
}  // namespace Morvane::Dravik
