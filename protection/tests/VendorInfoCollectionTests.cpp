// The vendor information collection: restricted paths and registry items, trusted signers and
// hashes, vendor ids, and its settings update.

#include "protection/vendors/EscapeRegex.h"
#include "protection/vendors/VendorInfoCollection.h"

#include "protection/testing/RecordingVendorInfoCollection.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::VendorInfoCollectionTests {

using Morvane::Testing::ScopedLogCapture;

namespace {

// Forty hexadecimal digits, the length the hash parser demands; the malformed cases further down
// start from this form.
const char* const ThumbprintA = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const char* const ThumbprintB = "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";
// The digits mix lower and upper case, so the cases that use this hash pass only when the parser
// accepts both.
const char* const ImageHash = "0123456789abcdef0123456789ABCDEF01234567";

// Keeps the messages of warning severity in log order. Records of other severities are dropped,
// which is why a case that runs Update, and so logs its progress, can still expect an empty list.
std::vector<std::string> Warnings(const ScopedLogCapture& log)
{
    std::vector<std::string> warnings;
    for (const auto& record : log.Records()) {
        if (record.severity == Logging::Severity::Warning) {
            warnings.push_back(record.message);
        }
    }
    return warnings;
}

// Taking a vector by value lets a case write its paths as a braced list, including {} for an empty
// range.
void Paths(VendorInfoCollection& vendors, const std::wstring& vendor, std::vector<RestrictedPath> paths)
{
    vendors.AddRestrictedPath(vendor, paths);
}

// The values default to none, so a case can restrict keys alone.
void Registry(VendorInfoCollection& vendors, const std::wstring& vendor, std::vector<std::wstring> keys,
              std::vector<std::wstring> values = {})
{
    vendors.AddRestrictedRegistryItem(vendor, keys, values);
}

// The lists come in the order thumbprints, signer names, image hashes. A case that needs a later
// list passes {} for the ones before it, as in TrustedVendor("B", {}, {"Fabrikam Inc."},
// {ImageHash}).
Vpc::VendorAccessMap TrustedVendor(std::string name, std::vector<std::string> thumbprints, std::vector<std::string> issuees = {},
                                   std::vector<std::string> hashes = {})
{
    Vpc::VendorAccessMap vendor;
    vendor.VendorName = std::move(name);
    vendor.TrustedThumbprints.Thumbprints = std::move(thumbprints);
    vendor.TrustedIssuees.Name = std::move(issuees);
    vendor.TrustedProcessHash.Hash = std::move(hashes);
    return vendor;
}

// Wraps the vendors in the form that Update takes as its second argument. The first argument is
// null in all calls here.
std::shared_ptr<Protection::Cfg::VendorProtection> Document(std::vector<Vpc::VendorAccessMap> vendors)
{
    auto document = std::make_shared<Protection::Cfg::VendorProtection>();
    document->RestrictionAccessMap.VendorAccessMap = std::move(vendors);
    return document;
}

// Optional because the queries take each fact about a process as an optional, with boost::none
// standing for a fact that is absent.
boost::optional<Common::Sha1Hash> Hash(const char* text)
{
    return Common::HashFromHexString(text);
}

// The answers of one case, as text: "path 2", "key 1 value 2", "vendor Contoso" and so on.
struct VendorCase {
    const char* name;
    // Runs on a fresh collection while the log is already captured, so warnings raised while
    // adding items count towards the case.
    std::function<void(VendorInfoCollection&)> setUp;
    std::function<std::string(VendorInfoCollection&)> ask;
    std::string answer;
    // Compared whole and in order. An empty list asserts that neither the set-up nor the queries
    // warned.
    std::vector<std::string> warnings;
};

// The number is 1 when reading and writing are restricted, 2 when writing is, and 3 when no
// restricted path is found in the text.
std::string PathAnswer(VendorInfoCollection& vendors, const std::wstring& path)
{
    return "path " + std::to_string(vendors.GetRestrictedPathMask(path));
}

// For keys, values and processes, 1 means a match and 2 means none. Between vendors a Write mask
// wins over ReadWrite in either order: A with ReadWrite then B with Write gives 2 and a warning,
// while the reverse gives 2 silently. Within one vendor's list the first mask stays, so ReadWrite
// then Write for the same path gives 1.
TEST(VendorInfoCollection, AnswersItsQueriesByTheRestrictedItemsAndTrustedSignersOfEveryVendor)
{
    // Some set-up lambdas capture this string by reference, so it has to outlive the loop that
    // runs them.
    const std::wstring data = L"C:\\Data\\*";
    const VendorCase cases[] = {
        {"read-write, then write from a later vendor: lowered with a warning",
         [&](auto& v) { Paths(v, L"A", {{data, AccessMask::ReadWrite}}), Paths(v, L"B", {{data, AccessMask::Write}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\Data\\x"); }, "path 2",
         {"Similar restricted path found in previous vendor. Lowering restricted file operation access mask from 1 to 0"}},
        {"write, then read-write from a later vendor: no warning",
         [&](auto& v) { Paths(v, L"A", {{data, AccessMask::Write}}), Paths(v, L"B", {{data, AccessMask::ReadWrite}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\Data\\x"); }, "path 2", {}},
        {"read-write alone", [&](auto& v) { Paths(v, L"A", {{data, AccessMask::ReadWrite}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\Data\\x"); }, "path 1", {}},
        {"a path without a mask restricts writing", [&](auto& v) { Paths(v, L"A", {{data, AccessMask{}}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\Data\\x"); }, "path 2", {}},
        {"the search is not anchored", [&](auto& v) { Paths(v, L"A", {{data, AccessMask::ReadWrite}}); },
         [](auto& v) { return PathAnswer(v, L"D:\\Backup\\C:\\Data\\x"); }, "path 1", {}},
        {"the search keeps letter case", [&](auto& v) { Paths(v, L"A", {{data, AccessMask::ReadWrite}}); },
         [](auto& v) { return PathAnswer(v, L"c:\\data\\x"); }, "path 3", {}},
        {"a configured '?' is a literal question mark", [](auto& v) { Paths(v, L"A", {{L"C:\\a?b", AccessMask::Write}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\a?b") + ", " + PathAnswer(v, L"C:\\axb"); }, "path 2, path 3", {}},
        {"a path given twice keeps its first mask",
         [&](auto& v) { Paths(v, L"A", {{data, AccessMask::ReadWrite}, {data, AccessMask::Write}}); },
         [](auto& v) { return PathAnswer(v, L"C:\\Data\\x"); }, "path 1", {}},
        {"an empty path, key and value are skipped",
         [](auto& v) { Paths(v, L"A", {{L"", AccessMask::Write}}), Registry(v, L"A", {L""}, {L""}); },
         [](auto& v) {
             // An empty pattern searched without anchors would be found in every text. Answers of
             // 3, 2 and 2 show that the empty entries were dropped and not stored.
             return PathAnswer(v, L"C:\\x") + ", key " + std::to_string(v.IsRestrictedKey(L"HKLM\\Software")) + ", value " +
                    std::to_string(v.IsRestrictedValue(L"HKLM\\Software\\Run"));
         },
         "path 3, key 2, value 2",
         {"Skipping empty restricted path of vendor [A]", "Skipping empty restricted key of vendor [A]",
          "Skipping empty restricted key value of vendor [A]"}},
        {"keys and values are tested apart",
         [](auto& v) { Registry(v, L"A", {L"HKLM\\Software\\Contoso"}, {L"HKLM\\Software\\Run\\Contoso*"}); },
         [](auto& v) {
             // The subkey matches because the key is searched for inside the longer text. The same
             // key asked as a value gives 2, since keys and values are held in separate lists; the
             // trailing * lets ContosoAgent match.
             return "key " + std::to_string(v.IsRestrictedKey(L"HKLM\\Software\\Contoso\\Sub")) + ", value " +
                    std::to_string(v.IsRestrictedValue(L"HKLM\\Software\\Contoso")) + ", value " +
                    std::to_string(v.IsRestrictedValue(L"HKLM\\Software\\Run\\ContosoAgent"));
         },
         "key 1, value 2, value 1", {}},
        {"an empty range leaves a vendor without paths but with its signers and registry items",
         [&](auto& v) {
             // This path has to be present first, otherwise the later empty range would have
             // nothing to remove and the answer of 3 would prove nothing.
             Paths(v, L"Contoso", {{data, AccessMask::ReadWrite}});
             Registry(v, L"Contoso", {L"HKLM\\Software\\Contoso"});
             // The update names a vendor that already has paths and registry items. It adds
             // trusted signers beside them, as the key answer of 1 shows.
             v.Update(nullptr, Document({TrustedVendor("Contoso", {ThumbprintA})}));
             Paths(v, L"Contoso", {});
         },
         [](auto& v) {
             // IsVendorProcess takes image hash, thumbprint, signer name, while FindVendorAccess
             // takes thumbprint, signer name, image hash. Both hashes have the same type, so
             // swapping them compiles and just fails to match.
             return PathAnswer(v, L"C:\\Data\\x") + ", key " + std::to_string(v.IsRestrictedKey(L"HKLM\\Software\\Contoso")) +
                    ", process " + std::to_string(v.IsVendorProcess(boost::none, Hash(ThumbprintA), boost::none));
         },
         "path 3, key 1, process 1", {}},
        {"an absent document keeps every vendor",
         [&](auto& v) {
             v.Update(nullptr, Document({TrustedVendor("Contoso", {ThumbprintA})}));
             // A null document is no request to empty the collection: the signer from the update
             // before it must still be found.
             v.Update(nullptr, nullptr);
         },
         [](auto& v) { return "vendor " + Logging::ToUtf8(v.FindVendorAccess(Hash(ThumbprintA), boost::none, boost::none).value_or(L"none")); },
         "vendor Contoso", {}},
        {"signer name, thumbprint and image hash each identify a vendor",
         [&](auto& v) { v.Update(nullptr, Document({TrustedVendor("A", {ThumbprintA}), TrustedVendor("B", {}, {"Fabrikam Inc."}, {ImageHash})})); },
         [](auto& v) {
             // One matching fact is enough, shown by giving each query a single known fact. The
             // third query finds nothing because ThumbprintB belongs to neither vendor and signer
             // names are compared with letter case.
             return "vendor " + Logging::ToUtf8(v.FindVendorAccess(boost::none, std::wstring(L"Fabrikam Inc."), boost::none).value_or(L"none")) +
                    ", vendor " + Logging::ToUtf8(v.FindVendorAccess(boost::none, boost::none, Hash(ImageHash)).value_or(L"none")) +
                    ", vendor " + Logging::ToUtf8(v.FindVendorAccess(Hash(ThumbprintB), std::wstring(L"fabrikam inc."), boost::none).value_or(L"none")) +
                    ", process " + std::to_string(v.IsVendorProcess(Hash(ImageHash), boost::none, boost::none));
         },
         "vendor B, vendor B, vendor none, process 1", {}},
        {"queries with all three facts absent",
         [&](auto& v) { v.Update(nullptr, Document({TrustedVendor("A", {ThumbprintA}, {"A"}, {ImageHash})})); },
         [](auto& v) {
             // The vendor has entries in all three trusted sets, so this shows that an absent fact
             // matches none of them.
             return "vendor " + Logging::ToUtf8(v.FindVendorAccess(boost::none, boost::none, boost::none).value_or(L"none")) +
                    ", process " + std::to_string(v.IsVendorProcess(boost::none, boost::none, boost::none));
         },
         "vendor none, process 2", {}},
        {"an empty collection", [](auto&) {},
         [](auto& v) {
             return PathAnswer(v, L"C:\\x") + ", key " + std::to_string(v.IsRestrictedKey(L"HKLM")) + ", value " +
                    std::to_string(v.IsRestrictedValue(L"HKLM\\x")) + ", process " +
                    std::to_string(v.IsVendorProcess(Hash(ImageHash), Hash(ThumbprintA), std::wstring(L"A")));
         },
         "path 3, key 2, value 2, process 2", {}},
    };
    for (const VendorCase& test : cases) {
        // A new collection for each case keeps vendors and masks from leaking into the next one.
        VendorInfoCollection vendors;
        // Must exist before setUp runs, or the warnings about lowered masks and empty items would
        // be missed. It ends with the iteration, so each case sees its own records.
        ScopedLogCapture log;
        test.setUp(vendors);
        EXPECT_EQ(test.ask(vendors), test.answer) << test.name;
        // Read after ask has run, so a warning from a query would fail the case too.
        EXPECT_EQ(Warnings(log), test.warnings) << test.name;
    }
}

// Ids are handed out from 1 in the order names are first asked for, and a repeated name gets its
// earlier id back.
TEST(VendorInfoCollection, GivesEachNameItsOwnIdThatOutlivesClear)
{
    VendorInfoCollection vendors;
    EXPECT_EQ(vendors.GetVendorId(L"Contoso"), 1u);
    EXPECT_EQ(vendors.GetVendorId(L"contoso"), 2u) << "letter case counts";
    EXPECT_EQ(vendors.GetVendorId(L"Contoso"), 1u);
    Paths(vendors, L"Contoso", {{L"C:\\Contoso\\*", AccessMask::Write}});
    // Drops the restricted paths but not the table of names and ids, so an id obtained earlier
    // keeps its meaning.
    vendors.Clear();
    EXPECT_EQ(vendors.GetRestrictedPathMask(L"C:\\Contoso\\x"), VendorAnswer::NotRestricted);
    EXPECT_EQ(vendors.GetVendorId(L"Contoso"), 1u) << "kept across Clear";
    // Contoso and contoso hold 1 and 2, so the next new name gets 3. Had Clear reset the counter,
    // this would clash with an id already given out.
    EXPECT_EQ(vendors.GetVendorId(L"Fabrikam"), 3u) << "never reused";
}

// The second document names the same vendor with another thumbprint. ThumbprintA must then be
// unknown: the new set takes the place of the old one and is not merged with it.
TEST(VendorInfoCollection, UpdateLogsItsVendorsAndReplacesTheirTrustedSetsWholesale)
{
    VendorInfoCollection vendors;
    UpdatableInterface<Protection::Cfg::VendorProtection>& subscriber = vendors;  // as the settings updater publishes
    ScopedLogCapture log;
    subscriber.Update(nullptr, Document({TrustedVendor("Contoso", {ThumbprintA})}));
    subscriber.Update(nullptr, Document({TrustedVendor("Contoso", {ThumbprintB})}));
    // Comes last so that the lookups below also prove that a null document leaves the second
    // update in force.
    subscriber.Update(nullptr, nullptr);
    EXPECT_FALSE(vendors.FindVendorAccess(Hash(ThumbprintA), boost::none, boost::none));
    // Comparing inside EXPECT_TRUE spares the test framework from having to print an optional wide
    // string.
    EXPECT_TRUE(vendors.FindVendorAccess(Hash(ThumbprintB), boost::none, boost::none) == std::wstring(L"Contoso"));
    // The full message list is compared after both lookups, so it also requires that they log
    // nothing.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "Updating vendor protection configuration (1 vendors information to include)",
                                  "Successfully updated vendor [Contoso] thumbprints/trusted process hashes/ trusted issuees...",
                                  "Updating vendor protection configuration (1 vendors information to include)",
                                  "Successfully updated vendor [Contoso] thumbprints/trusted process hashes/ trusted issuees...",
                                  "Updating vendor protection configuration (0 vendors information to include). Config is null",
                              }));
}

// Update is all or nothing: a hash that cannot be parsed in one vendor must also keep the valid
// vendors of the same document from being applied.
TEST(VendorInfoCollection, AMalformedHashFailsTheUpdateAndLeavesEveryVendorAsItWas)
{
    struct Case {
        const char* name;
        Vpc::VendorAccessMap bad;
        const char* error;
    };
    // Dropping the first digit leaves 39 and trips the length check. The second hash has 39 zeros
    // and a g, 40 characters in all, so it passes that check and fails on the digit itself.
    const Case cases[] = {
        {"39-digit thumbprint", TrustedVendor("B", {std::string(ThumbprintB).substr(1)}),
         "string representation of hash has incorrect length"},
        {"non-hexadecimal image hash", TrustedVendor("B", {}, {}, {std::string(39, '0') + "g"}), "hex representation out of range"},
    };
    for (const Case& test : cases) {
        VendorInfoCollection vendors;
        vendors.Update(nullptr, Document({TrustedVendor("A", {ThumbprintA})}));
        try {
            // The valid change to vendor A stands before the bad vendor. An update that applied
            // vendors one by one would already have replaced ThumbprintA when the exception came.
            vendors.Update(nullptr, Document({TrustedVendor("A", {ThumbprintB}), test.bad}));
            // Records the failure without leaving the test, so the state checks below still run.
            ADD_FAILURE() << test.name << ": no exception";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), test.error) << test.name;
        }
        // Both checks are needed: the old thumbprint must still be trusted, and the new one must
        // not have been added beside it.
        EXPECT_EQ(vendors.IsVendorProcess(boost::none, Hash(ThumbprintA), boost::none), VendorAnswer::VendorItem) << test.name;
        EXPECT_EQ(vendors.IsVendorProcess(boost::none, Hash(ThumbprintB), boost::none), VendorAnswer::NotVendorItem) << test.name;
    }
}

// Construction accepts a bad pattern without throwing; the error surfaces in FoundIn, which logs
// it and answers false.
TEST(SearchPattern, APatternThatDoesNotCompileIsNeverFoundAndReportedAtEveryTest)
{
    // The text after C++ unescaping is C:\\(Data, an escaped backslash followed by a group that is
    // never closed. SearchPattern takes a finished regular expression, so the parenthesis is not
    // escaped here.
    const SearchPattern broken(L"C:\\\\(Data");
    ScopedLogCapture log;
    EXPECT_FALSE(broken.FoundIn(L"C:\\(Data"));
    // The repeated call shows that the error is logged for each test and not just the first time.
    EXPECT_FALSE(broken.FoundIn(L"C:\\(Data"));
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.severity, Logging::Severity::Error);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. What follows the prefix is the error text, which is left open.
        EXPECT_EQ(record.message.rfind(R"(Failed to perform regex search. String: C:\(Data, Regex: C:\\(Data with error - )", 0), 0u)
            << record.message;
    }
}

TEST(EscapeRegex, TurnsWildcardTextsIntoSearchPatterns)
{
    // A * inside the text becomes the group (.*), while backslashes and the dot are escaped to
    // stand for themselves.
    EXPECT_EQ(EscapeRegex(L"C:\\Data\\*.log"), L"C:\\\\Data\\\\(.*)\\.log");
    // A * at the very end becomes .* without a group.
    EXPECT_EQ(EscapeRegex(L"C:\\Data\\*"), L"C:\\\\Data\\\\.*");
    // Each of these punctuation characters gets a backslash and the final letter stays as it is.
    // The ? is among them, so in a configured path it is no wildcard.
    EXPECT_EQ(EscapeRegex(L"/[-]{}()+?.,^$|#&=!a"), L"\\/\\[\\-\\]\\{\\}\\(\\)\\+\\?\\.\\,\\^\\$\\|\\#\\&\\=\\!a");
}

}  // namespace

namespace {

// Checks the test double itself, because tests built on it rely on its ids, preset answers and
// call record.
TEST(RecordingVendorInfoCollection, KeepsWhatWasAddedAndNumbersVendorsFromOne)
{
    Testing::RecordingVendorInfoCollection vendors;
    vendors.pathMask = VendorAnswer::RestrictedWrite;
    // Calls go through the interface, as code under test would make them, while the recorded state
    // is read from the concrete object.
    VendorInfoCollectionInterface& collection = vendors;
    EXPECT_EQ(collection.GetVendorId(L"Contoso"), 1u);
    EXPECT_EQ(collection.GetVendorId(L"Fabrikam"), 2u);
    EXPECT_EQ(collection.GetVendorId(L"Contoso"), 1u);
    collection.AddRestrictedPath(L"Contoso", std::vector<RestrictedPath>{{L"C:\\Contoso\\*", AccessMask::ReadWrite}});
    // The asked path lies outside the added pattern, yet the preset mask comes back: the double
    // does no matching.
    EXPECT_EQ(collection.GetRestrictedPathMask(L"C:\\x"), VendorAnswer::RestrictedWrite);
    EXPECT_EQ(vendors.paths[L"Contoso"], (std::vector<RestrictedPath>{{L"C:\\Contoso\\*", AccessMask::ReadWrite}}));
    // Calls appear in the order made, with the repeated id lookup listed again. Setting pathMask
    // and reading paths directly leave no entry.
    EXPECT_EQ(vendors.Calls(), (std::vector<std::string>{"GetVendorId Contoso", "GetVendorId Fabrikam", "GetVendorId Contoso",
                                                         "AddRestrictedPath Contoso 1", "GetRestrictedPathMask C:\\x"}));
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Protection::VendorInfoCollectionTests
