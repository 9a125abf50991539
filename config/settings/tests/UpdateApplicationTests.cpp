// Each payload, applied to the document of the fixtures, changes exactly the members it
// carries: after the changed members are put back, the document equals the original.

#include <gtest/gtest.h>

#include "config/settings/tests/SettingsFixtureRecords.h"
#include "config/settings/tests/UpdateApplication.h"

namespace Morvane::Dravik::Testing {
namespace {

using namespace Morvane::Dravik::Tervalis;
namespace C = Tervalis::Cfg;

// Applies the payload twice to the same original, with and without a path. Applied works on a
// copy, so the second run starts from unchanged values.
TEST(UpdateApplication, ServiceWidePayloadSetsVersionAndTheAgentConfigurationPath)
{
    const C::Tervalis original = TervalisRecord();
    const C::TervalisUpdate payload = TervalisUpdateRecord();
    C::Tervalis updated = Applied(original, payload);

    EXPECT_EQ(updated.Version, 13u);
    ASSERT_TRUE(updated.Metrics.TelemetryQuentaConfigPath);
    EXPECT_EQ(updated.Metrics.TelemetryQuentaConfigPath->EnvVar, "ALLUSERSPROFILE");
    // Puts back the two members the payload may change; the comparison then fails if any other
    // compared member was touched.
    updated.Version = original.Version;
    updated.Metrics.TelemetryQuentaConfigPath = original.Metrics.TelemetryQuentaConfigPath;
    EXPECT_EQ(updated, original);

    C::TervalisUpdate withoutPath = TervalisUpdateRecord();
    // Without a path the document must keep its own, so putting back the version alone restores
    // equality.
    withoutPath.TelemetryQuentaConfigPath = nullptr;
    C::Tervalis onlyVersion = Applied(original, withoutPath);
    EXPECT_EQ(onlyVersion.Version, 13u);
    onlyVersion.Version = original.Version;
    EXPECT_EQ(onlyVersion, original);
}

// Covers the two optional thresholds, the two plain members and both path lists, with entries
// added and removed in one payload.
TEST(UpdateApplication, FileProtectionPayloadChangesThresholdsTelemetryAndPathLists)
{
    const Protection::Cfg::FileProtection original = FileProtectionRecord();
    Protection::Cfg::FileProtection updated = Applied(original, FileProtectionUpdateRecord());

    EXPECT_EQ(updated.Version, 5u);
    EXPECT_EQ(updated.Heuristics.AccessTimeIntervalSeconds, 45u);
    // The payload carries -5, which is stored as the unsigned value 4294967291.
    EXPECT_EQ(updated.Heuristics.MaxAllowedChangeCount, static_cast<std::uint32_t>(-5));
    EXPECT_FALSE(updated.CollectTelemetry);
    EXPECT_EQ(updated.ThreadInjection.MultiThreadInjectionThreshold, 7u);
    ASSERT_EQ(updated.Include.size(), 1u);  // D:\Data was there already; the profile entry is removed
    // Shows which entry survived and that its byte offset is still in place.
    EXPECT_EQ(updated.Include[0].StartBytes, 512u);
    ASSERT_EQ(updated.Exclude.size(), 3u);  // TEMP removed, E:\Scratch added at the end
    EXPECT_EQ(updated.Exclude[2], LocalPathOf("E:\\Scratch"));

    // Every member that FileProtectionUpdate can reach is put back here. A member newly added to
    // the payload needs a line here too, or the final comparison fails.
    updated.Version = original.Version;
    updated.Heuristics.AccessTimeIntervalSeconds = original.Heuristics.AccessTimeIntervalSeconds;
    updated.Heuristics.MaxAllowedChangeCount = original.Heuristics.MaxAllowedChangeCount;
    updated.CollectTelemetry = original.CollectTelemetry;
    updated.ThreadInjection.MultiThreadInjectionThreshold = original.ThreadInjection.MultiThreadInjectionThreshold;
    updated.Include = original.Include;
    updated.Exclude = original.Exclude;
    EXPECT_EQ(updated, original);
}

TEST(UpdateApplication, MachineLearningPayloadReplacesTheModelOnlyWhenItCarriesOne)
{
    const ML::Cfg::MLAnalysis original = MLAnalysisRecord();
    ML::Cfg::MLAnalysisUpdate payload = MLAnalysisUpdateRecord();
    // The expected record lists telemetry, model and version: the payload switches telemetry off,
    // brings a new model and sets version 2.
    EXPECT_EQ(Applied(original, payload), (ML::Cfg::MLAnalysis{false, "eJwrSS0uAQAEXQHB", 2}));

    // With no model in the payload the original one stays, while telemetry and version still
    // change.
    payload.Model.reset();
    EXPECT_EQ(Applied(original, payload), (ML::Cfg::MLAnalysis{false, original.Model, 2}));
}

TEST(UpdateApplication, VendorPayloadReplacesTheVendorListAndKeepsEnabled)
{
    const Protection::Cfg::VendorProtection original = VendorProtectionRecord();
    Protection::Cfg::VendorProtectionUpdate payload = VendorProtectionUpdateRecord();
    Protection::Cfg::VendorProtection updated = Applied(original, payload);
    EXPECT_EQ(updated.Version, 10u);
    EXPECT_TRUE(updated.Enabled);
    ASSERT_EQ(updated.RestrictionAccessMap.VendorAccessMap.size(), 2u);
    EXPECT_EQ(updated.RestrictionAccessMap.VendorAccessMap[0].VendorName, "Empty Vendor");
    // The vendor that stood first in the original is now second. The list was replaced and not
    // appended to, or the size would be larger than 2.
    EXPECT_EQ(updated.RestrictionAccessMap.VendorAccessMap[1], original.RestrictionAccessMap.VendorAccessMap[0]);

    // An empty list is a valid payload and means no vendors, not "keep the present ones".
    payload.RestrictionAccessMap.VendorAccessMap.clear();
    updated = Applied(original, payload);
    EXPECT_TRUE(updated.RestrictionAccessMap.VendorAccessMap.empty());
    EXPECT_TRUE(updated.Enabled);
}

// Runs all three kinds of list diff in one payload: extended paths for files, and plain strings
// for images and for registry keys and values.
TEST(UpdateApplication, SelfDefensePayloadChangesPathsImagesRegistryAndTelemetry)
{
    const Protection::Cfg::SelfDefense original = SelfDefenseRecord();
    Protection::Cfg::SelfDefense updated = Applied(original, SelfDefenseUpdateRecord());

    EXPECT_EQ(updated.Version, 22u);
    EXPECT_FALSE(updated.CollectTelemetry);
    ASSERT_EQ(updated.Files.Include.size(), 2u);
    // Additions go to the end of the list, so the new path is found at the last index.
    EXPECT_EQ(updated.Files.Include[1], LocalPathOf("G:\\Protected"));
    EXPECT_EQ(updated.Files.Exclude.size(), 2u);
    // Compares the whole list, so an image that should have been removed would fail the check as
    // surely as a missing one.
    EXPECT_EQ(updated.Processes.Image, std::vector<std::string>{"C:\\Tools\\agent.exe"});
    EXPECT_EQ(updated.Registry.Key.size(), 2u);
    EXPECT_TRUE(updated.Registry.Value.empty());

    updated.Version = original.Version;
    updated.CollectTelemetry = original.CollectTelemetry;
    updated.Files.Include = original.Files.Include;
    updated.Files.Exclude = original.Files.Exclude;
    updated.Processes.Image = original.Processes.Image;
    // Restores keys and values together, since the payload has a diff for each of them.
    updated.Registry = original.Registry;
    EXPECT_EQ(updated, original);
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
