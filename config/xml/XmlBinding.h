#pragma once

// Loading and saving bound types (Binding.h) as whole documents.
//
// For every bound type T:
//
//   ReadXml<T>(object, document, element)      the members from the element's children
//   WriteXml<T>(object, document, element, map) the members as children of the element
//   BuildXml<T>(parser)                         T from a parsed document's root element
//   LoadXml<T>(stream, schemaFolder)            parse (validating) + build; null on failure
//   LoadXmlFile<T>(path)                        the same from a file
//   SaveXmlToTarget<T>(target, object, writeType, rootNamespace, rootName, map)
//   SaveXml<T>(stream, object, writeType, rootNamespace, rootName, map)
//   SaveXml<T>(stream, object, map, rootName)   with T's namespace; xsi:type for family roots
//   SaveXmlFile<T>(path, object, writeType, rootNamespace, rootName, map)
//   SaveXmlFile<T>(path, object, map, rootName)
//
// Building makes a family root's object through its factory (the class that the root
// element's xsi:type selects; null when it names none) and any other type by constructing
// it; the root element's name and namespace play no part. A load that fails for any
// reason gives null and keeps nothing of a partly read object.
//
// Loading parses with ParseXmlStream / ParseXmlFile (XmlDocument.h). A type that declares
// DocumentSchema is validated against that schema whatever the document names; other
// types are validated against the schemas the document names, if any.
//
// Saving builds the whole document in memory (CreateXmlDocument, then the members) and
// serializes it; a document of a type that declares DocumentSchema is validated against
// it before anything is written, so a value that would not load again fails the save.
// Nothing reaches the target or the stream unless everything succeeded. SaveXmlFile writes
// a temporary file beside the destination and renames it into place, so the old file
// stays intact when the save fails. The type name written with xsi:type is the object's
// dynamic type name.

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "config/xml/Binding.h"
#include "config/xml/NamespaceMap.h"
#include "config/xml/Uri.h"
#include "config/xml/XmlDocument.h"
#include "common/files/ReplaceFileContents.h"

namespace Morvane::Dravik {

template <class T>
constexpr std::string_view DocumentSchemaOf()
{
    if constexpr (requires { T::DocumentSchema; }) {
        return T::DocumentSchema;
    } else {
        return {};
    }
}

// What a save puts at the root of its document.
struct XmlDocumentRequest {
    bool writeType = false;
    const std::optional<Uri>& rootNamespace;
    const std::string& rootName;
    const std::string& typeName;
    const NamespaceMap& namespaces;
    std::string_view documentSchema;
    std::filesystem::path schemaFolder;  // for the validation of the result
};

// Builds, fills (writeRoot) and serializes the document; nullopt when any step fails.
std::optional<std::string> WriteXmlDocument(const XmlDocumentRequest& request,
                                            const std::function<bool(XmlDomDocument&, XmlDomElement&)>& writeRoot);

// Writers of finished document bytes.
bool WriteXmlBytes(xercesc::XMLFormatTarget& target, const std::string& bytes);
bool WriteXmlBytes(std::ostream& stream, const std::string& bytes);

template <class T>
bool ReadXml(T& object, const XmlDomDocument& document, const XmlDomElement& element)
{
    if constexpr (BoundFamily<T>) {
        return object.Read(document, element);
    } else {
        return ReadMembers(object, document, element);
    }
}

template <class T>
bool WriteXml(const T& object, XmlDomDocument& document, XmlDomElement& element, const NamespaceMap& namespaces)
{
    if constexpr (BoundFamily<T>) {
        return object.Write(document, element, namespaces);
    } else {
        return WriteMembers(object, document, element, namespaces);
    }
}

template <class T>
std::unique_ptr<T> BuildXml(xercesc::XercesDOMParser& parser)
{
    const XmlDomDocument* document = parser.getDocument();
    if (document == nullptr || document->getDocumentElement() == nullptr) {
        return nullptr;
    }
    const XmlDomElement& root = *document->getDocumentElement();
    std::unique_ptr<T> object;
    if constexpr (FamilyRootClass<T>) {
        object = T::Create(*document, root);
    } else {
        object = std::make_unique<T>();
    }
    if (!object || !ReadXml(*object, *document, root)) {
        return nullptr;
    }
    return object;
}

template <class T>
std::unique_ptr<T> LoadXml(std::istream& stream, const std::filesystem::path& schemaFolder)
{
    const auto parser = ParseXmlStream(stream, schemaFolder, DocumentSchemaOf<T>());
    return parser ? BuildXml<T>(*parser) : nullptr;
}

template <class T>
std::unique_ptr<T> LoadXmlFile(const std::filesystem::path& path)
{
    const auto parser = ParseXmlFile(path, DocumentSchemaOf<T>());
    return parser ? BuildXml<T>(*parser) : nullptr;
}

namespace XmlBindingDetail {

template <class T>
const std::string& TypeNameOf(const T& object)
{
    if constexpr (BoundFamily<T>) {
        return object.GetTypeName();
    } else {
        static const std::string name(T::TypeName);
        return name;
    }
}

template <class T>
std::optional<std::string> Serialize(const T& object, bool writeType, const std::optional<Uri>& rootNamespace,
                                     const std::string& rootName, const NamespaceMap& namespaces,
                                     std::filesystem::path schemaFolder)
{
    const XmlDocumentRequest request{writeType,  rootNamespace,           rootName,
                                     TypeNameOf(object), namespaces, DocumentSchemaOf<T>(),
                                     std::move(schemaFolder)};
    return WriteXmlDocument(request, [&object, &namespaces](XmlDomDocument& document, XmlDomElement& root) {
        return WriteXml(object, document, root, namespaces);
    });
}

}  // namespace XmlBindingDetail

template <class T>
bool SaveXmlToTarget(xercesc::XMLFormatTarget& target, const T& object, bool writeType,
                     const std::optional<Uri>& rootNamespace, const std::string& rootName,
                     const NamespaceMap& namespaces)
{
    const auto bytes = XmlBindingDetail::Serialize(object, writeType, rootNamespace, rootName, namespaces, {});
    return bytes && WriteXmlBytes(target, *bytes);
}

template <class T>
bool SaveXml(std::ostream& stream, const T& object, bool writeType, const std::optional<Uri>& rootNamespace,
             const std::string& rootName, const NamespaceMap& namespaces)
{
    const auto bytes = XmlBindingDetail::Serialize(object, writeType, rootNamespace, rootName, namespaces, {});
    return bytes && WriteXmlBytes(stream, *bytes);
}

template <class T>
bool SaveXml(std::ostream& stream, const T& object, const NamespaceMap& namespaces, const std::string& rootName)
{
    return SaveXml(stream, object, FamilyRootClass<T>, T::Namespace(), rootName, namespaces);
}

template <class T>
bool SaveXmlFile(const std::filesystem::path& path, const T& object, bool writeType,
                 const std::optional<Uri>& rootNamespace, const std::string& rootName, const NamespaceMap& namespaces)
{
    const auto bytes =
        XmlBindingDetail::Serialize(object, writeType, rootNamespace, rootName, namespaces, path.parent_path());
    return bytes && ReplaceFileContents(path, *bytes);
}

template <class T>
bool SaveXmlFile(const std::filesystem::path& path, const T& object, const NamespaceMap& namespaces,
                 const std::string& rootName)
{
    return SaveXmlFile(path, object, FamilyRootClass<T>, T::Namespace(), rootName, namespaces);
}

}  // namespace Morvane::Dravik
