/*
 * Tests the heuristic that weighs the files an accessor creates against those it deletes. Some
 * tests use a recording state, which shows what the heuristic passes on and lets the test dictate
 * the answer; the others use a real ProcessState, whose counts and threshold then decide. A call
 * has two outcomes to check: its return value and the result it fills in. The result is kept
 * between calls, so the tests reset it before they look for a new finding.
 */
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"

#include "common/testing/ScopedMachineRoot.h"
#include "detection/HeuristicsState.h"
#include "detection/testing/RecordingHeuristicsState.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;

// How the log names the accessor made by Process(7): its internal id, the system-wide id 1000
// higher, and the image path.
const std::string Accessor = "[7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"]";

class HeuristicCreateDeleteFullReadTest : public ::testing::Test {
protected:
    HeuristicCreateDeleteFullReadTest()
    {
        std::filesystem::create_directories(root.Path() / "drives" / "C" / "$Recycle.Bin" / "S-1-5-21-7-1001");
    }

    // Declared first, so the machine root is in place before the heuristic and the states are
    // built and is taken down after them.
    Morvane::Testing::ScopedMachineRoot root;
    HeuristicCreateDeleteFullRead heuristic{"Create Delete Full Read"};
    Testing::RecordingHeuristicsState<ProcessInfo> recording{Process(7)};
    HeuristicResult result;
};

TEST_F(HeuristicCreateDeleteFullReadTest, ArchivesAndRecycleBinFilesAreNotCountedAsCreated)
{
    ScopedLogCapture log;
    for (const std::wstring path : {L"C:\\Data\\backup.zip", L"C:\\Data\\data.7z", L"C:\\Data\\disk.iso",
                                    L"C:\\$Recycle.Bin\\S-1-5-21-7-1001\\$RA1B2C3.docx"}) {
        EXPECT_FALSE(heuristic.OnCreate(recording, path, result));
    }
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(recording.Calls().empty());

    // These three are counted: the archive endings are compared with case, so BACKUP.ZIP is an
    // ordinary file, a name without an extension is one too, and the recycle bin exemption holds
    // for creations but not for deletions.
    EXPECT_FALSE(heuristic.OnCreate(recording, L"C:\\Data\\BACKUP.ZIP", result));
    EXPECT_FALSE(heuristic.OnCreate(recording, L"C:\\Data\\README", result));
    EXPECT_FALSE(heuristic.OnDelete(recording, L"C:\\$Recycle.Bin\\S-1-5-21-7-1001\\$RA1B2C3.docx", result));
    EXPECT_EQ(recording.Calls(), (std::vector<std::string>{"AddCreatedFile C:\\Data\\BACKUP.ZIP",
                                                           "AddCreatedFile C:\\Data\\README",
                                                           "AddDeletedFile C:\\$Recycle.Bin\\S-1-5-21-7-1001\\$RA1B2C3.docx"}));
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "[heuristic] \"Create Delete Full Read (Created)\" ran by " + Accessor + " on \"C:\\Data\\BACKUP.ZIP\"",
                  "[heuristic] \"Create Delete Full Read (Created)\" ran by " + Accessor + " on \"C:\\Data\\README\"",
                  "[heuristic] \"Create Delete Full Read (Deleted)\" ran by " + Accessor +
                      " on \"C:\\$Recycle.Bin\\S-1-5-21-7-1001\\$RA1B2C3.docx\""}));
    EXPECT_FALSE(result.has_value());
}

TEST_F(HeuristicCreateDeleteFullReadTest, TheStatesAnswerDecides)
{
    recording.createDeleteAnswer = true;
    EXPECT_TRUE(heuristic.OnCreate(recording, L"C:\\Data\\copy.enc", result));
    EXPECT_EQ(result, HeuristicType::CreateDeleteFullRead);
    // Cleared so that OnDelete has to set the type itself.
    result.reset();
    EXPECT_TRUE(heuristic.OnDelete(recording, L"C:\\Data\\original.doc", result));
    EXPECT_EQ(result, HeuristicType::CreateDeleteFullRead);
}

TEST_F(HeuristicCreateDeleteFullReadTest, OverTheThresholdInOneFolderEveryCallFires)
{
    // Both counts must exceed the threshold of 30. 31 creations alone do not fire, and deleting
    // copy31 brings the created names back to 30.
    ProcessState state(Process(7), 0, false, {});
    for (int file = 1; file <= 31; ++file) {
        EXPECT_FALSE(heuristic.OnCreate(state, L"C:\\Data\\copy" + std::to_wstring(file), result));
    }
    // Deleting a file it created takes the name out again.
    EXPECT_FALSE(heuristic.OnDelete(state, L"C:\\Data\\copy31", result));
    for (int file = 1; file <= 30; ++file) {
        EXPECT_FALSE(heuristic.OnDelete(state, L"C:\\Data\\original" + std::to_wstring(file), result));
    }
    EXPECT_FALSE(result.has_value());
    // Now more than 30 originals are deleted, but the created names are still 30, so it stays
    // quiet. Creating copy32 makes them 31, and from then on both creations and deletions fire.
    EXPECT_FALSE(heuristic.OnDelete(state, L"C:\\Data\\original31", result));
    EXPECT_TRUE(heuristic.OnCreate(state, L"C:\\Data\\copy32", result));
    EXPECT_EQ(result, HeuristicType::CreateDeleteFullRead);
    result.reset();
    EXPECT_TRUE(heuristic.OnDelete(state, L"C:\\Data\\original32", result));
}

TEST_F(HeuristicCreateDeleteFullReadTest, TheFiveHundredSecondNameIsNotKept)
{
    // The threshold is a static member shared by all states. 500 is the highest value that the 501
    // names a state keeps can still exceed.
    ProcessState::FileCreateDeleteThresholdCount = 500;
    ProcessState state(Process(7), 0, false, {});
    for (int file = 1; file <= 502; ++file) {
        heuristic.OnCreate(state, L"C:\\Data\\copy" + std::to_wstring(file), result);
    }
    // Return values are ignored here: the result stays set once a call has fired, which needs 501
    // names on both sides and so comes with the last deletion.
    for (int file = 1; file <= 501; ++file) {
        heuristic.OnDelete(state, L"C:\\Data\\original" + std::to_wstring(file), result);
    }
    EXPECT_EQ(result, HeuristicType::CreateDeleteFullRead);
    // The 502nd creation was not recorded: deleting it counts as a deletion, and the 501 names stay.
    result.reset();
    EXPECT_TRUE(heuristic.OnDelete(state, L"C:\\Data\\copy502", result));
    // Deleting a kept name lowers the names to 500, no longer above the threshold.
    result.reset();
    EXPECT_FALSE(heuristic.OnDelete(state, L"C:\\Data\\copy1", result));
    // Put back because the value is static and would carry over to tests run later in the same
    // process.
    ProcessState::FileCreateDeleteThresholdCount = 30;
}

TEST(HeuristicCreateDeleteFullRead, ArchivePaths)
{
    // The end of the file name decides, with case: "set.tar.gz" counts, while "set.Zip", a folder
    // called "Backup.zip" and a file called just "zip" do not.
    EXPECT_TRUE(HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup\\set.tar"));
    EXPECT_TRUE(HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup\\set.tar.gz"));
    EXPECT_FALSE(HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup\\set.Zip"));
    EXPECT_FALSE(HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup.zip\\set"));
    EXPECT_FALSE(HeuristicCreateDeleteFullRead::IsArchivePath(L"C:\\Backup\\zip"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
