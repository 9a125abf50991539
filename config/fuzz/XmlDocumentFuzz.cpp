// Fuzz entry point of the document parser and the bound-type readers and writers.
//
// Each input is parsed as a document of its own (validated when it names a schema, with a
// schema folder that holds nothing but the program's own schemas), every element's text
// and xsi:type are read, and the input is loaded and, when it loads, saved again as each
// document type, which validates it against that type's own schema.
//
// Built as a libFuzzer program with -DMORVANE_FUZZ=ON and clang; the normal test program
// runs it over fixed seeds and fixed random and mutated inputs.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <xercesc/dom/DOMNodeList.hpp>

#include "config/types/FilteringList.h"
#include "config/types/FilteringListUpdate.h"
#include "config/types/PathDiffs.h"
#include "config/types/UpdateIndex.h"
#include "config/xml/Namespaces.h"
#include "config/xml/XmlBinding.h"
#include "config/xml/XmlDocument.h"

namespace {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis::Cfg;

// A folder that does not exist: only the embedded schemas can be found.
const char* const FuzzSchemaFolder = "/nonexistent/morvane-fuzz-schemas";

void WalkElements(const xercesc::DOMDocument& document)
{
    const xercesc::DOMNodeList* elements = document.getElementsByTagName(u"*");
    for (XMLSize_t i = 0; i < elements->getLength(); ++i) {
        const auto& element = static_cast<const xercesc::DOMElement&>(*elements->item(i));
        GetElementText(element);
        if (const auto reference = FindXsiType(element)) {
            try {
                ResolveQualifiedName(*reference, element);
            } catch (const std::runtime_error&) {
                // A prefix bound to a namespace outside the URI grammar.
            }
        }
    }
}

// Builds T from the parsed document and writes it again.
template <class T>
void BuildAndSave(xercesc::XercesDOMParser& parser, const NamespaceMap& namespaces)
{
    if (const auto object = BuildXml<T>(parser)) {
        std::ostringstream out;
        SaveXml<T>(out, *object, namespaces, "Root");
    }
}

// Loads the bytes as a document of type T, validated against T's own schema.
template <class T>
void Load(const std::string& bytes)
{
    std::istringstream in(bytes);
    LoadXml<T>(in, FuzzSchemaFolder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const XmlLibraryScope library;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    static const NamespaceMap namespaces{{"cfg", {ConfigurationNamespace(), ""}}};

    if (const auto parser = ParseXmlBuffer(bytes, FuzzSchemaFolder)) {
        WalkElements(*parser->getDocument());
        BuildAndSave<FilteringList>(*parser, namespaces);
        BuildAndSave<FilteringListUpdate>(*parser, namespaces);
        BuildAndSave<Index>(*parser, namespaces);
        BuildAndSave<ExtendedPath>(*parser, namespaces);
        BuildAndSave<ExtendedPathDiff>(*parser, namespaces);
        BuildAndSave<MonitoredExtendedPathDiff>(*parser, namespaces);
    }
    Load<FilteringList>(bytes);
    Load<FilteringListUpdate>(bytes);
    Load<Index>(bytes);
    return 0;
}
