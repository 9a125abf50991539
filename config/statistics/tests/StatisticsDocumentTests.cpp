/*
 * Checks how statistics documents are saved, loaded and built, against a fixture text and the
 * record that matches it. The first tests go through the public load and save functions, where the
 * schema takes part. The later ones build from documents parsed without validation, to reach input
 * that the schema might stop earlier, such as unknown event types and enumeration words.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"
#include "config/settings/SettingsDocuments.h"
#include "config/settings/tests/SettingsFixtureRecords.h"
#include "config/settings/tests/SettingsFixtures.h"
#include "config/settings/tests/SettingsTestSupport.h"
#include "config/statistics/Statistics.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Testing {
namespace {

namespace fs = std::filesystem;
using namespace Morvane::Dravik::Tervalis::Statistics;
using Morvane::Dravik::Tervalis::Statistics::Statistics;
using Morvane::Dravik::Tervalis::StatisticsDocument;
using Morvane::Dravik::Tervalis::StatisticsNamespaces;

// Saves under the declared root name and returns the text. The tests below recognise a refused
// save by the text "<failed>".
std::string Saved(const Statistics& document, const NamespaceMap& namespaces = StatisticsNamespaces())
{
    return SavedText([&](std::ostream& out) {
        return SaveStatistics(out, document, namespaces, std::string(StatisticsDocument.rootElement));
    });
}

// Replaces each occurrence and goes on behind the inserted text, so a replacement that contains
// the search text is not replaced again: "a" to "aa" turns "aba" into "aabaa". The search text
// must not be empty, as that is found at every position and the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The document that the statistics collector saves loads again at the next start, and so
// does a file that an earlier version saved under the root element "Statistics".
TEST(StatisticsDocument, LoadsAFileSavedUnderEitherRootName)
{
    const Morvane::Testing::TempDir folder;
    const fs::path file = folder.Path() / StatisticsDocument.fileName;

    // This part depends on the written root name matching the schema, since the load that follows
    // validates.
    ASSERT_TRUE(SaveStatisticsFile(file, StatisticsRecord(), StatisticsNamespaces(),
                                   std::string(StatisticsDocument.rootElement)));
    const auto saved = LoadStatisticsFile(file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, StatisticsRecord());

    // Both the start and the end tag are renamed, since Replaced changes every occurrence. The
    // temporary stream is destroyed at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(file, std::ios::trunc) << Replaced(StatisticsFixture, "statistics:TervalisStatistics",
                                                     "statistics:Statistics");
    const auto earlier = LoadStatisticsFile(file);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(*earlier, StatisticsRecord());
}

TEST(StatisticsDocument, RefusesToSaveWithoutTheStatisticsNamespaceOrUnderAnUndeclaredRoot)
{
    // This map has a prefix for the common namespace only, so the root element's own namespace has
    // none to be written with.
    NamespaceMap withoutStatistics;
    withoutStatistics["common"] = {ConfigurationNamespace(), "common/common.xsd"};
    EXPECT_EQ(Saved(StatisticsRecord(), withoutStatistics), "<failed>");

    // "Statistics" is accepted when loading but not when saving, because the schema does not
    // declare it as a root.
    EXPECT_EQ(SavedText([](std::ostream& out) {
                  return SaveStatistics(out, StatisticsRecord(), StatisticsNamespaces(), "Statistics");
              }),
              "<failed>");
}

TEST(StatisticsDocument, RefusesToSaveAnEnumerationValueOutsideItsTable)
{
    Statistics document;
    auto event = std::make_unique<EventSelfDefense>();
    event->ProcessPath = "C:\\a.exe";
    // The table ends at 6, so 7 has no text that could be written.
    event->EventType = static_cast<SelfDefenseType>(7);
    document.Event.emplace_back(std::move(event));
    EXPECT_EQ(Saved(document), "<failed>");
}

TEST(StatisticsDocument, ReadsBooleanOneAsTrueAndWritesItAsTrue)
{
    // XML Schema allows both "1" and "true" for a boolean. The save writes one form, so the result
    // must equal the untouched fixture byte for byte, which also shows that nothing else changed
    // on the way.
    const std::string text = Replaced(StatisticsFixture, "<IsInterpreter>true</IsInterpreter>",
                                      "<IsInterpreter>1</IsInterpreter>");
    std::istringstream input(text);
    const auto document = LoadStatistics(input, {});
    ASSERT_TRUE(document);
    EXPECT_EQ(Saved(*document), StatisticsFixture);
}

// Event elements of a document read without validation: the class that xsi:type names, with
// the declarations of the document element; events whose type names no class are left out
// and the others kept.
TEST(StatisticsDocument, PicksEachEventClassByItsXsiType)
{
    struct Case {
        const char* name;
        std::string event;
        const char* typeName;  // nullptr: no event
    };
    const std::string statistics(StatisticsNamespaceText);
    // The prefix "r" is the document element's own for the statistics namespace. "s" is bound to
    // the same namespace but only on the Event element, and such a declaration does not count.
    // "common" is declared for a different namespace, while "nowhere" is not declared at all. A
    // type without a prefix names no class, whereas an element without any xsi:type is read as the
    // base Event.
    const Case cases[] = {
        {"root prefix", "<Event xsi:type=\"r:EventSettings\"><Id>1</Id><Name>SELF_DEFENSE</Name></Event>",
         "EventSettings"},
        {"prefix of its own",
         "<Event xmlns:s=\"" + statistics + "\" xsi:type=\"s:EventSettings\"><Id>1</Id><Name>SELF_DEFENSE</Name></Event>",
         nullptr},
        {"no type", "<Event><Id>1</Id><Time>t</Time><Name>SELF_DEFENSE</Name></Event>", "Event"},
        {"base type", "<Event xsi:type=\"r:Event\"><Id>1</Id></Event>", "Event"},
        {"other namespace", "<Event xsi:type=\"common:EventSettings\"><Id>1</Id></Event>", nullptr},
        {"undeclared prefix", "<Event xsi:type=\"nowhere:EventSettings\"><Id>1</Id></Event>", nullptr},
        {"unknown class", "<Event xsi:type=\"r:EventSwitch\"><Id>1</Id></Event>", nullptr},
        {"no prefix", "<Event xsi:type=\"EventSettings\"><Id>1</Id></Event>", nullptr},
    };
    for (const auto& c : cases) {
        // The event under test stands between two known ones, so that skipping it must neither
        // stop the reading nor disturb its neighbours.
        const std::string text = UnvalidatedDocument(
            "TervalisStatistics", statistics,
            "<Id>3</Id><Event xsi:type=\"r:EventList\"><Id>0</Id><Path>p</Path><ListType>WHITE</ListType></Event>" +
                c.event + "<Event xsi:type=\"r:EventRecovery\"><Id>2</Id></Event>");
        const auto parser = ParseUnvalidated(text);
        ASSERT_TRUE(parser) << c.name;
        const auto document = BuildStatistics(*parser);
        ASSERT_TRUE(document) << c.name;
        // Two neighbours, plus the event under test if its type names a class.
        const std::size_t expected = c.typeName != nullptr ? 3 : 2;
        ASSERT_EQ(document->Event.size(), expected) << c.name;
        EXPECT_EQ(document->Event.front()->GetTypeName(), "EventList") << c.name;
        EXPECT_EQ(document->Event.back()->GetTypeName(), "EventRecovery") << c.name;
        // Index 1 is the middle event only when it was kept; otherwise the EventRecovery has moved
        // up to that place. The Id of 1 tells the event apart from its neighbours, which have 0
        // and 2.
        if (c.typeName != nullptr) {
            EXPECT_EQ(document->Event[1]->GetTypeName(), c.typeName) << c.name;
            EXPECT_EQ(document->Event[1]->Id, 1u) << c.name;
        }
    }
}

TEST(StatisticsDocument, ReadsEnumerationWordsOfAnUnvalidatedDocument)
{
    struct Case {
        const char* text;
        bool read;
        ListType value;
    };
    // Two words give WHITE here although BLACK comes last. Empty text is no unknown word: it makes
    // the whole build return null, so the value in that row is never compared.
    const Case cases[] = {
        {"EXCLUSIONS", true, ListType::EXCLUSIONS},
        {"WHITE BLACK", true, ListType::WHITE},
        {"PURPLE", true, ListType::BLACK},  // no text matches: the new event's value stays
        {"", false, ListType::BLACK},
    };
    for (const auto& c : cases) {
        const auto parser = ParseUnvalidated(UnvalidatedDocument(
            "TervalisStatistics", StatisticsNamespaceText,
            "<Event xsi:type=\"r:EventList\"><ListType>" + std::string(c.text) + "</ListType></Event>"));
        ASSERT_TRUE(parser);
        const auto document = BuildStatistics(*parser);
        // Compares whether there is a document with whether one is expected, so an unwanted
        // success fails as well.
        ASSERT_EQ(document != nullptr, c.read) << c.text;
        if (document) {
            ASSERT_EQ(document->Event.size(), 1u);
            EXPECT_EQ(dynamic_cast<const EventList&>(*document->Event[0]).ListType, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
