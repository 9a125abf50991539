// Variants of the saved documents: one change to a fixture, and whether the document still
// loads (schema validation and the readers together decide).

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings/FileProtection.h"
#include "config/settings/FileProtectionUpdate.h"
#include "config/settings/MLAnalysis.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/VendorProtection.h"
#include "config/settings/tests/SettingsFixtures.h"
#include "config/statistics/Statistics.h"

namespace Morvane::Dravik::Testing {
namespace {

using namespace Morvane::Dravik::Tervalis;

// Turns a load function into a plain text-to-bool check. Load is a template argument, so each use
// is an ordinary function whose type no longer mentions the document, and one table can hold them
// all. The loaded document is destroyed at once; only whether there was one is reported.
template <auto Load>
bool Loads(const std::string& text)
{
    std::istringstream input(text);
    return Load(input, {}) != nullptr;
}

// One change to one fixture: each occurrence of find becomes replace, and loads is asked whether
// the result is still a document.
struct Variant {
    const char* name;
    const char* fixture;
    std::function<bool(const std::string&)> loads;
    // Has to match the fixture character for character, line breaks and indentation included;
    // several rows span more than one line.
    std::string find;
    // May be empty, which removes the found text.
    std::string replace;
    bool expectLoaded;
};

// Gives GoogleTest the variant's name to print in failure messages.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

// Several rows test a limit. Version 4294967295, the largest 32-bit unsigned value, loads and
// 4294967296 does not; port 65536, one above the 16-bit maximum, is refused, and so is a
// thumbprint cut from 40 to 39 digits. Others show what a load lets through: a Model that is not
// base64, zero threads and a path of another kind. The root name Statistics is accepted beside
// TervalisStatistics, while Stats is not. Row names must be unique and made of letters and digits,
// as they become test names.
const Variant Variants[] = {
    {"TervalisEmptyPort", TervalisFixture, Loads<&Cfg::LoadTervalis>, "<Port>8080</Port>", "<Port></Port>", false},
    {"TervalisPortAboveRange", TervalisFixture, Loads<&Cfg::LoadTervalis>, "<Port>8080</Port>", "<Port>65536</Port>",
     false},
    {"TervalisUnknownLogLevel", TervalisFixture, Loads<&Cfg::LoadTervalis>, "LOG_INFO", "LOG_VERBOSE", false},
    {"TervalisThreadsZero", TervalisFixture, Loads<&Cfg::LoadTervalis>, "<Threads>4</Threads>",
     "<Threads>0</Threads>", true},
    {"TervalisElementsOutOfOrder", TervalisFixture, Loads<&Cfg::LoadTervalis>,
     "<Enabled>true</Enabled>\n\n  <RemovableDriveProtection>true</RemovableDriveProtection>",
     "<RemovableDriveProtection>true</RemovableDriveProtection>\n\n  <Enabled>true</Enabled>", false},
    {"TervalisUpdateOtherPathKind", TervalisUpdateFixture, Loads<&Cfg::LoadTervalisUpdate>,
     "<TelemetryQuentaConfigPath xsi:type=\"cfg:PathFromEnvVar\">\n    <SubPath>Morvane\\Quenta\\agent.json</SubPath>\n"
     "    <EnvVar>ALLUSERSPROFILE</EnvVar>",
     "<TelemetryQuentaConfigPath xsi:type=\"cfg:LocalPath\">\n    <Path>C:\\agent.json</Path>", true},
    {"TervalisUpdateWithoutDate", TervalisUpdateFixture, Loads<&Cfg::LoadTervalisUpdate>,
     "<Date>2024-03-09</Date>", "", false},
    {"FileProtectionLargestVersion", FileProtectionFixture, Loads<&Protection::Cfg::LoadFileProtection>,
     "<Version>4</Version>", "<Version>4294967295</Version>", true},
    {"FileProtectionVersionTooLarge", FileProtectionFixture, Loads<&Protection::Cfg::LoadFileProtection>,
     "<Version>4</Version>", "<Version>4294967296</Version>", false},
    {"FileProtectionUpdateWithoutThresholds", FileProtectionUpdateFixture,
     Loads<&Protection::Cfg::LoadFileProtectionUpdate>,
     "<AccessTimeIntervalSeconds>45</AccessTimeIntervalSeconds>\n\n  <MaxAllowedChangeCount>-5</MaxAllowedChangeCount>",
     "", true},
    {"MLAnalysisVersionZero", MLAnalysisFixture, Loads<&ML::Cfg::LoadMLAnalysis>, "<Version>4294967295</Version>",
     "<Version>0</Version>", true},
    {"MLAnalysisModelNotAModel", MLAnalysisFixture, Loads<&ML::Cfg::LoadMLAnalysis>,
     "eJzLSM3JyVcozy/KSQEAGgQEXQ==", "not base64 at all!", true},
    {"MLAnalysisUpdateWithoutModel", MLAnalysisUpdateFixture, Loads<&ML::Cfg::LoadMLAnalysisUpdate>,
     "<Model>eJwrSS0uAQAEXQHB</Model>", "", true},
    {"VendorProtectionShortThumbprint", VendorProtectionFixture, Loads<&Protection::Cfg::LoadVendorProtection>,
     "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678", "A1B2C3D4E5F60718293A4B5C6D7E8F901234567", false},
    {"VendorProtectionMisspeltVendorName", VendorProtectionFixture, Loads<&Protection::Cfg::LoadVendorProtection>,
     "<VendorName>Contoso Backup</VendorName>", "<VendorNam>Contoso Backup</VendorNam>", false},
    {"SelfDefenseUnknownCertificateError", SelfDefenseFixture, Loads<&Protection::Cfg::LoadSelfDefense>,
     "CERT_EXPIRED_ERROR", "cert_expired_error", false},
    {"SelfDefenseEmptyArchivePath", SelfDefenseFixture, Loads<&Protection::Cfg::LoadSelfDefense>,
     "<Path>C:\\Backups\\*.mvb</Path>", "<Path></Path>", false},
    {"SelfDefenseWithoutBackupAlert", SelfDefenseFixture, Loads<&Protection::Cfg::LoadSelfDefense>,
     "<BackupAlertEnabled>false</BackupAlertEnabled>", "", true},
    {"StatisticsEmptyListType", StatisticsFixture, Loads<&Statistics::LoadStatistics>,
     "<ListType>EXCLUSIONS</ListType>", "<ListType></ListType>", false},
    {"StatisticsEventIdNotANumber", StatisticsFixture, Loads<&Statistics::LoadStatistics>, "<Id>5</Id>",
     "<Id>five</Id>", false},
    {"StatisticsUnknownEventClass", StatisticsFixture, Loads<&Statistics::LoadStatistics>,
     "statistics:EventSettings", "statistics:EventSwitch", false},
    {"StatisticsEarlierRootName", StatisticsFixture, Loads<&Statistics::LoadStatistics>, "TervalisStatistics",
     "Statistics", true},
    {"StatisticsRootOfAnotherName", StatisticsFixture, Loads<&Statistics::LoadStatistics>, "TervalisStatistics",
     "Stats", false},
};

class DocumentVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(DocumentVariant, LoadsOnlyWhenValidAndReadable)
{
    const Variant& variant = GetParam();
    std::string text = variant.fixture;
    std::size_t position = text.find(variant.find);
    // A find text that is missing stops the test here; otherwise a row that expects a load would
    // pass on the unchanged fixture.
    ASSERT_NE(position, std::string::npos) << "the fixture has no " << variant.find;
    // Replace every occurrence (a root element name appears in its start and end tags).
    while (position != std::string::npos) {
        text.replace(position, variant.find.size(), variant.replace);
        // The search resumes behind the inserted text, so a replacement that contained find could
        // not be matched again. With TervalisStatistics replaced by Statistics it goes on 10
        // characters after the match; with an empty replacement it goes on at the same position,
        // where the following text has moved up.
        position = text.find(variant.find, position + variant.replace.size());
    }
    // Expected refusals and expected loads go through the same comparison, and a mismatch prints
    // the whole edited document.
    EXPECT_EQ(variant.loads(text), variant.expectLoaded) << text;
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentVariant, ::testing::ValuesIn(Variants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Morvane::Dravik::Testing
