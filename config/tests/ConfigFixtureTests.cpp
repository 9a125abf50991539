/*
 * Loads stored configuration documents, checks the objects built from them and saves them again,
 * expecting the very text that was read. Each test gets its own temporary folder with the schemas
 * in it, and one template does the trip from file to object and back, ending with a second opinion
 * from xmllint. Further tests load from several threads at once and send visitors through objects
 * of each class family.
 */
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "config/tests/PathsTestDocument.h"
#include "config/tests/XmllintValidator.h"
#include "config/types/FilteringList.h"
#include "config/types/FilteringListUpdate.h"
#include "config/types/UpdateIndex.h"
#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis::Cfg {
namespace {

namespace fs = std::filesystem;
using Dravik::Testing::ValidateWithXmllint;

using Morvane::Testing::ReadFileText;

// Both prefixes stand for the same namespace and differ only in the schema file. RoundTrip
// compares the saved text with the fixture, so the entries have to agree with it.
NamespaceMap ListMap()
{
    NamespaceMap map;
    map["cfg"] = {ConfigurationNamespace(), "filtering_lists.xsd"};
    map["common"] = {ConfigurationNamespace(), "common/common.xsd"};
    return map;
}

const NamespaceMap UpdateMap{{"cfg", {ConfigurationNamespace(), "filtering_list_update.xsd"}}};
const NamespaceMap IndexMap{{"cfg", {ConfigurationNamespace(), "index_head.xsd"}}};
const NamespaceMap PathsMap{{"cfg", {ConfigurationNamespace(), "testing/paths.xsd"}},
                            {"common", {ConfigurationNamespace(), "common/common.xsd"}}};

// A schema folder holding the program's schemas and the test schema of extended paths.
class ConfigDocuments : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dravik::Testing::WriteProgramSchemas(Folder());
        // An ofstream does not create folders, so the subfolder has to exist before the schema is
        // written; otherwise the stream would fail silently and testing/paths.xsd would be absent.
        fs::create_directories(Folder() / "testing");
        std::ofstream(Folder() / "testing" / "paths.xsd") << Testing::PathsTestSchemaText;
    }
    const fs::path& Folder() const { return folder_.Path(); }

    static std::string Fixture(const std::string& name) { return ReadFileText(fs::path(MORVANE_CONFIG_FIXTURE_DIR) / name); }

    // Loads the fixture, saves the object again into the folder and checks that the saved
    // document is the fixture itself and that xmllint finds it valid against the schema.
    template <class T, class Loader>
    std::unique_ptr<T> RoundTrip(const std::string& fixture, Loader load, const NamespaceMap& map,
                                 const std::string& rootName, const std::string& schema)
    {
        const std::string text = Fixture(fixture);
        std::istringstream input(text);
        std::unique_ptr<T> object = load(input, Folder());
        EXPECT_TRUE(object) << fixture;
        // The ASSERT macros return nothing and so cannot stand in a function with a result. A
        // failed load is handed back as null instead, and callers must check for it before use.
        if (!object) {
            return nullptr;
        }
        const fs::path saved = Folder() / ("saved_" + fixture);
        EXPECT_TRUE(SaveXmlFile(saved, *object, map, rootName));
        // Equality of the whole text covers element order, layout and declarations too, which a
        // comparison of two loaded objects would miss.
        EXPECT_EQ(ReadFileText(saved), text);
        const auto check = ValidateWithXmllint(Folder() / schema, saved);
        EXPECT_TRUE(check.valid) << check.output;
        return object;
    }

    Morvane::Testing::ScopedLogCapture capture_;

private:
    Morvane::Testing::TempDir folder_;
};

TEST_F(ConfigDocuments, PathListFixture)
{
    const auto list = RoundTrip<FilteringList>("path_list.xml", LoadFilteringList, ListMap(), "TervalisFilteringList",
                                               "filtering_lists.xsd");
    ASSERT_TRUE(list);
    const auto* paths = dynamic_cast<const PathFilteringList*>(list.get());
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(paths->Version, 12u);
    // Entries keep document order, and a path without a reason holds nullopt. The third path is
    // given as UTF-8 bytes; the escapes end where they should because l and v are no hexadecimal
    // digits.
    const std::vector<PathInfo> expected{{"C:\\Program Files\\Tool\\tool.exe", FilterReason::MANUAL},
                                         {"Z:\\usr\\bin\\python3", std::nullopt},
                                         {"C:\\Users\\\xc3\xa9l\xc3\xa8ve\\miner.exe", FilterReason::CRYPTOMINER}};
    EXPECT_EQ(paths->PathInfos, expected);
}

TEST_F(ConfigDocuments, HashListFixture)
{
    const auto list = RoundTrip<FilteringList>("hash_list.xml", LoadFilteringList, ListMap(), "TervalisFilteringList",
                                               "filtering_lists.xsd");
    ASSERT_TRUE(list);
    // The static_cast below checks nothing at run time, so the class name has to be asserted
    // first, stopping the test on a mismatch.
    ASSERT_EQ(list->GetTypeName(), "HashFilteringList");
    EXPECT_EQ(list->Version, 3u);
    EXPECT_EQ(static_cast<const HashFilteringList&>(*list).Hash,
              (std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF01234567",
                                        "a9993e364706816aba3e25717850c26c9cd0d89d"}));
}

TEST_F(ConfigDocuments, ConnectionAndPlainListFixtures)
{
    const auto connections = RoundTrip<FilteringList>("connection_list.xml", LoadFilteringList, ListMap(),
                                                      "TervalisFilteringList", "filtering_lists.xsd");
    ASSERT_TRUE(connections);
    ASSERT_EQ(connections->GetTypeName(), "ConnectionFilteringList");
    EXPECT_EQ(static_cast<const ConnectionFilteringList&>(*connections).Connection,
              (std::vector<std::string>{"10.0.0.7", "fileserver\\backup"}));

    const auto plain = RoundTrip<FilteringList>("plain_list.xml", LoadFilteringList, ListMap(), "TervalisFilteringList",
                                                "filtering_lists.xsd");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->GetTypeName(), "FilteringList");
    EXPECT_EQ(plain->Version, 0u);
}

// The program's own schemas are loaded once and then shared: every load, from any thread,
// validates as the first one did.
TEST_F(ConfigDocuments, OwnSchemasValidateAlikeOnEveryLoadAndThread)
{
    const std::string valid = Fixture("path_list.xml");
    std::string invalid = valid;
    // The replaced text is 21 characters long: 9 for the opening tag, 2 for the number, 10 for the
    // closing tag. If the fixture no longer held it, find would give npos and replace would throw.
    invalid.replace(invalid.find("<Version>12</Version>"), 21, "<Version>12</Version><Bogus/>");
    // Four threads with five rounds of two loads make 40 loads. Each comparison adds 1 when the
    // valid document fails to load or the invalid one loads, so the sum must stay 0.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                std::istringstream good(valid);
                std::istringstream bad(invalid);
                wrong += LoadXml<FilteringList>(good, Folder()) == nullptr;
                wrong += LoadXml<FilteringList>(bad, Folder()) != nullptr;
            }
        });
    }
    // The threads hold references to the locals above, so they must be joined before those go out
    // of scope and before the count is read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ConfigDocuments, ListUpdateFixture)
{
    const auto update = RoundTrip<FilteringListUpdate>("list_update.xml", LoadFilteringListUpdate, UpdateMap, "Update",
                                                       "filtering_list_update.xsd");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->Version, 13u);
    EXPECT_EQ(update->Date, boost::gregorian::date(2021, 3, 4));
    // C:\both.exe stands in both lists and stays in both: loading does not cancel an addition
    // against a removal.
    EXPECT_EQ(update->Items.Add, (std::vector<std::string>{"C:\\new.exe", "C:\\both.exe"}));
    EXPECT_EQ(update->Items.Remove, (std::vector<std::string>{"C:\\old.exe", "C:\\both.exe"}));
}

TEST_F(ConfigDocuments, IndexFixture)
{
    const auto index = RoundTrip<Index>("index.xml", LoadIndex, IndexMap, "Index", "index_head.xsd");
    ASSERT_TRUE(index);
    // A component is written as file name base, latest update number and name, and a product as
    // its components followed by its version. The first product thus has two components and
    // version 1.
    const Index expected{{{{{"lists_", 12, "FilteringLists"}, {"settings_", 4, "Tervalis"}}, 1},
                          {{{"x_", 1, "X"}}, 2}}};
    EXPECT_EQ(*index, expected);
}

TEST_F(ConfigDocuments, ExtendedPathFixtureHoldsEveryKind)
{
    const auto document = RoundTrip<Testing::PathsTestDocument>(
        "extended_paths.xml", LoadXml<Testing::PathsTestDocument>, PathsMap, "PathsTest", "testing/paths.xsd");
    ASSERT_TRUE(document);
    const auto& add = document->Paths.Add;
    const auto& remove = document->Paths.Remove;
    ASSERT_EQ(add.size(), 3u);
    ASSERT_EQ(remove.size(), 2u);
    EXPECT_EQ(add[0]->GetTypeName(), "ExtendedPath");
    EXPECT_EQ(add[0]->SubPath, (std::vector<std::string>{"Documents", "Pictures"}));
    EXPECT_EQ(add[0]->AccessMask, FileAccessMask::READ_WRITE);
    // The cast to a reference throws std::bad_cast for another class, which fails the test, so the
    // class is checked along with the value.
    EXPECT_EQ(dynamic_cast<const LocalPath&>(*add[1]).Path, "C:\\Data");
    EXPECT_EQ(add[1]->AccessMask, FileAccessMask::WRITE);
    EXPECT_EQ(dynamic_cast<const PathFromEnvVar&>(*add[2]).EnvVar, "ProgramData");
    EXPECT_FALSE(add[2]->AccessMask.has_value());
    EXPECT_EQ(dynamic_cast<const PathFromPredefinedLocation&>(*remove[0]).Location, PredefinedLocation::PROGRAM_FILESX86);
    const auto& registry = dynamic_cast<const PathFromRegistry&>(*remove[1]);
    EXPECT_EQ(registry.Key, "SOFTWARE\\Vendor\\Backup");
    EXPECT_EQ(registry.Value, "Folder");
    EXPECT_EQ(registry.SubPath, std::vector<std::string>{"Archive"});

    ASSERT_EQ(document->Monitored.Add.size(), 2u);
    EXPECT_EQ(document->Monitored.Add[1].StartBytes, 512u);
    // 4294967295 is the largest 32-bit unsigned value, so the count must survive without passing
    // through a signed 32-bit type.
    EXPECT_EQ(document->Monitored.Add[1].CountBytes, 4294967295u);
    EXPECT_EQ(document->Monitored.Add[1].Path->GetTypeName(), "LocalPath");
    EXPECT_EQ(document->Keys.Remove, (std::vector<std::string>{"SOFTWARE\\Old", ""}));

    // Copies and clones are deep and equal.
    Testing::PathsTestDocument copy = *document;
    EXPECT_TRUE(copy == *document);
    // The pointers differ while the documents compare equal, so equality looks at what they point
    // to. Changing a path in the copy must then break equality, which a shared object would not
    // do.
    EXPECT_NE(copy.Paths.Add[1].get(), add[1].get());
    dynamic_cast<LocalPath&>(*copy.Paths.Add[1]).Path = "E:\\";
    EXPECT_FALSE(copy == *document);
}

// Visitors reach the dynamic class of every family.
TEST_F(ConfigDocuments, VisitorsReachEveryClass)
{
    struct ListNames : FilteringListVisitor {
        std::string seen;
        void Visit(PathFilteringList&) override { seen += "P"; }
        void Visit(HashFilteringList&) override { seen += "H"; }
        void Visit(ConnectionFilteringList&) override { seen += "C"; }
        void Visit(FilteringList&) override { seen += "F"; }
    } lists;
    for (const char* fixture : {"path_list.xml", "hash_list.xml", "connection_list.xml", "plain_list.xml"}) {
        std::istringstream input(Fixture(fixture));
        auto list = LoadFilteringList(input, Folder());
        ASSERT_TRUE(list) << fixture;
        list->Accept(lists);
    }
    EXPECT_EQ(lists.seen, "PHCF");

    struct PathNames : ExtendedPathVisitor {
        std::string seen;
        void Visit(PathFromRegistry&) override { seen += "R"; }
        void Visit(PathFromPredefinedLocation&) override { seen += "D"; }
        void Visit(PathFromEnvVar&) override { seen += "V"; }
        void Visit(LocalPath&) override { seen += "L"; }
        void Visit(ExtendedPath&) override { seen += "E"; }
    } paths;
    std::istringstream input(Fixture("extended_paths.xml"));
    auto document = LoadXml<Testing::PathsTestDocument>(input, Folder());
    ASSERT_TRUE(document);
    // Added paths come first and removed ones after, each in document order: E, L, V from Add,
    // then D, R from Remove.
    for (auto* list : {&document->Paths.Add, &document->Paths.Remove}) {
        for (auto& path : *list) {
            path->Accept(paths);
        }
    }
    EXPECT_EQ(paths.seen, "ELVDR");

    struct UpdateNames : UpdateVisitor {
        std::string seen;
        void Visit(FilteringListUpdate&) override { seen += "L"; }
        void Visit(Update&) override { seen += "U"; }
    } updates;
    FilteringListUpdate listUpdate;
    Update plain;
    // The call goes through a reference to the base class, yet must reach the overload for
    // FilteringListUpdate, giving L; the plain Update then gives U.
    static_cast<Update&>(listUpdate).Accept(updates);
    plain.Accept(updates);
    EXPECT_EQ(updates.seen, "LU");
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Cfg
