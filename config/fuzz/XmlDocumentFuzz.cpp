// Fuzz entry point of the document parser and the bound-type readers and writers.
//
// Each input is parsed as a document of its own (validated when it names a schema, with a
// schema folder that holds nothing but the program's own schemas), every element's text
// and xsi:type are read, and the input is loaded and, when it loads, saved again as each
// document type, which validates it against that type's own schema.
//
// Logging and the parser's reports on the standard streams are off while an input runs, so the
// run goes at the parser's speed rather than at the speed of writing one error line per input.
//
// Built as a libFuzzer program with -DMORVANE_FUZZ=ON and clang; the normal test program
// runs it over fixed seeds and fixed random and mutated inputs.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include <boost/log/core/core.hpp>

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

// A stream buffer that drops everything written to it.
class NullBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Turns the process logger and the standard output and error streams off while it lives, and
// restores them as they were.
class QuietRun {
public:
    QuietRun()
        : wasLogging_(boost::log::core::get()->set_logging_enabled(false)),
          out_(std::cout.rdbuf(&nothing_)),
          error_(std::cerr.rdbuf(&nothing_))
    {
    }
    ~QuietRun()
    {
        std::cerr.rdbuf(error_);
        std::cout.rdbuf(out_);
        boost::log::core::get()->set_logging_enabled(wasLogging_);
    }
    QuietRun(const QuietRun&) = delete;
    QuietRun& operator=(const QuietRun&) = delete;

private:
    NullBuffer nothing_;
    bool wasLogging_;
    std::streambuf* out_;
    std::streambuf* error_;
};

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
    const QuietRun quiet;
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
