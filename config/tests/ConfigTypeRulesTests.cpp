/*
 * Checks the rules by which configuration types are read, chosen and written, using documents put
 * together as strings. One way in goes through the loaders, where the schema decides, and each
 * rejected document is also shown to xmllint. The other parses without validation and builds the
 * object straight from the elements, which shows what the reading code does when no schema holds
 * it back. Further tests pick classes by xsi:type, and the last one saves spoiled objects and
 * checks that nothing reaches the file or stream.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "config/tests/XmllintValidator.h"
#include "config/types/FilteringList.h"
#include "config/types/FilteringListUpdate.h"
#include "config/types/UpdateIndex.h"
#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis::Cfg {
namespace {

namespace fs = std::filesystem;

// The order of these constants matters: Declarations is built from Cfg at start-up, and constants
// of one source file are initialised from top to bottom.
const std::string Cfg = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg";
const std::string Declarations =
    "xmlns:cfg=\"" + Cfg + "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

using Morvane::Testing::ReadFileText;

// The type is put in as it stands, so it needs its prefix, as in cfg:HashFilteringList, and the
// body is inserted without escaping. The schemaLocation value pairs the namespace with the schema
// file, separated by a space.
std::string ListDocument(const std::string& type, const std::string& body)
{
    return "<cfg:TervalisFilteringList " + Declarations + " xsi:schemaLocation=\"" + Cfg +
           " filtering_lists.xsd\" xsi:type=\"" + type + "\">" + body + "</cfg:TervalisFilteringList>";
}

std::string UpdateDocument(const std::string& body)
{
    return "<cfg:Update " + Declarations + " xsi:schemaLocation=\"" + Cfg + " filtering_list_update.xsd\">" + body +
           "</cfg:Update>";
}

std::string IndexDocument(const std::string& body)
{
    return "<cfg:Index " + Declarations + " xsi:schemaLocation=\"" + Cfg + " index_head.xsd\">" + body + "</cfg:Index>";
}

const std::string Component = "<ComponentUpdate><Name>n</Name><FileNameBase>f</FileNameBase>"
                              "<MostRecentUpdate>1</MostRecentUpdate></ComponentUpdate>";

class ConfigTypeRules : public ::testing::Test {
protected:
    void SetUp() override { Dravik::Testing::WriteProgramSchemas(Folder()); }
    const fs::path& Folder() const { return folder_.Path(); }

    // Builds T from a document parsed without any validation.
    template <class T>
    std::unique_ptr<T> BuildUnvalidated(const std::string& text)
    {
        // Text that is not well formed fails the test here, so a null result that a caller expects
        // comes from BuildXml and not from the parser. The object is built while the parser, which
        // owns the DOM tree, is still alive.
        auto parser = ParseXmlBuffer(text, Folder());
        EXPECT_TRUE(parser) << text;
        return parser ? BuildXml<T>(*parser) : nullptr;
    }

    Morvane::Testing::ScopedLogCapture capture_;

private:
    Morvane::Testing::TempDir folder_;
};

// Documents that break their schemas give nothing, with the parser's message in the log;
// xmllint rejects them too. A document naming no schema at all is held to the same schema.
TEST_F(ConfigTypeRules, DocumentsBreakingTheSchemaDoNotLoad)
{
    const std::string hash40 = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::string text;
        const char* schema;
        std::function<bool(std::istream&, const fs::path&)> loads;
    };
    const auto list = [](std::istream& in, const fs::path& folder) { return LoadFilteringList(in, folder) != nullptr; };
    const auto update = [](std::istream& in, const fs::path& folder) {
        return LoadFilteringListUpdate(in, folder) != nullptr;
    };
    const auto index = [](std::istream& in, const fs::path& folder) { return LoadIndex(in, folder) != nullptr; };
    const std::string version = "<Version>1</Version>";
    const std::string date = "<Date>2021-03-04</Date>";
    // The short hash has 39 digits, as substr(1) drops the first of 40; putting g in front gives
    // 40 characters again, so there only the character is wrong. The version 4294967296 is one
    // more than an unsigned 32-bit number can hold, and 30 February has the right form but is no
    // date. Order counts as well: entries before the version, or a date before it, are rejected
    // although nothing is missing.
    const Case cases[] = {
        {"short hash", ListDocument("cfg:HashFilteringList", version + "<Hash>" + hash40.substr(1) + "</Hash>"),
         "filtering_lists.xsd", list},
        {"hash not hexadecimal",
         ListDocument("cfg:HashFilteringList", version + "<Hash>g" + hash40.substr(1) + "</Hash>"),
         "filtering_lists.xsd", list},
        {"empty path", ListDocument("cfg:PathFilteringList", version + "<PathInfos><Path></Path></PathInfos>"),
         "filtering_lists.xsd", list},
        {"reason in the wrong case",
         ListDocument("cfg:PathFilteringList", version + "<PathInfos><Path>p</Path><Reason>manual</Reason></PathInfos>"),
         "filtering_lists.xsd", list},
        {"empty reason",
         ListDocument("cfg:PathFilteringList", version + "<PathInfos><Path>p</Path><Reason/></PathInfos>"),
         "filtering_lists.xsd", list},
        {"no version", ListDocument("cfg:ConnectionFilteringList", "<Connection>c</Connection>"),
         "filtering_lists.xsd", list},
        {"negative version", ListDocument("cfg:FilteringList", "<Version>-1</Version>"), "filtering_lists.xsd", list},
        {"version out of range", ListDocument("cfg:FilteringList", "<Version>4294967296</Version>"),
         "filtering_lists.xsd", list},
        {"items before the version",
         ListDocument("cfg:ConnectionFilteringList", "<Connection>c</Connection>" + version), "filtering_lists.xsd",
         list},
        {"type of no list", ListDocument("cfg:PathInfo", version), "filtering_lists.xsd", list},
        {"misspelt type", ListDocument("cfg:PathFilteringLists", version), "filtering_lists.xsd", list},
        {"prefixed child", ListDocument("cfg:FilteringList", "<cfg:Version>1</cfg:Version>"), "filtering_lists.xsd",
         list},
        {"no schema named",
         "<cfg:TervalisFilteringList " + Declarations + " xsi:type=\"cfg:HashFilteringList\">" + version +
             "<Hash>x</Hash></cfg:TervalisFilteringList>",
         "filtering_lists.xsd", list},
        {"update without date", UpdateDocument(version + "<Items/>"), "filtering_list_update.xsd", update},
        {"update with an impossible date", UpdateDocument(version + "<Date>2021-02-30</Date><Items/>"),
         "filtering_list_update.xsd", update},
        {"update without items", UpdateDocument(version + date), "filtering_list_update.xsd", update},
        {"update with date before version", UpdateDocument(date + version + "<Items/>"), "filtering_list_update.xsd",
         update},
        {"empty index", IndexDocument(""), "index_head.xsd", index},
        {"product without components",
         IndexDocument("<ProductUpdate><ProductVersion>1</ProductVersion></ProductUpdate>"), "index_head.xsd", index},
        {"component without its number",
         IndexDocument("<ProductUpdate><ProductVersion>1</ProductVersion><ComponentUpdate><Name>n</Name>"
                       "<FileNameBase>f</FileNameBase></ComponentUpdate></ProductUpdate>"),
         "index_head.xsd", index},
        {"product version a word",
         IndexDocument("<ProductUpdate><ProductVersion>one</ProductVersion>" + Component + "</ProductUpdate>"),
         "index_head.xsd", index},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, since a message left from an earlier one would satisfy
        // the search below.
        capture_.Clear();
        std::istringstream input(c.text);
        EXPECT_FALSE(c.loads(input, Folder()));
        EXPECT_TRUE(capture_.ContainsSubstring("Parsing error message: "));
        const fs::path file = Folder() / "broken.xml";
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_FALSE(Dravik::Testing::ValidateWithXmllint(Folder() / c.schema, file).valid);
    }
}

// How the child walk reads list documents that no schema checked.
TEST_F(ConfigTypeRules, ListsReadWithoutValidation)
{
    // typeAttribute follows the declarations directly and so must begin with a space. The document
    // has no schemaLocation, but cfg and xsi are bound, which the type lookup needs.
    const auto document = [](const std::string& typeAttribute, const std::string& body, const char* root = "L") {
        return std::string("<cfg:") + root + " " + Declarations + typeAttribute + ">" + body + "</cfg:" + root + ">";
    };
    struct Case {
        const char* name;
        std::string text;
        const char* type;  // nullptr: no list
        std::uint32_t version;
        std::size_t items;
    };
    // One body serves all the list classes: it holds one hash, one connection and one path, and a
    // list keeps only the kind of entry that belongs to it. Version stands twice and the later
    // value wins, so 5 is expected and not 4.
    const std::string items = "<Version>4</Version><Hash>h</Hash><Connection></Connection><PathInfos><Path>p</Path>"
                              "</PathInfos><Version>5</Version>";
    // A type needs a prefix bound to the right namespace as well as a known class name. A name
    // without a prefix gives no list, even where the default namespace is the right one. A missing
    // type differs from a wrong one: it gives the plain base list. A reason that is no known name
    // makes the whole list fail rather than being dropped.
    const Case cases[] = {
        {"no type: a plain list", document("", items), "FilteringList", 5, 0},
        {"hash list takes only hashes", document(" xsi:type=\"cfg:HashFilteringList\"", items), "HashFilteringList", 5, 1},
        {"an empty connection is an entry", document(" xsi:type=\"cfg:ConnectionFilteringList\"", items),
         "ConnectionFilteringList", 5, 1},
        {"any root name", document(" xsi:type=\"cfg:PathFilteringList\"", items, "Anything"), "PathFilteringList", 5, 1},
        {"type without prefix and no default namespace", document(" xsi:type=\"PathFilteringList\"", items), nullptr, 0, 0},
        {"type without prefix in the default namespace",
         document(" xmlns=\"" + Cfg + "\" xsi:type=\"PathFilteringList\"", items), nullptr, 0, 0},
        {"prefix of another namespace",
         document(" xmlns:o=\"http://schemas.morvane.com/Other\" xsi:type=\"o:PathFilteringList\"", items), nullptr, 0, 0},
        {"unbound prefix", document(" xsi:type=\"x:PathFilteringList\"", items), nullptr, 0, 0},
        {"type of no list", document(" xsi:type=\"cfg:PathInfo\"", items), nullptr, 0, 0},
        {"reason in the wrong case",
         document(" xsi:type=\"cfg:PathFilteringList\"", "<PathInfos><Reason>manual</Reason></PathInfos>"), nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = BuildUnvalidated<FilteringList>(c.text);
        if (c.type == nullptr) {
            EXPECT_FALSE(list);
            continue;
        }
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetTypeName(), c.type);
        EXPECT_EQ(list->Version, c.version);
        std::size_t count = 0;
        if (const auto* paths = dynamic_cast<const PathFilteringList*>(list.get())) {
            count = paths->PathInfos.size();
        } else if (const auto* hashes = dynamic_cast<const HashFilteringList*>(list.get())) {
            count = hashes->Hash.size();
        } else if (const auto* connections = dynamic_cast<const ConnectionFilteringList*>(list.get())) {
            count = connections->Connection.size();
            EXPECT_EQ(connections->Connection, std::vector<std::string>{""});
        }
        EXPECT_EQ(count, c.items);
    }
}

TEST_F(ConfigTypeRules, IndexAndUpdateReadWithoutValidation)
{
    // The root name, Future and New have no effect. Missing parts read as empty or 0: the second
    // component has only its name and becomes {"", 0, "m"}, the second product has no components,
    // and the empty third product gets version 0.
    const auto index = BuildUnvalidated<Index>(
        "<Other " + Declarations + "><Future>1</Future><ProductUpdate><ProductVersion>1</ProductVersion>" + Component +
        "<ComponentUpdate><Name>m</Name><New/></ComponentUpdate></ProductUpdate><ProductUpdate>"
        "<ProductVersion>1</ProductVersion></ProductUpdate><ProductUpdate/></Other>");
    ASSERT_TRUE(index);
    const Index expected{{{{{"f", 1, "n"}, {"", 0, "m"}}, 1}, {{}, 1}, {{}, 0}}};
    EXPECT_EQ(*index, expected);
    EXPECT_TRUE(BuildUnvalidated<Index>("<Index/>"));
    // An element that is present but holds no number is treated differently from a missing one:
    // the empty MostRecentUpdate makes the whole index null, where the absent one above read as 0.
    EXPECT_FALSE(BuildUnvalidated<Index>("<Index><ProductUpdate><ComponentUpdate><MostRecentUpdate/>"
                                         "</ComponentUpdate></ProductUpdate></Index>"));

    // The xsi:type names another class and is ignored, as the template argument already fixes the
    // class to build. The two Items elements are added up, not replaced: Add gives a, then b, and
    // Remove gives r, then a.
    const auto update = BuildUnvalidated<FilteringListUpdate>(
        "<Anything " + Declarations + " xsi:type=\"cfg:PathFilteringList\"><Date>2020-01-02</Date><Version>3</Version>"
        "<Items><Remove>r</Remove><Add>a</Add></Items><Items><Add>b</Add><Remove>a</Remove></Items></Anything>");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->Version, 3u);
    EXPECT_EQ(update->Date, boost::gregorian::date(2020, 1, 2));
    EXPECT_EQ(update->Items.Add, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(update->Items.Remove, (std::vector<std::string>{"r", "a"}));
    // Without Items the diff is empty, and without Date the date stays unset. A date that is
    // present but impossible, as below, fails the whole update instead.
    const auto empty = BuildUnvalidated<FilteringListUpdate>("<Update><Version>1</Version></Update>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Items == StringDiff{});
    EXPECT_TRUE(empty->Date.is_not_a_date());
    EXPECT_FALSE(BuildUnvalidated<FilteringListUpdate>("<Update><Date>2021-02-30</Date></Update>"));

    // Saved again, the update writes Version, Date, Items, with every Add first.
    std::ostringstream out;
    ASSERT_TRUE(SaveXml(out, *update, NamespaceMap{{"cfg", {ConfigurationNamespace(), ""}}}, "Update"));
    const std::string text = out.str();
    EXPECT_LT(text.find("<Version>"), text.find("<Date>"));
    EXPECT_LT(text.find("<Date>"), text.find("<Items>"));
    // b is the last entry added and r the first one removed, so their order settles that of all
    // four. The text that was read had a Remove before its first Add.
    EXPECT_LT(text.find("<Add>b</Add>"), text.find("<Remove>r</Remove>"));
}

// The factories choose by xsi:type among their classes; the creators accept only their own.
TEST_F(ConfigTypeRules, FactoriesAndCreatorsChooseByType)
{
    const std::string ml = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg";
    const std::string protection = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg";
    // All three prefixes are bound on every element, so a refused type is refused for its
    // namespace or name and not for an unbound prefix. An empty type leaves out the attribute
    // altogether.
    const auto element = [&](const std::string& type) {
        return "<e " + Declarations + " xmlns:ml=\"" + ml + "\" xmlns:p=\"" + protection + "\"" +
               (type.empty() ? "" : " xsi:type=\"" + type + "\"") + "/>";
    };
    using Create = std::function<std::string(const XmlDomDocument&, const XmlDomElement&)>;
    const auto name = [](const auto& object) { return object ? object->GetTypeName() : std::string("null"); };
    const Create update = [&](auto& d, auto& e) { return name(CreateUpdate(d, e)); };
    const Create path = [&](auto& d, auto& e) { return name(CreateExtendedPath(d, e)); };
    const Create registry = [&](auto& d, auto& e) { return name(CreatePathFromRegistry(d, e)); };
    const Create environment = [&](auto& d, auto& e) { return name(CreatePathFromEnvVar(d, e)); };
    const Create list = [&](auto& d, auto& e) { return name(CreateFilteringList(d, e)); };
    // The namespace counts as much as the name: MLAnalysisUpdate is found under ml but not under
    // cfg, and FilteringListUpdate under cfg but not under ml. Without a type a factory gives its
    // base class, while CreatePathFromRegistry gives its own class. That creator also refuses
    // cfg:ExtendedPath, the base of what it makes.
    const std::tuple<const Create*, std::string, std::string> cases[] = {
        {&update, "", "Update"},
        {&update, "cfg:Update", "Update"},
        {&update, "cfg:FilteringListUpdate", "FilteringListUpdate"},
        {&update, "cfg:MLAnalysisUpdate", "null"},
        {&update, "ml:MLAnalysisUpdate", "MLAnalysisUpdate"},
        {&update, "cfg:TervalisUpdate", "TervalisUpdate"},
        {&update, "p:FileProtectionUpdate", "FileProtectionUpdate"},
        {&update, "p:SelfDefenseUpdate", "SelfDefenseUpdate"},
        {&update, "ml:FilteringListUpdate", "null"},
        {&update, "cfg:Other", "null"},
        {&path, "", "ExtendedPath"},
        {&path, "cfg:ExtendedPath", "ExtendedPath"},
        {&path, "cfg:LocalPath", "LocalPath"},
        {&path, "cfg:PathFromEnvVar", "PathFromEnvVar"},
        {&path, "cfg:PathFromPredefinedLocation", "PathFromPredefinedLocation"},
        {&path, "cfg:PathFromRegistry", "PathFromRegistry"},
        {&path, "cfg:MonitoredExtendedPath", "null"},
        {&registry, "", "PathFromRegistry"},
        {&registry, "cfg:PathFromRegistry", "PathFromRegistry"},
        {&registry, "cfg:LocalPath", "null"},
        {&registry, "cfg:ExtendedPath", "null"},
        {&environment, "cfg:PathFromEnvVar", "PathFromEnvVar"},
        {&list, "", "FilteringList"},
        {&list, "cfg:HashFilteringList", "HashFilteringList"},
        {&list, "cfg:FilteringListUpdate", "null"},
    };
    for (const auto& [create, type, expected] : cases) {
        SCOPED_TRACE(type);
        // The parser owns the document and its elements, so it is held in a local for as long as
        // the creator reads them.
        auto parser = ParseXmlBuffer(element(type), Folder());
        ASSERT_TRUE(parser);
        EXPECT_EQ((*create)(*parser->getDocument(), *parser->getDocument()->getDocumentElement()), expected);
    }
}

// Diff records take Add and Remove children in any order, keep duplicates and entries
// that are in both lists, skip entries of unknown classes; the writer puts every Add first.
TEST_F(ConfigTypeRules, PathDiffsKeepAddedRemovedAndChangedEntries)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> add;
        std::vector<std::string> remove;
    };
    // Nothing is trimmed or merged: " a " twice gives two entries with their blanks, and an empty
    // Add gives an empty string. The interleaved case ends as 1, 3 and 2, 4, so order is kept
    // within each list but not between the two.
    const Case stringCases[] = {
        {"added", "<Add>a</Add><Add>b</Add>", {"a", "b"}, {}},
        {"removed", "<Remove>a</Remove>", {}, {"a"}},
        {"changed: removed and added again", "<Remove>a</Remove><Add>a</Add>", {"a"}, {"a"}},
        {"interleaved", "<Add>1</Add><Remove>2</Remove><Add>3</Add><Other>x</Other><Remove>4</Remove>", {"1", "3"},
         {"2", "4"}},
        {"duplicates and blanks", "<Add> a </Add><Add> a </Add><Add/>", {" a ", " a ", ""}, {}},
        {"nothing", "", {}, {}},
    };
    // The pointer only tells the compiler which D to use and is never read, so null will do.
    // ASSERT_TRUE leaves just this lambda, so the calls for the other types still run.
    const auto strings = [&]<class D>(D*) {
        for (const auto& c : stringCases) {
            SCOPED_TRACE(std::string(D::TypeName) + ": " + c.name);
            const auto diff = BuildUnvalidated<D>("<d>" + c.body + "</d>");
            ASSERT_TRUE(diff);
            EXPECT_EQ(diff->Add, c.add);
            EXPECT_EQ(diff->Remove, c.remove);
        }
    };
    strings(static_cast<PathDiff*>(nullptr));
    strings(static_cast<SHA1Diff*>(nullptr));
    strings(static_cast<StringDiff*>(nullptr));

    // The text is the class name, then the path of a LocalPath, then the mask if there is one, as
    // in "LocalPath a READ_WRITE". The name of an environment variable is not included, so that
    // entry reads just "PathFromEnvVar".
    const auto describe = [](const std::vector<ExtendedPathPtr>& paths) {
        std::vector<std::string> names;
        for (const auto& path : paths) {
            std::string text = path->GetTypeName();
            if (const auto* local = dynamic_cast<const LocalPath*>(path.get())) {
                text += " " + local->Path;
            }
            if (path->AccessMask) {
                text += std::string(" ") + std::string(EnumToString(*path->AccessMask));
            }
            names.push_back(text);
        }
        return names;
    };
    // In the last case the first Add names an unknown class and leaves no trace, while the second
    // has no type and becomes a plain ExtendedPath, for which the Path child means nothing.
    const Case pathCases[] = {
        {"added and removed",
         "<Add xsi:type=\"cfg:LocalPath\"><Path>a</Path></Add><Remove xsi:type=\"cfg:PathFromEnvVar\"><EnvVar>v</EnvVar>"
         "</Remove>",
         {"LocalPath a"}, {"PathFromEnvVar"}},
        {"changed: the mask of a path",
         "<Remove xsi:type=\"cfg:LocalPath\"><Path>a</Path></Remove><Add xsi:type=\"cfg:LocalPath\"><AccessMask>"
         "READ_WRITE</AccessMask><Path>a</Path></Add>",
         {"LocalPath a READ_WRITE"}, {"LocalPath a"}},
        {"unknown classes are skipped",
         "<Add xsi:type=\"cfg:Nothing\"><Path>a</Path></Add><Add><SubPath>s</SubPath><Path>ignored</Path></Add>",
         {"ExtendedPath"}, {}},
    };
    for (const auto& c : pathCases) {
        SCOPED_TRACE(c.name);
        const auto diff = BuildUnvalidated<ExtendedPathDiff>("<d " + Declarations + ">" + c.body + "</d>");
        ASSERT_TRUE(diff);
        EXPECT_EQ(describe(diff->Add), c.add);
        EXPECT_EQ(describe(diff->Remove), c.remove);

        std::ostringstream out;
        ASSERT_TRUE(SaveXml(out, *diff, NamespaceMap{{"cfg", {ConfigurationNamespace(), ""}}}, "d"));
        const std::string text = out.str();
        // Positions can be compared only where both kinds are written. rfind gives the last Add
        // and find the first Remove, so one comparison covers all entries. The blank in the search
        // text requires an attribute after the element name.
        if (!c.add.empty() && !c.remove.empty()) {
            EXPECT_LT(text.rfind("<Add "), text.find("<Remove "));
        }
    }
    // Unlike an unknown class, which costs one entry, a mask that is no known name fails the whole
    // diff. Case counts, so write is not WRITE.
    EXPECT_FALSE(BuildUnvalidated<ExtendedPathDiff>("<d><Add><AccessMask>write</AccessMask></Add></d>"));

    // The two lists are shaped differently: an Add is a record with the typed path in a Path
    // child, while a Remove is itself the typed path. The missing StartBytes and CountBytes read
    // as 0, but a negative StartBytes fails the diff.
    const auto monitored = BuildUnvalidated<MonitoredExtendedPathDiff>(
        "<d " + Declarations + "><Remove xsi:type=\"cfg:LocalPath\"><Path>r</Path></Remove><Add><Path xsi:type=\""
        "cfg:PathFromPredefinedLocation\"><Location>WINDOWS</Location></Path></Add></d>");
    ASSERT_TRUE(monitored);
    ASSERT_EQ(monitored->Add.size(), 1u);
    EXPECT_EQ(monitored->Add[0].StartBytes, 0u);
    EXPECT_EQ(monitored->Add[0].CountBytes, 0u);
    EXPECT_EQ(monitored->Add[0].Path->GetTypeName(), "PathFromPredefinedLocation");
    EXPECT_EQ(describe(monitored->Remove), std::vector<std::string>{"LocalPath r"});
    EXPECT_FALSE(BuildUnvalidated<MonitoredExtendedPathDiff>("<d><Add><StartBytes>-1</StartBytes></Add></d>"));
}

// Values that would not load again fail the save and leave the previous file.
TEST_F(ConfigTypeRules, ASaveThatWouldNotLoadAgainFailsAndKeepsTheFile)
{
    const NamespaceMap map{{"cfg", {ConfigurationNamespace(), "filtering_lists.xsd"}}};
    const fs::path file = Folder() / "list.xml";
    PathFilteringList list;
    list.Version = 1;
    list.PathInfos = {{"C:\\a", FilterReason::UNKNOWN}};
    ASSERT_TRUE(SaveXmlFile<FilteringList>(file, list, map, "TervalisFilteringList"));
    const std::string before = ReadFileText(file);

    // The table holds functions that make the lists, because an initializer list copies its
    // elements and a unique_ptr cannot be copied.
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<FilteringList>()>>> spoiled = {
        {"reason out of range",
         [] {
             auto changed = std::make_unique<PathFilteringList>();
             changed->PathInfos = {{"C:\\b", static_cast<FilterReason>(8)}};
             return changed;
         }},
        {"empty path",
         [] {
             auto changed = std::make_unique<PathFilteringList>();
             changed->PathInfos = {{"", std::nullopt}};
             return changed;
         }},
        {"short hash",
         [] {
             auto changed = std::make_unique<HashFilteringList>();
             changed->Hash = {"abc"};
             return changed;
         }},
    };
    for (const auto& [name, make] : spoiled) {
        SCOPED_TRACE(name);
        const auto changed = make();
        EXPECT_FALSE(SaveXmlFile<FilteringList>(file, *changed, map, "TervalisFilteringList"));
        EXPECT_EQ(ReadFileText(file), before);
        // The stream must stay empty too: a failed save may not leave behind the part that comes
        // before the bad value.
        std::ostringstream out;
        EXPECT_FALSE(SaveFilteringList(out, *changed, map, "TervalisFilteringList"));
        EXPECT_EQ(out.str(), "");
    }
    // An out-of-range reason gets the text unknown rather than an error, so this function does not
    // tell whether a value can be saved.
    EXPECT_EQ(FilterReasonToString(static_cast<FilterReason>(8)), "unknown");
    EXPECT_EQ(FilterReasonToString(FilterReason::HEURISTIC_WRITE_OFFSET), "HEURISTIC_WRITE_OFFSET");

    // Enumerations of extended paths, and an update without a date, cannot be written either.
    const NamespaceMap paths{{"cfg", {ConfigurationNamespace(), ""}}};
    // One field is spoiled at a time. First only the location is wrong; then it is set right and
    // the mask becomes the bad field. Once both are valid the same diff is written, which shows
    // that nothing else stood in the way.
    ExtendedPathDiff diff;
    auto location = std::make_unique<PathFromPredefinedLocation>();
    location->Location = static_cast<PredefinedLocation>(4);
    diff.Add.push_back(std::move(location));
    std::ostringstream out;
    EXPECT_FALSE(SaveXml(out, diff, paths, "d"));
    diff.Add[0]->AccessMask = static_cast<FileAccessMask>(2);
    static_cast<PathFromPredefinedLocation&>(*diff.Add[0]).Location = PredefinedLocation::WINDOWS;
    EXPECT_FALSE(SaveXml(out, diff, paths, "d"));
    diff.Add[0]->AccessMask = FileAccessMask::WRITE;
    EXPECT_TRUE(SaveXml(out, diff, paths, "d"));
    EXPECT_FALSE(SaveXml(out, Update{}, paths, "Update"));
    // A record made by default has been given no path, and without one it cannot be written.
    EXPECT_FALSE(SaveXml(out, MonitoredExtendedPath{}, paths, "m"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Cfg
