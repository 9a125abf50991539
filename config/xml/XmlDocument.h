#pragma once

// Parsing, output documents and small DOM helpers over Xerces-C.
//
// Parsing validates against XML Schemas and never fetches anything:
//  - schemas are served only from the program's schema folder; a schema location that
//    names a URL, an absolute path or a place outside that folder is refused, and a
//    refused or missing schema is an error (the parse fails);
//  - the program's own schemas (schemas/, embedded in the program) are served for their
//    relative names before any file of the folder, so a schema file changed on disk does
//    not weaken validation;
//  - document type declarations are refused, so no DTD or external entity is read and no
//    entity is expanded;
//  - with a document schema given (the schema file of the bound type, relative to the
//    schema folder), that grammar is loaded first and the document must validate against
//    it whatever it names itself (no schema, a remote one, one outside the folder);
//    without one, a document is validated exactly when it names a schema.
// Every diagnostic is written to the standard output (warnings) or the standard error
// (errors) and logged at error severity as "Parsing error message: <kind> (<line>:<column>):
// <message>"; any error or fatal error makes the parse return null.
//
// The XML library must be started (config/xml/XmlLibrary.h) before any of these is called.
// The functions keep no state: any thread may parse and write, each on its own objects.

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMLSOutput.hpp>
#include <xercesc/dom/DOMLSSerializer.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "config/xml/NamespaceMap.h"
#include "config/xml/Uri.h"
#include "config/xml/XmlLibrary.h"
#include "config/xml/XmlText.h"

namespace Morvane::Dravik {

// A new parser: schema validation in "auto" mode, namespaces and schema processing on,
// validation-constraint errors fatal, document type declarations refused.
std::unique_ptr<xercesc::XercesDOMParser> CreateXmlParser();

// Parses everything that remains in the stream. Schema locations resolve against the
// schema folder (the current folder when empty). Null on any error.
std::unique_ptr<xercesc::XercesDOMParser> ParseXmlStream(std::istream& input,
                                                         const std::filesystem::path& schemaFolder,
                                                         std::string_view documentSchema = {});

// The same over bytes in memory.
std::unique_ptr<xercesc::XercesDOMParser> ParseXmlBuffer(std::string_view bytes,
                                                         const std::filesystem::path& schemaFolder,
                                                         std::string_view documentSchema = {});

// Parses a file; schema locations resolve against the file's own folder. An unreadable
// file is a fatal error. Null on any error.
std::unique_ptr<xercesc::XercesDOMParser> ParseXmlFile(const std::filesystem::path& file,
                                                       std::string_view documentSchema = {});

// Owning handles of XML library objects, released through the library's release().
struct XmlReleaser {
    template <class T>
    void operator()(T* object) const
    {
        if (object != nullptr) {
            object->release();
        }
    }
};
template <class T>
using XmlHandle = std::unique_ptr<T, XmlReleaser>;

// Creates an output document whose root element (rootName, in rootNamespace under the
// prefix of the first map entry with that namespace) declares xmlns:xsi and every map
// entry but "xsi", carries xsi:schemaLocation with the pairs of the entries that name a
// schema file, and xsi:type (prefix:typeName) when writeType is set and the root has a
// namespace. The serializer (pretty-printed, "\n" line ends) and the output, bound to the
// target, are handed back through the handles. Null when the root namespace is present
// but not in the map, or when the library cannot create an object.
xercesc::DOMElement* CreateXmlDocument(xercesc::XMLFormatTarget& target, bool writeType,
                                       const std::optional<Uri>& rootNamespace, const std::string& rootName,
                                       const std::string& typeName, const NamespaceMap& namespaces,
                                       XmlHandle<xercesc::DOMDocument>& document,
                                       XmlHandle<xercesc::DOMLSSerializer>& serializer,
                                       XmlHandle<xercesc::DOMLSOutput>& output);

// Resolves a type reference ("prefix:local") with the namespace declarations of the
// document element of the node's document (declarations further down do not count).
// Without a colon the local name is the whole text and there is no namespace, even where a
// default namespace is declared. An unbound prefix gives no namespace. Throws
// std::runtime_error when the bound namespace is not a URI of the Uri grammar.
QualifiedName ResolveQualifiedName(const std::string& reference, const xercesc::DOMNode& scope);

// The value of the element's first attribute "<prefix>:type" whose prefix the document
// element binds to the schema-instance namespace; nullopt when it has none.
std::optional<std::string> FindXsiType(const xercesc::DOMElement& element);

// The element's place in its document for messages: the tag names from the document element
// down, joined by '/' ("Drawing/Shapes").
std::string ElementPath(const xercesc::DOMElement& element);

// Logs a warning when the element is left out because its type reference ("prefix:local", the
// value of its xsi:type) matches no class: naming the element, and the prefix when the document
// element does not declare it (a prefix declared only on the element or between is not
// honoured, so such an item is lost at the next save).
void WarnUnmatchedTypeReference(const std::string& reference, const xercesc::DOMElement& element);

// Logs a warning when the element carries a "<prefix>:type" attribute whose prefix is bound to
// the schema-instance namespace only below the document element: it is not taken as xsi:type.
void WarnIgnoredTypeAttribute(const xercesc::DOMElement& element);

// The node value of the element's only child node; empty when the element has no child,
// several child nodes, or a child without a value (an element).
std::string GetElementText(const xercesc::DOMElement& element);

}  // namespace Morvane::Dravik
