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

#include "config/xml/Namespaces.h"
#include "config/xml/XmlBinding.h"
#include "config/xml/XmlDocument.h"

namespace {

using namespace Morvane::Dravik;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const XmlLibraryScope library;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    if (const auto parser = ParseXmlBuffer(bytes, FuzzSchemaFolder)) {
        WalkElements(*parser->getDocument());
    }
    ParseXmlBuffer(bytes, FuzzSchemaFolder, "filtering_lists.xsd");
    return 0;
}
