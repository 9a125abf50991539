/*
 * Runs the detection builders with recording doubles and a manual clock, and checks where the
 * libmagic database is taken from. The first test puts a copy of the system's compiled database
 * into the data folder and expects the heuristics, in order, and an engine. The second puts the
 * copy into the current folder instead and expects building to throw. Both copy from the Debian
 * path, so they need that file on the machine.
 */
#include "detection/DetectionBuilders.h"

#include "common/testing/ScopedCurrentFolder.h"
#include "common/testing/TempDir.h"
#include "common/time/testing/ManualClock.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Morvane::Testing::TempDir;

constexpr const char* DebianMagicDatabase = "/usr/share/misc/magic.mgc";

class DetectionBuildersTest : public testing::Test {
protected:
    Common::Testing::ManualClock clock_;
    Protection::Testing::RecordingProcessInfoCollection processes_;
    Testing::RecordingSuspiciousProcessManager manager_;
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier_ =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
};

TEST_F(DetectionBuildersTest, TheFiveHeuristicsComeInTheEnginesOrderOverTheDataFoldersDatabase)
{
    TempDir dataFolder;
    std::filesystem::copy_file(DebianMagicDatabase, dataFolder.Path() / "magic.mgc");
    std::vector<std::string> names;
    for (const auto& heuristic : BuildHeuristics(dataFolder.Path())) {
        names.push_back(heuristic->GetName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"MIME type", "Data Encryption", "Write Offset",
                                               "Create Delete Full Read", "Extension"}));
    EXPECT_NE(BuildHeuristicsEngine(dataFolder.Path(), clock_, processes_, manager_, verifier_), nullptr);
}

TEST_F(DetectionBuildersTest, ADataFolderWithoutTheDatabaseBuildsNothingWhateverTheCurrentFolderHolds)
{
    TempDir dataFolder;
    TempDir current;
    std::filesystem::copy_file(DebianMagicDatabase, current.Path() / "magic.mgc");
    // While this object lives, a bare "magic.mgc" would resolve to the copy, so a builder that
    // fell back to the current folder would succeed and run into the FAIL() below.
    Morvane::Testing::ScopedCurrentFolder inCurrent(current.Path());
    std::unique_ptr<HeuristicsEngineInterface> engine;
    try {
        engine = BuildHeuristicsEngine(dataFolder.Path(), clock_, processes_, manager_, verifier_);
        FAIL() << "built an engine without a database";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize libmagic");
    }
    // Reached by way of the catch alone, since FAIL() returns from the test. The exception came
    // before the assignment, so the pointer is still null.
    EXPECT_EQ(engine, nullptr);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
