#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedCurrentFolder.h"
#include "common/testing/TempDir.h"
#include "config/tests/TestDrawing.h"
#include "config/xml/Namespaces.h"
#include "config/xml/XmlBinding.h"
#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik::Testing {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ScopedLogCapture;

const std::string DrawingHead = std::string("<d:Drawing xmlns:d=\"") + DrawingNamespaceText +
                                "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// A document that breaks the drawing schema (Created is no date), naming the schema at the
// given location, or naming none when the location is empty.
std::string InvalidDrawing(const std::string& location)
{
    std::string text = DrawingHead;
    if (!location.empty()) {
        text += std::string(" xsi:schemaLocation=\"") + DrawingNamespaceText + " " + location + "\"";
    }
    return text + "><Title>t</Title><Created>never</Created><Visible>true</Visible><Origin><X>1</X><Y>2</Y></Origin>"
                  "<Focus><Label>f</Label></Focus></d:Drawing>";
}

std::string ValidDrawing(const std::string& location)
{
    std::string text = InvalidDrawing(location);
    return text.replace(text.find("never"), 5, "2020-01-02");
}

bool LogsParsingError(const ScopedLogCapture& capture)
{
    for (const auto& record : capture.Records()) {
        if (record.message.rfind("Parsing error message: ", 0) == 0 && record.severity == 4) {
            return true;
        }
    }
    return false;
}

class XmlParsing : public DrawingSchemaFolder {
protected:
    fs::path Write(const std::string& name, const std::string& text) const
    {
        const fs::path path = Folder() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }

    ScopedLogCapture capture_;
};

TEST_F(XmlParsing, ADocumentBreakingItsSchemaFailsByEveryRoute)
{
    const fs::path file = Write("drawing.xml", InvalidDrawing("drawing/drawing.xsd"));
    std::istringstream stream(InvalidDrawing("drawing/drawing.xsd"));
    EXPECT_FALSE(ParseXmlStream(stream, Folder()));
    EXPECT_FALSE(ParseXmlFile(file));
    EXPECT_FALSE(LoadXmlFile<Drawing>(file));
    {
        Morvane::Testing::ScopedCurrentFolder current(Folder());
        std::istringstream relative(InvalidDrawing("drawing/drawing.xsd"));
        EXPECT_FALSE(LoadXml<Drawing>(relative, {}));
    }
    EXPECT_TRUE(LogsParsingError(capture_));
    EXPECT_TRUE(capture_.Contains("Parsing error message: Error (1:273): incomplete date value 'never'"));

    // The same document with a valid date loads by every route.
    const fs::path valid = Write("valid.xml", ValidDrawing("drawing/drawing.xsd"));
    std::istringstream validStream(ValidDrawing("drawing/drawing.xsd"));
    EXPECT_TRUE(LoadXml<Drawing>(validStream, Folder()));
    EXPECT_TRUE(LoadXmlFile<Drawing>(valid));
    Morvane::Testing::ScopedCurrentFolder current(Folder());
    std::istringstream relative(ValidDrawing("drawing/drawing.xsd"));
    EXPECT_TRUE(LoadXml<Drawing>(relative, {}));
}

TEST_F(XmlParsing, ADocumentNamingNoSchemaIsNotValidatedUnlessItsTypeHasOne)
{
    std::istringstream plain(InvalidDrawing(""));
    EXPECT_TRUE(ParseXmlStream(plain, Folder()));
    std::istringstream typed(InvalidDrawing(""));
    EXPECT_FALSE(LoadXml<ValidatedDrawing>(typed, Folder()));
    std::istringstream validTyped(ValidDrawing(""));
    EXPECT_TRUE(LoadXml<ValidatedDrawing>(validTyped, Folder()));
}

// A schema that names itself by a URL or a place outside the folder is never read; a type
// without a schema of its own then fails, a type with one is validated against it.
TEST_F(XmlParsing, SchemasOutsideTheFolderAreRefused)
{
    // A permissive schema outside the folder, which would accept the invalid document.
    Morvane::Testing::TempDir outside;
    std::string permissive = DrawingSchemaText;
    permissive.replace(permissive.find("type=\"xs:date\""), 14, "type=\"xs:string\"");
    std::ofstream(outside.Path() / "drawing.xsd") << permissive;
    const std::string locations[] = {
        (outside.Path() / "drawing.xsd").string(),
        "../" + outside.Path().filename().string() + "/drawing.xsd",
        "file://" + (outside.Path() / "drawing.xsd").string(),
        "drawing/missing.xsd",
        "drawing/../../drawing.xsd",
    };
    for (const auto& location : locations) {
        SCOPED_TRACE(location);
        capture_.Clear();
        std::istringstream valid(ValidDrawing(location));
        EXPECT_FALSE(LoadXml<Drawing>(valid, Folder()));
        EXPECT_TRUE(LogsParsingError(capture_));
        std::istringstream invalid(InvalidDrawing(location));
        EXPECT_FALSE(LoadXml<ValidatedDrawing>(invalid, Folder()));
        std::istringstream validTyped(ValidDrawing(location));
        EXPECT_TRUE(LoadXml<ValidatedDrawing>(validTyped, Folder()));
    }
}

TEST_F(XmlParsing, ARemoteSchemaIsNotFetched)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/drawing.xsd";

    std::istringstream untyped(ValidDrawing(url));
    EXPECT_FALSE(LoadXml<Drawing>(untyped, Folder()));
    EXPECT_TRUE(capture_.ContainsSubstring("is not fetched"));
    std::istringstream invalid(InvalidDrawing(url));
    EXPECT_FALSE(LoadXml<ValidatedDrawing>(invalid, Folder()));
    std::istringstream valid(ValidDrawing(url));
    EXPECT_TRUE(LoadXml<ValidatedDrawing>(valid, Folder()));

    // A fetch would have connected during the parse: nothing is waiting to be accepted.
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);
    ::close(listener);
}

TEST_F(XmlParsing, DocumentTypeDeclarationsAreRefused)
{
    const std::string documents[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><a>&x;</a>",
        "<!DOCTYPE a [<!ENTITY a0 \"aaaaaaaaaa\"><!ENTITY a1 \"&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;\">"
        "<!ENTITY a2 \"&a1;&a1;&a1;&a1;&a1;&a1;&a1;&a1;\"><!ENTITY a3 \"&a2;&a2;&a2;&a2;&a2;&a2;&a2;&a2;\">]>"
        "<a>&a3;&a3;&a3;&a3;&a3;&a3;&a3;&a3;</a>",
        "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>",
        "<!DOCTYPE a><a/>",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        capture_.Clear();
        EXPECT_FALSE(ParseXmlBuffer(text, Folder()));
        EXPECT_TRUE(LogsParsingError(capture_));
    }
}

TEST_F(XmlParsing, MalformedInputFailsWithAFatalError)
{
    const std::string documents[] = {"", "<a>", "<a></b>", "text", "<a xmlns:p=\"x\"><p:b/></a><c/>", "<p:a/>"};
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        capture_.Clear();
        EXPECT_FALSE(ParseXmlBuffer(text, Folder()));
        EXPECT_TRUE(capture_.ContainsSubstring("Parsing error message: Fatal Error ("));
    }
    EXPECT_FALSE(ParseXmlFile(Folder() / "missing.xml"));
    EXPECT_TRUE(capture_.ContainsSubstring("Parsing error message: Fatal Error (0:0): unable to open the file"));
    EXPECT_TRUE(ParseXmlBuffer("<a/>", Folder()));
}

// ---- Output documents ----------------------------------------------------------------

struct CreateCase {
    const char* name;
    NamespaceMap map;
    bool rootInNamespace;
    bool writeType;
    const char* expectedRoot;  // nullptr: no document
};

std::string CreateAndSerialize(const CreateCase& c)
{
    xercesc::MemBufFormatTarget target;
    XmlHandle<xercesc::DOMDocument> document;
    XmlHandle<xercesc::DOMLSSerializer> serializer;
    XmlHandle<xercesc::DOMLSOutput> output;
    const std::optional<Uri> rootNamespace = c.rootInNamespace ? ConfigurationNamespace() : std::nullopt;
    xercesc::DOMElement* root = CreateXmlDocument(target, c.writeType, rootNamespace, "Root", "PathFilteringList",
                                                  c.map, document, serializer, output);
    if (root == nullptr) {
        return {};
    }
    EXPECT_TRUE(serializer->write(document.get(), output.get()));
    std::string text(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
    return text.substr(text.find('\n') + 1);
}

TEST(XmlOutputDocument, RootCarriesDeclarationsSchemaLocationsAndType)
{
    const std::string cfg(ConfigurationNamespaceText);
    const std::string protection(ProtectionNamespaceText);
    const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    const CreateCase cases[] = {
        {"two prefixes for one namespace",
         {{"cfg", {ConfigurationNamespace(), "filtering_lists.xsd"}}, {"common", {ConfigurationNamespace(), "common/common.xsd"}}},
         true, true,
         "<cfg:Root xmlns:cfg=\"@C\" xmlns:common=\"@C\" @X xsi:schemaLocation=\"@C filtering_lists.xsd @C "
         "common/common.xsd\" xsi:type=\"cfg:PathFilteringList\"/>"},
        {"first entry of the root namespace wins",
         {{"p", {ProtectionNamespace(), "p.xsd"}}, {"common", {ConfigurationNamespace(), ""}}, {"cfg", {ConfigurationNamespace(), ""}}},
         true, true, "<common:Root xmlns:common=\"@C\" xmlns:cfg=\"@C\" xmlns:p=\"@P\" @X xsi:schemaLocation=\"@P p.xsd\" xsi:type=\"common:PathFilteringList\"/>"},
        {"no type without the flag; an xsi entry is ignored",
         {{"xsi", {ProtectionNamespace(), "x.xsd"}}, {"cfg", {ConfigurationNamespace(), ""}}},
         true, false, "<cfg:Root xmlns:cfg=\"@C\" @X/>"},
        {"no root namespace: no prefix and no type",
         {{"cfg", {ConfigurationNamespace(), "a.xsd"}}}, false, true,
         "<Root xmlns:cfg=\"@C\" @X xsi:schemaLocation=\"@C a.xsd\"/>"},
        {"root namespace missing from the map", {{"p", {ProtectionNamespace(), ""}}}, true, true, nullptr},
        {"empty map", {}, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expectedRoot == nullptr) {
            EXPECT_EQ(CreateAndSerialize(c), "");
            continue;
        }
        std::string expected = c.expectedRoot;
        for (auto [token, value] : {std::pair<std::string, std::string>{"@C", cfg}, {"@P", protection}, {"@X", xsi}}) {
            for (auto at = expected.find(token); at != std::string::npos; at = expected.find(token)) {
                expected.replace(at, token.size(), value);
            }
        }
        EXPECT_EQ(CreateAndSerialize(c), expected + "\n");
    }
}

// ---- Small DOM helpers -------------------------------------------------------------

xercesc::DOMElement* FindElement(xercesc::DOMDocument& document, const char16_t* name)
{
    return static_cast<xercesc::DOMElement*>(document.getElementsByTagName(name)->item(0));
}

TEST_F(XmlParsing, QualifiedNamesResolveWithTheDeclarationsOfTheDocumentElement)
{
    const std::string text = std::string("<r xmlns:cfg=\"") + std::string(ConfigurationNamespaceText) +
                             "\" xmlns:bad=\"urn:not-ours\"><inner xmlns:in=\"http://host/inner\" "
                             "xmlns=\"http://host/default\"><leaf/></inner></r>";
    auto parser = ParseXmlBuffer(text, Folder());
    ASSERT_TRUE(parser);
    xercesc::DOMDocument& document = *parser->getDocument();
    const xercesc::DOMElement& leaf = *FindElement(document, u"leaf");

    struct Case {
        const char* reference;
        const xercesc::DOMNode* scope;
        std::optional<Uri> ns;
        const char* local;
    };
    const Case cases[] = {
        {"LocalPath", &document, std::nullopt, "LocalPath"},
        {"cfg:LocalPath", &document, ConfigurationNamespace(), "LocalPath"},
        {"cfg:", &document, ConfigurationNamespace(), ""},
        {"cfg:a:b", &document, ConfigurationNamespace(), "a:b"},
        {"nope:LocalPath", &document, std::nullopt, "LocalPath"},
        {":LocalPath", &document, std::nullopt, "LocalPath"},
        {"in:Type", &document, std::nullopt, "Type"},
        {"in:Type", &leaf, std::nullopt, "Type"},
        {"cfg:Type", &leaf, ConfigurationNamespace(), "Type"},
        {"Type", &leaf, std::nullopt, "Type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const QualifiedName name = ResolveQualifiedName(c.reference, *c.scope);
        EXPECT_EQ(name.ns, c.ns);
        EXPECT_EQ(name.localName, c.local);
    }
    EXPECT_THROW(ResolveQualifiedName("bad:Type", document), std::runtime_error);
}

// The type reference of an element: the first "<prefix>:type" attribute whose prefix the
// document element binds to the schema-instance namespace.
TEST_F(XmlParsing, TypeReferencesAreFoundThroughTheDocumentElementsDeclarations)
{
    const std::string instance(SchemaInstanceNamespaceText);
    const std::string text = "<r xmlns:xsi=\"" + instance + "\" xmlns:i=\"" + instance +
                             "\" xmlns:o=\"urn:other\">"
                             "<plain xsi:type=\"a\"/>"
                             "<other i:type=\"b\"/>"
                             "<foreign o:type=\"c\" xsi:type=\"d\"/>"
                             "<unprefixed type=\"e\"/>"
                             "<inner xmlns:in=\"" + instance + "\" in:type=\"f\"/>"
                             "<none/></r>";
    auto parser = ParseXmlBuffer(text, Folder());
    ASSERT_TRUE(parser);
    xercesc::DOMDocument& document = *parser->getDocument();
    struct Case {
        const char16_t* element;
        std::optional<std::string> reference;
    };
    const Case cases[] = {
        {u"plain", "a"},
        {u"other", "b"},
        {u"foreign", "d"},
        {u"unprefixed", std::nullopt},
        {u"inner", std::nullopt},
        {u"none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(XmlToString(c.element));
        EXPECT_EQ(FindXsiType(*FindElement(document, c.element)), c.reference);
    }
}

TEST_F(XmlParsing, ElementTextIsTheValueOfTheOnlyChild)
{
    const std::string text =
        "<r><empty/><plain> a b </plain><mixed>a<!--c-->b</mixed><nested><x>1</x></nested>"
        "<cdata><![CDATA[<&>]]></cdata><comment><!--note--></comment><wide>\xe2\x82\xac\xf0\x9f\x98\x80</wide></r>";
    auto parser = ParseXmlBuffer(text, Folder());
    ASSERT_TRUE(parser);
    xercesc::DOMDocument& document = *parser->getDocument();
    const std::pair<const char16_t*, std::string> cases[] = {
        {u"empty", ""}, {u"plain", " a b "}, {u"mixed", ""}, {u"nested", ""},
        {u"cdata", "<&>"}, {u"comment", "note"}, {u"wide", "\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(GetElementText(*FindElement(document, name)), expected) << XmlToString(name);
    }
}

TEST(XmlTextConversion, WritingRefusesWhatXmlCannotCarry)
{
    EXPECT_EQ(ToXmlText("a\tb\nc\r\xc3\xa9\xf0\x9f\x98\x80"), std::u16string(u"a\tb\nc\r\u00e9\U0001F600"));
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\x01"), std::string("\xc3"),
                                  std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xef\xbf\xbe"),
                                  std::string("\xf4\x90\x80\x80")}) {
        EXPECT_FALSE(ToXmlText(bad).has_value());
    }
    EXPECT_EQ(XmlToString(static_cast<const XMLCh*>(nullptr)), "");
    EXPECT_EQ(XmlToString(std::u16string(u"a\xd800" u"b")), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
