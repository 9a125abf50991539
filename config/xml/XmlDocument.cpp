/*
 * Parses XML under schema validation with Xerces-C and creates output documents that are ready to
 * be filled. The public parse functions end in Parse, which joins a parser, an error handler and a
 * schema resolver and hands the parser, owner of the parsed document, to the caller when no error
 * was counted. Grammars of embedded document schemas come from a cache shared by all parses under
 * the library's lock. The remaining helpers interpret prefixes and type attributes by what the
 * document element declares, and log the references that this rule leaves unused.
 */
#include "config/xml/XmlDocument.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMConfiguration.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMImplementationRegistry.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "config/xml/Namespaces.h"
#include "config/xml/ParserErrorHandler.h"
#include "config/xml/SchemaResolver.h"
#include "config/xml/XmlLibrary.h"
#include "schemas/SchemaFiles.h"

namespace Morvane::Dravik {

namespace xml = xercesc;

namespace {

// Internal entity expansions one document may make.
constexpr XMLSize_t EntityExpansionLimit = 1000;

// A parser that refuses document type declarations and bounds entity expansion; with a pool,
// it takes its grammars from there.
class HardenedDomParser final : public xml::XercesDOMParser {
public:
    explicit HardenedDomParser(xml::XMLGrammarPool* grammars = nullptr)
        : xml::XercesDOMParser(nullptr, xml::XMLPlatformUtils::fgMemoryManager, grammars)
    {
        securityManager_.setEntityExpansionLimit(EntityExpansionLimit);
        // The parser keeps only a pointer to the security manager, which is why the manager is a
        // member and lives as long as the parser does.
        setSecurityManager(&securityManager_);
        setLoadExternalDTD(false);
        // When the installed resolver supplies nothing for a location, Xerces would by default
        // open that location itself, from disk or network. This turns the fallback off.
        setDisableDefaultEntityResolution(true);
        // With this set a DOCTYPE is an error, so a document cannot declare entities of its own;
        // the expansion limit above is a second bound behind it.
        getScanner()->setDisallowDTD(true);
    }

private:
    xml::SecurityManager securityManager_;
};

// The grammars of document schemas that are the program's own (they and every schema they
// import are embedded, so they are the same whatever the schema folder): parsed once, then
// shared, read-only, by every parse that validates against that document schema. They are made
// with the XML library and kept with its life (config/xml/XmlLibrary.h): the last end of the
// library releases them first.
class DocumentGrammarCache {
public:
    // The locked pool holding the schema and its imports; null when the schema is not wholly
    // the program's own or cannot be loaded (the caller then loads it itself, as before), or
    // when the library was not started through InitializeXmlLibrary.
    static xml::XMLGrammarPool* Find(std::string_view documentSchema, const std::filesystem::path& schemaFolder)
    {
        // Held through the whole load, so threads that ask for the same schema at once wait and
        // then share one pool. The returned raw pointer is used after the lock is released. That
        // works because entries are not removed before Release, so a caller must keep the library
        // started until its parse is over.
        const std::lock_guard guard(XmlLibraryLife::lock);
        if (XmlLibraryLife::starts == 0) {
            return nullptr;
        }
        // Release sets kept_ back to null, so the first call after a restart of the library makes
        // a new map and registers Release again.
        if (kept_ == nullptr) {
            kept_ = new Pools;
            XmlLibraryLife::releaseKept = &Release;
        }
        // The transparent comparison (std::less<>) lets the string_view be looked up without
        // building a string. The key is the name as the caller spelled it, and the folder is no
        // part of it, because Load rejects a grammar that took anything from the folder.
        if (const auto found = kept_->find(documentSchema); found != kept_->end()) {
            return found->second.get();
        }
        // The embedded schemas are looked up by a normal path with forward slashes:
        // "types/../Drawing.xsd" is asked for as "Drawing.xsd". A name that is not embedded leaves
        // here without the cost of a load.
        if (!Tervalis::Schemas::GetSchemaText(std::filesystem::path(documentSchema).lexically_normal().generic_string())) {
            return nullptr;
        }
        auto pool = Load(documentSchema, schemaFolder);
        // A failure is not remembered, so the next call for this schema tries the load again.
        if (!pool) {
            return nullptr;
        }
        return kept_->emplace(std::string(documentSchema), std::move(pool)).first->second.get();
    }

private:
    using Pools = std::map<std::string, std::unique_ptr<xml::XMLGrammarPool>, std::less<>>;

    static std::unique_ptr<xml::XMLGrammarPool> Load(std::string_view documentSchema,
                                                     const std::filesystem::path& schemaFolder)
    {
        auto pool = std::make_unique<xml::XMLGrammarPoolImpl>(xml::XMLPlatformUtils::fgMemoryManager);
        // Quiet, because a null result makes Parse load the same grammar again with its own
        // handler, which does the reporting; otherwise each problem would be reported twice.
        ParserErrorHandler errors(ParserErrorHandler::Reporting::Quiet);
        HardenedDomParser loader(pool.get());
        loader.setDoNamespaces(true);
        loader.setDoSchema(true);
        SchemaResolver resolver(schemaFolder, errors);
        loader.setErrorHandler(&errors);
        loader.setXMLEntityResolver(&resolver);
        bool loaded = false;
        try {
            loaded = resolver.LoadDocumentGrammar(loader, documentSchema);
        } catch (...) {
            loaded = false;
        }
        // The resolver is declared after the loader and therefore destroyed before it, so the
        // loader must not keep pointing at it.
        loader.setErrorHandler(nullptr);
        loader.setXMLEntityResolver(nullptr);
        // Errors can be counted even when the load itself returns true, so both are checked. A
        // grammar with a part served from the folder depends on that folder and must not be shared
        // with parses that use another one.
        if (!loaded || errors.ErrorCount() != 0 || resolver.ServedFromFolder()) {
            return nullptr;
        }
        // A locked pool accepts no further grammars, which is what lets several parsers read it at
        // the same time. It must therefore come after the load, not before it.
        pool->lockPool();
        return pool;
    }

    // Called under the library's lock before its last end.
    static void Release()
    {
        // The grammars were allocated with the library's memory manager, so they have to be
        // deleted while the library is still running.
        delete kept_;
        kept_ = nullptr;
    }

    // Guarded by the library's lock; a plain pointer, so that no destructor of the process's
    // statics runs after the library has ended.
    static inline Pools* kept_ = nullptr;
};

}  // namespace

namespace {

std::unique_ptr<xml::XercesDOMParser> CreateParser(xml::XMLGrammarPool* grammars)
{
    auto parser = std::make_unique<HardenedDomParser>(grammars);
    // Auto mode validates only a document that names a grammar; Parse raises this to Val_Always
    // when it is given a document schema.
    parser->setValidationScheme(xml::XercesDOMParser::Val_Auto);
    parser->setDoNamespaces(true);
    parser->setDoSchema(true);
    // Makes a validation error end the parse like a well-formedness error, instead of going on
    // through the rest of the document.
    parser->setValidationConstraintFatal(true);
    return parser;
}

}  // namespace

std::unique_ptr<xml::XercesDOMParser> CreateXmlParser()
{
    // Without a shared pool the parser keeps its grammars to itself. It also has no error handler
    // or entity resolver yet; since default resolution is off, a caller that wants schemas loaded
    // must install a resolver.
    return CreateParser(nullptr);
}

namespace {

std::unique_ptr<xml::XercesDOMParser> Parse(std::string_view bytes, const std::filesystem::path& schemaFolder,
                                            const std::string& systemId, std::string_view documentSchema,
                                            const std::string* readFailure)
{
    ParserErrorHandler errors;
    // A read failure takes the same reporting path as a parse error. The other arguments are not
    // looked at in this case, so callers pass them empty.
    if (readFailure != nullptr) {
        errors.ReportFatalError(*readFailure);
        return nullptr;
    }
    // Null both when no document schema is given and when the schema cannot be cached. In the
    // second case the grammar is loaded below into this parser's own pool.
    xml::XMLGrammarPool* cached =
        documentSchema.empty() ? nullptr : DocumentGrammarCache::Find(documentSchema, schemaFolder);
    auto parser = CreateParser(cached);
    SchemaResolver resolver(schemaFolder, errors);
    parser->setErrorHandler(&errors);
    parser->setXMLEntityResolver(&resolver);
    try {
        bool grammarReady = true;
        if (!documentSchema.empty()) {
            // A cached pool already holds the grammar and is locked, so the load is skipped for
            // it. Otherwise the resolver loads it into this parser, and the document is parsed
            // only if that succeeds.
            grammarReady = cached != nullptr || resolver.LoadDocumentGrammar(*parser, documentSchema);
            // These three settings work together: the parse uses the grammar loaded beforehand,
            // ignores the schema locations the document names, and validates even a document that
            // names none. Leaving out the last would let a document without a schema reference
            // through unchecked.
            parser->useCachedGrammarInParse(true);
            parser->setLoadSchema(false);
            parser->setValidationScheme(xml::XercesDOMParser::Val_Always);
        }
        if (grammarReady) {
            const auto systemIdText = ToXmlText(systemId).value_or(u"");
            // The final false leaves the bytes owned by the caller, so they must stay alive until
            // parse returns. They are not copied.
            xml::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                          XmlChars(systemIdText), false);
            parser->parse(source);
        }
    } catch (const xml::XMLException& exception) {
        // Library exceptions become counted errors, so the single check after the try block
        // decides the result for thrown and reported failures alike.
        errors.ReportFatalError(XmlToString(exception.getMessage()));
    } catch (const xml::SAXException& exception) {
        errors.ReportFatalError(XmlToString(exception.getMessage()));
    } catch (const xml::DOMException& exception) {
        errors.ReportFatalError(XmlToString(exception.getMessage()));
    }
    // The parser outlives this call, while the handler and the resolver are locals of it. Both
    // must be detached before the parser is returned.
    parser->setErrorHandler(nullptr);
    parser->setXMLEntityResolver(nullptr);
    if (errors.ErrorCount() != 0) {
        return nullptr;
    }
    return parser;
}

std::string FolderSystemId(const std::filesystem::path& schemaFolder)
{
    // The slash marks the path as a folder when it serves as a base. Relative to "/data/in/" the
    // location "a.xsd" means "/data/in/a.xsd"; relative to "/data/in" it would mean "/data/a.xsd".
    return SchemaResolver::NormalFolder(schemaFolder).string() + "/";
}

}  // namespace

std::unique_ptr<xml::XercesDOMParser> ParseXmlBuffer(std::string_view bytes, const std::filesystem::path& schemaFolder,
                                                     std::string_view documentSchema)
{
    return Parse(bytes, schemaFolder, FolderSystemId(schemaFolder), documentSchema, nullptr);
}

std::unique_ptr<xml::XercesDOMParser> ParseXmlStream(std::istream& input, const std::filesystem::path& schemaFolder,
                                                     std::string_view documentSchema)
{
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration. Stream buffer iterators take every byte, white space included.
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    return ParseXmlBuffer(bytes, schemaFolder, documentSchema);
}

std::unique_ptr<xml::XercesDOMParser> ParseXmlFile(const std::filesystem::path& file, std::string_view documentSchema)
{
    const auto absolute = SchemaResolver::NormalFolder(file);
    std::ifstream input(absolute, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // Testing after the read is fine: a file that did not open yields no bytes, and the empty
    // string is not used on this path.
    if (!input.is_open()) {
        const std::string failure = "unable to open the file " + absolute.string();
        return Parse({}, {}, {}, {}, &failure);
    }
    if (input.bad()) {
        const std::string failure = "unable to read the file " + absolute.string();
        return Parse({}, {}, {}, {}, &failure);
    }
    // The file's folder becomes the schema folder, and its full path the system id against which
    // relative locations resolve.
    return Parse(bytes, absolute.parent_path(), absolute.string(), documentSchema, nullptr);
}

xml::DOMElement* CreateXmlDocument(xml::XMLFormatTarget& target, bool writeType, const std::optional<Uri>& rootNamespace,
                                   const std::string& rootName, const std::string& typeName,
                                   const NamespaceMap& namespaces, XmlHandle<xml::DOMDocument>& document,
                                   XmlHandle<xml::DOMLSSerializer>& serializer, XmlHandle<xml::DOMLSOutput>& output)
{
    const std::string* rootPrefix = nullptr;
    // A root without a namespace needs no prefix and gets its bare name. One with a namespace must
    // find it in the map, since the qualified name below is built from that prefix.
    if (rootNamespace) {
        rootPrefix = namespaces.FindPrefix(rootNamespace);
        if (rootPrefix == nullptr) {
            return nullptr;
        }
    }

    xml::DOMImplementation* implementation = xml::DOMImplementationRegistry::getDOMImplementation(u"Core LS");
    if (implementation == nullptr) {
        document.reset();
        return nullptr;
    }
    const std::string qualifiedName = rootPrefix != nullptr ? *rootPrefix + ":" + rootName : rootName;
    const auto namespaceText = rootNamespace ? std::optional(XmlName(UriToString(*rootNamespace))) : std::nullopt;
    // No namespace is passed as a null pointer. From here on a failure returns null but leaves the
    // objects made so far in the caller's handles, which release them.
    document.reset(implementation->createDocument(namespaceText ? XmlChars(*namespaceText) : nullptr,
                                                  XmlChars(XmlName(qualifiedName)), nullptr));
    if (!document) {
        return nullptr;
    }
    serializer.reset(implementation->createLSSerializer());
    if (!serializer) {
        return nullptr;
    }
    output.reset(implementation->createLSOutput());
    if (!output) {
        return nullptr;
    }
    xml::DOMConfiguration* configuration = serializer->getDomConfig();
    // Setting a parameter that the serializer does not support throws a DOMException, hence the
    // question first.
    if (configuration->canSetParameter(xml::XMLUni::fgDOMWRTFormatPrettyPrint, true)) {
        configuration->setParameter(xml::XMLUni::fgDOMWRTFormatPrettyPrint, true);
    }
    serializer->setNewLine(u"\n");
    // The output only refers to the target and does not own it, so the target must live until the
    // serializer has written.
    output->setByteStream(&target);

    xml::DOMElement* root = document->getDocumentElement();
    const std::u16string xmlnsNamespace = XmlName(XmlnsNamespaceText);
    // Set in the xmlns namespace so that the DOM treats it as a namespace declaration and not as
    // an ordinary attribute.
    root->setAttributeNS(XmlChars(xmlnsNamespace), u"xmlns:xsi", XmlChars(XmlName(SchemaInstanceNamespaceText)));
    std::string schemaLocation;
    for (const auto& [prefix, mapping] : namespaces) {
        // The declaration made above stands; an "xsi" entry in the map would replace it and could
        // bind the prefix used below to another namespace.
        if (prefix == "xsi") {
            continue;
        }
        const std::string text = mapping.ns ? UriToString(*mapping.ns) : std::string();
        root->setAttributeNS(XmlChars(xmlnsNamespace), XmlChars(XmlName("xmlns:" + prefix)), XmlChars(XmlName(text)));
        if (!mapping.schemaFile.empty()) {
            if (!schemaLocation.empty()) {
                schemaLocation += ' ';
            }
            // The value is a flat list of namespace and file pairs. Entries for urn:a with a.xsd
            // and then urn:b with b.xsd give "urn:a a.xsd urn:b b.xsd".
            schemaLocation += text + ' ' + mapping.schemaFile;
        }
    }
    // The type name is written under the root's own prefix, so the type is taken to belong to the
    // root's namespace. With prefix "d" and type "Circle" the value is "d:Circle".
    if (writeType && rootPrefix != nullptr) {
        root->setAttribute(u"xsi:type", XmlChars(XmlName(*rootPrefix + ":" + typeName)));
    }
    if (!schemaLocation.empty()) {
        root->setAttribute(u"xsi:schemaLocation", XmlChars(XmlName(schemaLocation)));
    }
    return root;
}

QualifiedName ResolveQualifiedName(const std::string& reference, const xml::DOMNode& scope)
{
    // Only the declarations on the document element count: a prefix declared further down
    // is not found.
    const xml::DOMDocument* document = scope.getNodeType() == xml::DOMNode::DOCUMENT_NODE
                                           ? static_cast<const xml::DOMDocument*>(&scope)
                                           : scope.getOwnerDocument();
    // getOwnerDocument is null for a document node, which is why such a scope is used directly
    // above.
    const xml::DOMElement* lookup = document != nullptr ? document->getDocumentElement() : nullptr;
    QualifiedName name;
    const auto colon = reference.find(':');
    if (colon == std::string::npos) {
        // No prefix: no namespace, whatever default namespace is declared.
        name.localName = reference;
        return name;
    }
    // The split is at the first colon: "d:Circle" gives the prefix "d" and the local name
    // "Circle", while "a:b:c" gives "a" and "b:c".
    const auto prefix = ToXmlText(reference.substr(0, colon));
    name.localName = reference.substr(colon + 1);
    // An empty prefix, as in ":Circle", must not reach the lookup, where it could match the
    // default namespace. The local name is already set, so the result is "Circle" without a
    // namespace.
    if (!prefix || prefix->empty() || lookup == nullptr) {
        return name;
    }
    const XMLCh* bound = lookup->lookupNamespaceURI(XmlChars(*prefix));
    if (bound != nullptr && *bound != 0) {
        name.ns = ParseUri(XmlToString(bound));
    }
    return name;
}

std::optional<std::string> FindXsiType(const xml::DOMElement& element)
{
    // The first attribute "<prefix>:type" whose prefix the document element binds to the
    // schema-instance namespace; a binding made further down does not count.
    const xml::DOMDocument* document = element.getOwnerDocument();
    const xml::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    const xml::DOMNamedNodeMap* attributes = element.getAttributes();
    if (root == nullptr || attributes == nullptr) {
        return std::nullopt;
    }
    constexpr std::u16string_view Suffix = u":type";
    const std::u16string schemaInstance = XmlName(SchemaInstanceNamespaceText);
    // This is the order of the DOM attribute map, which need not be the order in the document's
    // text.
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const xml::DOMNode* attribute = attributes->item(i);
        const std::u16string_view name(reinterpret_cast<const char16_t*>(attribute->getNodeName()));
        // A prefix of at least one character is required: "xsi:type" has 8 characters and the
        // suffix 5, which leaves "xsi", while "type" and ":type" are passed over. The prefix may
        // have any spelling, because what it is bound to decides.
        if (name.size() <= Suffix.size() || name.substr(name.size() - Suffix.size()) != Suffix) {
            continue;
        }
        const std::u16string prefix(name.substr(0, name.size() - Suffix.size()));
        const XMLCh* bound = root->lookupNamespaceURI(XmlChars(prefix));
        if (bound != nullptr && reinterpret_cast<const char16_t*>(bound) == schemaInstance) {
            return XmlToString(attribute->getNodeValue());
        }
    }
    return std::nullopt;
}

std::string ElementPath(const xml::DOMElement& element)
{
    std::string path;
    // Climbs from the element to its ancestors and stops at the document node, which is not an
    // element. Each name found goes in front: "Shapes", then "Drawing/Shapes".
    for (const xml::DOMNode* node = &element; node != nullptr && node->getNodeType() == xml::DOMNode::ELEMENT_NODE;
         node = node->getParentNode()) {
        const std::string name = XmlToString(node->getNodeName());
        path = path.empty() ? name : name + "/" + path;
    }
    return path;
}

namespace {

// Document text in a log line: quoted, control characters escaped.
std::string Quoted(const std::string& text)
{
    return "\"" + Common::Windows::EscapedUtf8(Logging::ToWide(text.c_str())) + "\"";
}

}  // namespace

void WarnUnmatchedTypeReference(const std::string& reference, const xml::DOMElement& element)
{
    const auto colon = reference.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : reference.substr(0, colon);
    const xml::DOMDocument* document = element.getOwnerDocument();
    const xml::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    const auto prefixText = ToXmlText(prefix);
    // The same lookup at the document element that ResolveQualifiedName makes, so the message
    // gives the reason for which the reference was not resolved.
    const XMLCh* bound = root != nullptr && prefixText && !prefixText->empty()
                             ? root->lookupNamespaceURI(XmlChars(*prefixText))
                             : nullptr;
    if (!prefix.empty() && (bound == nullptr || *bound == 0)) {
        // Asked again from the element itself, which also sees declarations on it and on its
        // ancestors. A hit here means that the prefix exists but is declared too far down to
        // count.
        const XMLCh* inScope = prefixText ? element.lookupNamespaceURI(XmlChars(*prefixText)) : nullptr;
        LOG_WARNING << "Element " << Quoted(ElementPath(element)) << " is left out: its xsi:type " << Quoted(reference)
                    << " uses the prefix " << Quoted(prefix) << ", which the document element does not declare"
                    << (inScope != nullptr && *inScope != 0 ? " (it is declared below the document element)" : "");
        return;
    }
    // Reached when the reference has no prefix or its prefix is declared at the document element,
    // so the cause is the name or its namespace.
    LOG_WARNING << "Element " << Quoted(ElementPath(element)) << " is left out: its xsi:type " << Quoted(reference)
                << " names no class it may hold";
}

void WarnIgnoredTypeAttribute(const xml::DOMElement& element)
{
    const xml::DOMDocument* document = element.getOwnerDocument();
    const xml::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    const xml::DOMNamedNodeMap* attributes = element.getAttributes();
    if (root == nullptr || attributes == nullptr) {
        return;
    }
    constexpr std::u16string_view Suffix = u":type";
    const std::u16string schemaInstance = XmlName(SchemaInstanceNamespaceText);
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const xml::DOMNode* attribute = attributes->item(i);
        const std::u16string_view name(reinterpret_cast<const char16_t*>(attribute->getNodeName()));
        // The same test as in FindXsiType; the two must stay alike, or this warning would cover
        // other attributes than those passed over there.
        if (name.size() <= Suffix.size() || name.substr(name.size() - Suffix.size()) != Suffix) {
            continue;
        }
        const std::u16string prefix(name.substr(0, name.size() - Suffix.size()));
        const XMLCh* inScope = element.lookupNamespaceURI(XmlChars(prefix));
        const XMLCh* atRoot = root->lookupNamespaceURI(XmlChars(prefix));
        // Warns only where the two lookups differ. If the element itself declares xmlns:i for the
        // schema-instance namespace and the document element does not, its "i:type" is reported.
        // On the document element both lookups give the same answer, so nothing is logged.
        if (inScope != nullptr && reinterpret_cast<const char16_t*>(inScope) == schemaInstance &&
            (atRoot == nullptr || reinterpret_cast<const char16_t*>(atRoot) != schemaInstance)) {
            LOG_WARNING << "Element " << Quoted(ElementPath(element)) << ": the attribute "
                        << Quoted(XmlToString(attribute->getNodeName())) << " is not taken as xsi:type, "
                        << "since the document element does not declare its prefix; the element is read as its base type";
            // One warning for an element is enough, even if a second attribute would match.
            return;
        }
    }
}

std::string GetElementText(const xml::DOMElement& element)
{
    const xml::DOMNode* child = element.getFirstChild();
    // A comment inside the text splits it into several nodes, so "ab", a comment and "cd" are
    // three children and give an empty result, not "abcd".
    if (child == nullptr || child->getNextSibling() != nullptr) {
        return {};
    }
    return XmlToString(child->getNodeValue());
}

}  // namespace Morvane::Dravik
