/*
 * Checks the heuristic that compares the type of a file's content before and after a change, and
 * the libmagic detector that can supply those types. The rule for a pair of types is checked alone
 * as a table. The fixture then runs OnDataChange with a recording detector that maps short marker
 * strings to types, so that its calls can be counted. The last tests load a real magic database,
 * the final one joining it with the heuristic.
 */
#include "detection/heuristics/HeuristicMIMEType.h"

#include "detection/HeuristicsState.h"
#include "detection/heuristics/LibmagicMIMETypeDetector.h"
#include "detection/testing/RecordingMIMETypeDetector.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;

// The detector's constructor throws when it cannot load its database, so the tests that use this
// path need the file on the host.
constexpr const char* MagicDatabase = "/usr/share/misc/magic.mgc";

struct TypeChange {
    std::string oldType;
    std::string newType;
    bool suspicious;
};

TEST(HeuristicMIMEType, SuspiciousTypeChanges)
{
    const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    // The new type decides which old types count. With octet-stream it is a known type other than
    // octet-stream itself, with zip the two Office Open XML types but not PDF, and with text/plain
    // the binary types but not text/html. An empty type on either side does not fire.
    const std::vector<TypeChange> changes{
        {"application/pdf", "application/octet-stream", true},
        {"application/octet-stream", "application/octet-stream", false},
        {docx, "application/zip", true},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip", true},
        {"application/pdf", "application/zip", false},
        {"application/msword", "text/plain", true},
        {"application/zip", "text/plain", true},
        {"image/png", "text/plain", true},
        {"application/x-executable", "text/plain", true},
        {"application/x-sqlite3", "text/plain", true},
        {"chemical/x-pdb23", "text/plain", true},
        {"application/PDF", "text/plain", false},  // letter case counts
        {"text/html", "text/plain", false},
        {"application/pdf", "image/jpeg", false},
        {"text/plain", "image/jpeg", false},
        {"", "application/octet-stream", false},
        {"application/pdf", "", false},
    };
    for (const TypeChange& change : changes) {
        EXPECT_EQ(HeuristicMIMEType::IsSuspiciousTypeChange(change.oldType, change.newType), change.suspicious)
            << change.oldType << " -> " << change.newType;
    }
}

class HeuristicMIMETypeTest : public ::testing::Test {
protected:
    HeuristicMIMETypeTest()
    {
        auto owned = std::make_unique<Testing::RecordingMIMETypeDetector>();
        // The heuristic takes ownership below, so the plain pointer is taken before the move; it
        // stays usable for as long as the heuristic lives.
        detector = owned.get();
        // The map is keyed by the content itself: a test that passes "old" as a file's bytes gets
        // a PDF.
        detector->types["old"] = "application/pdf";
        detector->types["new"] = "application/octet-stream";
        detector->types["text"] = "text/html";
        heuristic = std::make_unique<HeuristicMIMEType>("MIME type", std::move(owned));
    }
    // Presents the change as a write from offset 0 that covers the whole new content, with the
    // result cleared first.
    bool Run(const std::wstring& path, const std::string& oldData, const std::string& newData)
    {
        result.reset();
        return heuristic->OnDataChange(state, path, oldData, newData, 0, newData.size(), result);
    }

    Testing::RecordingMIMETypeDetector* detector;
    std::unique_ptr<HeuristicMIMEType> heuristic;
    ProcessState state{Process(7), 0, false, {}};
    HeuristicResult result;
};

TEST_F(HeuristicMIMETypeTest, ASuspiciousChangeCountsTheFileAndLogsBothTypes)
{
    ScopedLogCapture log;
    EXPECT_FALSE(Run(L"C:\\Data\\a.pdf", "old", "new"));
    EXPECT_EQ(result, HeuristicType::Mime);
    EXPECT_TRUE(state.IsFileTempered(L"C:\\Data\\a.pdf"));
    EXPECT_EQ(log.Messages().front(),
              "[heuristic] \"MIME type\" ran by [7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"] on "
              "\"C:\\Data\\a.pdf\": ['application/pdf' -> 'application/octet-stream']");

    // A harmless change uses up nothing of the limit. The count stays at 1 for a.pdf, the files 1
    // to 4 bring it to 5, and the file named 5 is the sixth and returns true.
    EXPECT_FALSE(Run(L"C:\\Data\\b.html", "text", "text"));
    EXPECT_FALSE(result.has_value());
    for (int file = 1; file <= 4; ++file) {
        EXPECT_FALSE(Run(L"C:\\Data\\" + std::to_wstring(file), "old", "new"));
    }
    EXPECT_TRUE(Run(L"C:\\Data\\5", "old", "new"));
}

TEST_F(HeuristicMIMETypeTest, ACountedFileIsSkippedBeforeTheDetectorIsAsked)
{
    Run(L"C:\\Data\\a.pdf", "old", "new");
    // Taken after the first change, so that the comparison below shows whether the same file in
    // other letter case led to one more question to the detector.
    const std::size_t asked = detector->Calls().size();
    ScopedLogCapture log;
    EXPECT_FALSE(Run(L"c:\\DATA\\A.PDF", "old", "new"));
    EXPECT_EQ(detector->Calls().size(), asked);
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(HeuristicMIMETypeTest, UnchangedBytesAreClassifiedOnce)
{
    ScopedLogCapture log;
    EXPECT_FALSE(Run(L"C:\\Data\\b.html", "text", "text"));
    // One call of 4 bytes, the length of "text", serves both sides: equal old and new bytes are
    // not classified a second time, though the log line still names both types.
    EXPECT_EQ(detector->Calls(), std::vector<std::string>{"DetectMIMEType 4"});
    // Cut from ": [" onwards, which leaves out the accessor and the path and compares just the two
    // types.
    EXPECT_EQ(log.Messages().front().substr(log.Messages().front().find(": [")), ": ['text/html' -> 'text/html']");
}

TEST_F(HeuristicMIMETypeTest, AnEmptyOldTypeNeverFires)
{
    // The type given for content that is not in the map, here for "unknown". Going from no type to
    // octet-stream must not count as a change, since nothing is known of what the file was.
    detector->otherwise = "";
    ScopedLogCapture log;
    EXPECT_FALSE(Run(L"C:\\Data\\a.pdf", "unknown", "new"));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(log.Messages().front().substr(log.Messages().front().find(": [")),
              ": ['' -> 'application/octet-stream']");
}

TEST(LibmagicMIMETypeDetector, TellsTheTypesOfSmallBuffers)
{
    LibmagicMIMETypeDetector detector(MagicDatabase);
    EXPECT_EQ(detector.DetectMIMEType("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"),
              "application/pdf");
    EXPECT_EQ(detector.DetectMIMEType(Text(4096)), "text/plain");
    EXPECT_EQ(detector.DetectMIMEType(std::string(4096, '\0')), "application/octet-stream");
    EXPECT_EQ(detector.DetectMIMEType(RandomBytes(4096, 7)), "application/octet-stream");
    EXPECT_EQ(detector.DetectMIMEType(Permutation(4096)), "application/octet-stream");
    // An empty buffer gives an empty type, which the heuristic's rule does not fire on, so a file
    // that starts out or ends up empty is not reported for its type.
    EXPECT_EQ(detector.DetectMIMEType(""), "");
}

TEST(LibmagicMIMETypeDetector, AnUnusableDatabaseFailsConstruction)
{
    // Turns the outcome into text. A construction that succeeds gives "no exception", so it shows
    // up as a plain mismatch in the comparisons below.
    const auto failure = [](const std::string& path) {
        try {
            LibmagicMIMETypeDetector detector(path);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(failure("/nonexistent/magic.mgc"), "Failed to initialize libmagic");
    // This path is meant to name an ordinary text file, so loading fails on the content and not on
    // a file that cannot be opened; both end in the same message.
    EXPECT_EQ(failure("/etc/hostname"), "Failed to initialize libmagic");
}

TEST(LibmagicMIMETypeDetector, TextTurnedIntoPermutationBytesFiresTheHeuristic)
{
    HeuristicMIMEType heuristic("MIME type", std::make_unique<LibmagicMIMETypeDetector>(MagicDatabase));
    ProcessState state(Process(7), 0, false, {});
    HeuristicResult result;
    // Both types come from libmagic here: text/plain for the old bytes and
    // application/octet-stream for the new, as shown above for the same buffers. The call returns
    // false because this is the first file counted, while the result is set already.
    EXPECT_FALSE(heuristic.OnDataChange(state, L"C:\\Data\\notes.txt", Text(4096), Permutation(4096), 0, 4096, result));
    EXPECT_EQ(result, HeuristicType::Mime);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
