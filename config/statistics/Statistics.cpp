/*
 * Loads a statistics document from a stream or a file and accepts two names for its root element.
 * The text is read whole into memory because it may be parsed twice: first silently and without a
 * schema, to look at the root, then with the schema to build the object. If the root has the
 * earlier name, it is renamed in the DOM and the tree is written out again, so that the second
 * parse sees only the declared name. Otherwise the second parse gets the original bytes. Trouble
 * in the first pass is not an error of the load: it only means that nothing was renamed, and the
 * second parse decides.
 */
#include "config/statistics/Statistics.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMImplementationRegistry.hpp>
#include <xercesc/dom/DOMLSOutput.hpp>
#include <xercesc/dom/DOMLSSerializer.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/XMLException.hpp>

#include "config/xml/XmlDocument.h"
#include "config/xml/XmlText.h"

namespace Morvane::Dravik::Tervalis::Statistics {

namespace {

namespace fs = std::filesystem;

// The root element name that earlier versions wrote and the one the schema declares.
constexpr std::string_view EarlierRootName = "Statistics";
constexpr std::string_view DeclaredRootName = "TervalisStatistics";

// Collects nothing: the look at the root element is silent, the validating parse that
// follows reports what is wrong with the document.
class SilentErrorHandler final : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    // Neither callback throws, so parse() returns normally even for malformed text. The flag is
    // how the caller learns of it.
    void error(const xercesc::SAXParseException&) override { failed = true; }
    void fatalError(const xercesc::SAXParseException&) override { failed = true; }
    void resetErrors() override {}

    bool failed = false;
};

// Writes the DOM as UTF-8 text. An empty string means failure, which cannot be mistaken for a
// result, since a document with a root element always gives some text.
std::string Serialize(xercesc::DOMDocument& document)
{
    auto* implementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"LS");
    if (implementation == nullptr) {
        return {};
    }
    // Xerces leaves both created objects to the caller to release, hence the handles.
    XmlHandle<xercesc::DOMLSSerializer> serializer(implementation->createLSSerializer());
    XmlHandle<xercesc::DOMLSOutput> output(implementation->createLSOutput());
    if (!serializer || !output) {
        return {};
    }
    xercesc::MemBufFormatTarget target;
    output->setByteStream(&target);
    // Without an explicit encoding the serializer would take the one of the source document, and
    // the returned bytes would not always be UTF-8.
    output->setEncoding(u"UTF-8");
    if (!serializer->write(&document, output.get())) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

// The document with its root element renamed from the earlier name to the declared one
// (prefix and namespace kept); nullopt when the bytes are not a well-formed document whose
// root element has the earlier name in the statistics namespace.
std::optional<std::string> WithDeclaredRootName(const std::string& bytes)
{
    auto parser = CreateXmlParser();
    // The schema declares only the new root name, so a validating parse would reject the very
    // documents that this function looks for.
    parser->setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    parser->setDoSchema(false);
    SilentErrorHandler errors;
    parser->setErrorHandler(&errors);
    try {
        xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), u"statistics");
        parser->parse(input);
    } catch (const xercesc::XMLException&) {
        return std::nullopt;
    } catch (const xercesc::DOMException&) {
        return std::nullopt;
    }
    xercesc::DOMDocument* document = parser->getDocument();
    // Malformed text arrives here through the flag, not through the catch blocks above, so the
    // tree must not be used before this test.
    if (errors.failed || document == nullptr || document->getDocumentElement() == nullptr) {
        return std::nullopt;
    }
    xercesc::DOMElement* root = document->getDocumentElement();
    // The local name leaves out the prefix, so "statistics:Statistics" and a plain "Statistics"
    // with a default namespace both match. The null test comes before the URI is converted and
    // parsed below.
    if (XmlToString(root->getLocalName()) != EarlierRootName || root->getNamespaceURI() == nullptr) {
        return std::nullopt;
    }
    try {
        // Compared as parsed URIs, not as text. A namespace that does not parse ends in the catch
        // below and counts as a foreign one.
        if (!(ParseUri(XmlToString(root->getNamespaceURI())) == *StatisticsNamespace())) {
            return std::nullopt;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const std::string prefix = XmlToString(root->getPrefix());
    // The prefix "statistics" gives "statistics:TervalisStatistics"; without a prefix the bare
    // declared name is used.
    const std::string name = prefix.empty() ? std::string(DeclaredRootName) : prefix + ":" + std::string(DeclaredRootName);
    try {
        // Keeping prefix and namespace matters beyond the root: xsi:type values such as
        // "statistics:EventList" are plain text that a rename does not adjust, and they still have
        // to resolve against the root's declarations.
        document->renameNode(root, root->getNamespaceURI(), XmlChars(XmlName(name)));
    } catch (const xercesc::DOMException&) {
        return std::nullopt;
    }
    std::string renamed = Serialize(*document);
    if (renamed.empty()) {
        return std::nullopt;
    }
    return renamed;
}

// The last step of each load path: a failed parse arrives as a null parser and leaves as a null
// document.
std::unique_ptr<Statistics> Build(const std::unique_ptr<xercesc::XercesDOMParser>& parser)
{
    return parser ? BuildXml<Statistics>(*parser) : nullptr;
}

// Makes one validating parse, of either the renamed text or the original bytes. No renamed text is
// the normal case for a document that already has the declared root.
std::unique_ptr<Statistics> LoadBytes(const std::string& bytes, const fs::path& schemaFolder)
{
    if (const auto renamed = WithDeclaredRootName(bytes)) {
        return Build(ParseXmlBuffer(*renamed, schemaFolder, Statistics::DocumentSchema));
    }
    return Build(ParseXmlBuffer(bytes, schemaFolder, Statistics::DocumentSchema));
}

}  // namespace

std::unique_ptr<Statistics> LoadStatistics(std::istream& input, const fs::path& schemaFolder)
{
    // Reads from the stream's current position to its end. The buffer iterators skip no white
    // space, so the parser gets the bytes unchanged.
    const std::string bytes{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    return LoadBytes(bytes, schemaFolder);
}

std::unique_ptr<Statistics> LoadStatisticsFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // The parser reports the unreadable file.
        return Build(ParseXmlFile(path, Statistics::DocumentSchema));
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The schema is looked for in the folder that holds the document.
    return LoadBytes(bytes, path.parent_path());
}

}  // namespace Morvane::Dravik::Tervalis::Statistics
