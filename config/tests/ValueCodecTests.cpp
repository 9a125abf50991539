#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMImplementationRegistry.hpp>

#include "config/tests/TestDrawing.h"
#include "config/xml/Binding.h"
#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik::Testing {
namespace {

// Reads <v>text</v> (or <v/> for an empty text) with the reader into a value that starts
// as `initial`; the reader's result and the value afterwards.
template <class V>
std::pair<bool, V> ReadText(MemberReader<V> reader, const std::string& text, V initial = V{})
{
    const std::string document = text.empty() ? "<v/>" : "<v>" + text + "</v>";
    auto parser = ParseXmlBuffer(document, {});
    EXPECT_TRUE(parser) << document;
    if (!parser) {
        return {false, initial};
    }
    V value = std::move(initial);
    const bool read = reader(*parser->getDocument(), *parser->getDocument()->getDocumentElement(), value, "v");
    return {read, std::move(value)};
}

// Writes the value under a fresh parent; the text of the one child written, or nullopt
// when the writer failed (and then wrote nothing).
template <class V>
std::optional<std::string> WriteText(MemberWriter<V> writer, const V& value)
{
    auto* implementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    XmlHandle<xercesc::DOMDocument> document(implementation->createDocument(nullptr, u"parent", nullptr));
    xercesc::DOMElement& parent = *document->getDocumentElement();
    if (!writer(*document, parent, value, "v", NamespaceMap{})) {
        EXPECT_EQ(parent.getFirstChild(), nullptr);
        return std::nullopt;
    }
    EXPECT_EQ(parent.getChildElementCount(), 1u);
    EXPECT_EQ(XmlToString(parent.getFirstElementChild()->getTagName()), "v");
    return XmlToString(parent.getFirstElementChild()->getTextContent());
}

TEST(ValueReaders, UnsignedNumbersReadAsExtractionWouldExceptForSigns)
{
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"42", 42},          {" 42 ", 42},        {"42abc", 42},     {"+7", 7},       {"0007", 7},
        {"4294967295", 4294967295u},              {"-0", 0},         {"", std::nullopt},
        {"abc", std::nullopt}, {"4294967296", std::nullopt},         {"-1", std::nullopt},
        {"- 1", std::nullopt}, {"0x10", 0},       {"1e3", 1},        {" \n\t5", 5},
    };
    for (const auto& [text, expected] : cases) {
        const auto [read, value] = ReadText<std::uint32_t>(ReadUnsigned, text, 99);
        EXPECT_EQ(read, expected.has_value()) << '"' << text << '"';
        EXPECT_EQ(value, expected.value_or(99)) << '"' << text << '"';
    }
}

TEST(ValueReaders, SignedNumbersStayInTheirRange)
{
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {" -5x", -5},
        {"--5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto [read, value] = ReadText<std::int32_t>(ReadInteger, text, 99);
        EXPECT_EQ(read, expected.has_value()) << '"' << text << '"';
        EXPECT_EQ(value, expected.value_or(99)) << '"' << text << '"';
    }
}

TEST(ValueReaders, BooleansAreTrueOnlyForTrueAndOne)
{
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"1", true}, {"false", false}, {"0", false}, {"TRUE", false}, {" true", false}, {"", false},
    };
    for (const auto& [text, expected] : cases) {
        const auto [read, value] = ReadText<bool>(ReadBool, text, !expected);
        EXPECT_TRUE(read) << text;
        EXPECT_EQ(value, expected) << text;
    }
}

TEST(ValueReaders, DatesFailWithoutThrowingAndLeaveTheMember)
{
    using boost::gregorian::date;
    const date unchanged(2000, 1, 1);
    const std::pair<const char*, std::optional<date>> cases[] = {
        {"2019-05-07", date(2019, 5, 7)}, {"2019-5-7", date(2019, 5, 7)},  {"2019/May/07", date(2019, 5, 7)},
        {"1399-01-01", std::nullopt},     {"2019-02-30", std::nullopt},    {"2019-13-01", std::nullopt},
        {"not-a-date-time", std::nullopt}, {"-infinity", std::nullopt},    {"", std::nullopt},
        {"2019-05-07Z", std::nullopt},    {"20190507", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto [read, value] = ReadText<date>(ReadDate, text, unchanged);
        EXPECT_EQ(read, expected.has_value()) << text;
        EXPECT_EQ(value, expected.value_or(unchanged)) << text;
    }
}

TEST(ValueReaders, EnumerationsTakeOneExactWord)
{
    const std::pair<const char*, std::optional<Colour>> cases[] = {
        {"RED", Colour::Red}, {" GREEN", Colour::Green}, {"BLUE and more", Colour::Blue},
        {"red", std::nullopt}, {"", std::nullopt},       {"RE D", std::nullopt},      {"unknown", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto [read, value] = ReadText<Colour>(ReadEnum<Colour>, text, Colour::Green);
        EXPECT_EQ(read, expected.has_value()) << text;
        EXPECT_EQ(value, expected.value_or(Colour::Green)) << text;
    }
}

TEST(ValueReaders, OptionalsAreClearedAndSetOnlyBySuccess)
{
    const auto read = ReadText<std::optional<std::uint32_t>>(ReadOptionalUnsigned, "12", std::nullopt);
    EXPECT_TRUE(read.first);
    EXPECT_EQ(read.second, 12u);
    const auto failed = ReadText<std::optional<std::uint32_t>>(ReadOptionalUnsigned, "x", 5u);
    EXPECT_FALSE(failed.first);
    EXPECT_FALSE(failed.second.has_value());
    const auto text = ReadText<std::optional<std::string>>(ReadOptionalString, "", std::nullopt);
    EXPECT_EQ(text.second, std::string());
    const auto strings = ReadText<std::vector<std::string>>(AppendString, "b", {"a"});
    EXPECT_EQ(strings.second, (std::vector<std::string>{"a", "b"}));
}

TEST(ValueWriters, WriteTextThatReadsBack)
{
    EXPECT_EQ(WriteText<std::uint32_t>(WriteUnsigned, 4294967295u), "4294967295");
    EXPECT_EQ(WriteText<std::int32_t>(WriteInteger, -2147483647 - 1), "-2147483648");
    EXPECT_EQ(WriteText<bool>(WriteBool, true), "true");
    EXPECT_EQ(WriteText<bool>(WriteBool, false), "false");
    EXPECT_EQ(WriteText<boost::gregorian::date>(WriteDate, boost::gregorian::date(2019, 5, 7)), "2019-05-07");
    EXPECT_EQ(WriteText<boost::gregorian::date>(WriteDate, boost::gregorian::date(9999, 12, 31)), "9999-12-31");
    EXPECT_EQ(WriteText<Colour>(WriteEnum<Colour>, Colour::Blue), "BLUE");
    EXPECT_EQ(WriteText<std::string>(WriteString, " a\t<&>\xc3\xa9 "), " a\t<&>\xc3\xa9 ");
    EXPECT_EQ(WriteText<std::optional<std::uint32_t>>(WriteOptionalUnsigned, 3u), "3");
}

TEST(ValueWriters, RefuseValuesThatCannotBeWrittenValidly)
{
    using boost::gregorian::date;
    EXPECT_FALSE(WriteText<date>(WriteDate, date()));
    EXPECT_FALSE(WriteText<date>(WriteDate, date(boost::date_time::pos_infin)));
    EXPECT_FALSE(WriteText<date>(WriteDate, date(boost::date_time::neg_infin)));
    EXPECT_FALSE(WriteText<Colour>(WriteEnum<Colour>, static_cast<Colour>(3)));
    EXPECT_FALSE(WriteText<std::string>(WriteString, std::string("a\0b", 3)));
    EXPECT_FALSE(WriteText<std::string>(WriteString, "\x01"));
    EXPECT_FALSE(WriteText<std::string>(WriteString, "\xff"));
    const ClonePtr<Shape> null;
    EXPECT_FALSE(WriteText<ClonePtr<Shape>>(WriteRequired<ClonePtr<Shape>>, null));
    EXPECT_FALSE(WriteText<std::optional<bool>>(WriteRequired<std::optional<bool>>, std::nullopt));
}

TEST(ValueWriters, AListStopsAtItsFirstEntryThatCannotBeWritten)
{
    auto* implementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    XmlHandle<xercesc::DOMDocument> document(implementation->createDocument(nullptr, u"parent", nullptr));
    xercesc::DOMElement& parent = *document->getDocumentElement();
    EXPECT_FALSE(WriteStringList(*document, parent, {"a", std::string(1, '\0'), "c"}, "v", NamespaceMap{}));
    EXPECT_EQ(parent.getChildElementCount(), 1u);
}

TEST(ValueWriters, AbsentValuesWriteNothing)
{
    auto* implementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    XmlHandle<xercesc::DOMDocument> document(implementation->createDocument(nullptr, u"parent", nullptr));
    xercesc::DOMElement& parent = *document->getDocumentElement();
    const NamespaceMap none;
    EXPECT_TRUE(WriteOptionalUnsigned(*document, parent, std::nullopt, "v", none));
    EXPECT_TRUE(WriteOptionalString(*document, parent, std::nullopt, "v", none));
    EXPECT_TRUE(WriteStringList(*document, parent, {}, "v", none));
    EXPECT_TRUE(ValueCodec<ClonePtr<Shape>>::Write(*document, parent, nullptr, "v", none));
    EXPECT_EQ(parent.getFirstChild(), nullptr);
    EXPECT_EQ(EnumToString(static_cast<Colour>(7)), "unknown");
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
