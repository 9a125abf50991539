// Every settings document, update payload and the statistics document: a saved document
// loads, a copy of it outlives the loaded object, and saving the copy gives back the same
// text, which an independent validator accepts.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings/FileProtection.h"
#include "config/settings/FileProtectionUpdate.h"
#include "config/settings/MLAnalysis.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/SelfDefenseUpdate.h"
#include "config/settings/SettingsDocuments.h"
#include "config/settings/Tervalis.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/VendorProtection.h"
#include "config/settings/VendorProtectionUpdate.h"
#include "config/settings/tests/SettingsFixtureRecords.h"
#include "config/settings/tests/SettingsFixtures.h"
#include "config/settings/tests/SettingsTestSupport.h"
#include "config/settings/tests/UpdateNamespaces.h"
#include "config/statistics/Statistics.h"

namespace Morvane::Dravik::Testing {
namespace {

namespace fs = std::filesystem;
using namespace Morvane::Dravik::Tervalis;

// One row of the table: a document kind with its text and schema. The document type is hidden
// inside roundTrip, so rows of different types share one array.
struct RoundTripCase {
    const char* name;
    const char* fixture;
    std::string_view schema;
    // Loads the text, checks the record against the one the fixture holds, copies it,
    // destroys the loaded one and saves the copy.
    std::function<std::string(const std::string&)> roundTrip;
};

// The shape shared by the load functions of the table: a stream and a path in, an owned record
// out, null when the load fails.
template <class T>
using Loader = std::unique_ptr<T> (*)(std::istream&, const fs::path&);

// Builds the roundTrip function of a row. The lambda copies load, expected, the namespaces and the
// root name, so it stays usable after this call has returned. A failed step comes back as a marker
// in angle brackets, which then shows up in the test's comparison with the fixture.
template <class T>
std::function<std::string(const std::string&)> RoundTrip(Loader<T> load, T (*expected)(), NamespaceMap namespaces,
                                                         std::string rootName)
{
    return [=](const std::string& text) -> std::string {
        std::istringstream input(text);
        std::unique_ptr<T> loaded = load(input, {});
        if (!loaded) {
            return "<not loaded>";
        }
        // Comparing with the hand-built record catches a reader and a writer that agree on a wrong
        // value: the saved text would match the fixture all the same.
        if (!(*loaded == expected())) {
            return "<loaded into other values>";
        }
        std::unique_ptr<T> copy;
        // A BoundFamily type is copied through Clone, another type through its copy constructor,
        // so the table exercises both ways of copying.
        if constexpr (BoundFamily<T>) {
            // release gives up Clone's ownership and copy takes the object over in the same
            // statement; the cast goes back to T, the type that was cloned.
            copy.reset(static_cast<T*>(loaded->Clone().release()));
        } else {
            copy = std::make_unique<T>(*loaded);
        }
        // The loaded record is destroyed before the save, so the text has to come from the copy
        // alone.
        loaded.reset();
        return SavedText([&](std::ostream& out) { return SaveXml(out, *copy, namespaces, rootName); });
    };
}

// Each row needs a name of its own made of letters and digits, since it becomes part of a test
// name. Settings documents take their schema from the document descriptions, update payloads from
// their class. Tervalis and SelfDefense have two document rows each, one with optional parts
// filled and one without them or with defaults.
const RoundTripCase Cases[] = {
    {"Tervalis", TervalisFixture, TervalisDocument.schemaFile,
     RoundTrip(&Cfg::LoadTervalis, &TervalisRecord, TervalisNamespaces(), "TervalisConfig")},
    {"TervalisWithoutOptionals", TervalisMinimalFixture, TervalisDocument.schemaFile,
     RoundTrip(&Cfg::LoadTervalis, &TervalisMinimalRecord, TervalisNamespaces(), "TervalisConfig")},
    {"TervalisUpdate", TervalisUpdateFixture, Cfg::TervalisUpdate::DocumentSchema,
     RoundTrip(&Cfg::LoadTervalisUpdate, &TervalisUpdateRecord, TervalisUpdateNamespaces(), "Update")},
    {"FileProtection", FileProtectionFixture, FileProtectionDocument.schemaFile,
     RoundTrip(&Protection::Cfg::LoadFileProtection, &FileProtectionRecord, FileProtectionNamespaces(), "TervalisFileProtection")},
    {"FileProtectionUpdate", FileProtectionUpdateFixture, Protection::Cfg::FileProtectionUpdate::DocumentSchema,
     RoundTrip(&Protection::Cfg::LoadFileProtectionUpdate, &FileProtectionUpdateRecord, FileProtectionUpdateNamespaces(), "Update")},
    {"MLAnalysis", MLAnalysisFixture, MLAnalysisDocument.schemaFile,
     RoundTrip(&ML::Cfg::LoadMLAnalysis, &MLAnalysisRecord, MLAnalysisNamespaces(), "TervalisMLAnalysis")},
    {"MLAnalysisUpdate", MLAnalysisUpdateFixture, ML::Cfg::MLAnalysisUpdate::DocumentSchema,
     RoundTrip(&ML::Cfg::LoadMLAnalysisUpdate, &MLAnalysisUpdateRecord, MLAnalysisUpdateNamespaces(), "Update")},
    {"VendorProtection", VendorProtectionFixture, VendorProtectionDocument.schemaFile,
     RoundTrip(&Protection::Cfg::LoadVendorProtection, &VendorProtectionRecord, VendorProtectionNamespaces(), "TervalisVendorProtection")},
    {"VendorProtectionUpdate", VendorProtectionUpdateFixture, Protection::Cfg::VendorProtectionUpdate::DocumentSchema,
     RoundTrip(&Protection::Cfg::LoadVendorProtectionUpdate, &VendorProtectionUpdateRecord, VendorProtectionUpdateNamespaces(), "Update")},
    {"SelfDefense", SelfDefenseFixture, SelfDefenseDocument.schemaFile,
     RoundTrip(&Protection::Cfg::LoadSelfDefense, &SelfDefenseRecord, SelfDefenseNamespaces(), "TervalisSelfDefense")},
    {"SelfDefenseFresh", SelfDefenseFreshFixture, SelfDefenseDocument.schemaFile,
     RoundTrip(&Protection::Cfg::LoadSelfDefense, &SelfDefenseFreshRecord, SelfDefenseNamespaces(), "TervalisSelfDefense")},
    {"SelfDefenseUpdate", SelfDefenseUpdateFixture, Protection::Cfg::SelfDefenseUpdate::DocumentSchema,
     RoundTrip(&Protection::Cfg::LoadSelfDefenseUpdate, &SelfDefenseUpdateRecord, SelfDefenseUpdateNamespaces(), "Update")},
    {"Statistics", StatisticsFixture, StatisticsDocument.schemaFile,
     RoundTrip(&Statistics::LoadStatistics, &StatisticsRecord, StatisticsNamespaces(), "TervalisStatistics")},
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages in
// place of the raw bytes of the struct.
void PrintTo(const RoundTripCase& testCase, std::ostream* out) { *out << testCase.name; }

class DocumentRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(DocumentRoundTrip, SavesTheCopyOfALoadedDocumentAsItWasRead)
{
    const RoundTripCase& testCase = GetParam();
    const std::string saved = testCase.roundTrip(testCase.fixture);
    EXPECT_EQ(saved, testCase.fixture);

    // Validation runs even when the texts differ, because EXPECT_EQ does not end the test; the
    // saved text is checked, not the fixture.
    std::string diagnostics;
    EXPECT_TRUE(XmllintValidates(testCase.schema, saved, diagnostics)) << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentRoundTrip, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Morvane::Dravik::Testing
