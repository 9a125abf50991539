/*
 * Checks the text lines by which the recording engine logs its calls, since tests that compare
 * against Calls() depend on their exact form and order.
 */
#include "detection/testing/RecordingHeuristicsEngine.h"

#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;

TEST(RecordingHeuristicsEngine, RecordsEveryEventWithItsNumbers)
{
    Testing::RecordingHeuristicsEngine engine;
    const HeuristicsEngineInterface::Context context(FileIOContext::UntrustedProcess);
    engine.SetConfiguration(nullptr);
    // Buffers are logged by length and not by content: "old" at 2 and "new!" at 4 give "3 2 4 4",
    // after the context as its number 1.
    engine.OnFileAccess(Process(7), context, L"C:\\a", "old", 2, "new!", 4);
    engine.OnFileTruncate(Process(7), context, L"C:\\a", "tail", 0, FileTruncateType::AllocationSize, 0);
    // An empty buffer is logged as 0 and true as 1, hence "0 9 1".
    engine.OnFileReplace(Process(7), context, L"C:\\b", L"C:\\a", "", 9, true);
    // The empty context is logged as 0, and a connection's id has the prefix C where a process has
    // P.
    engine.OnConnectionFileRename(Connection(5), {}, L"C:\\a", L"C:\\a.locky");
    engine.RemoveDeadProcessStates(60);
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"SetConfiguration none", "OnFileAccess P7 1 C:\\a 3 2 4 4",
                                                        "OnFileTruncate P7 1 C:\\a 4 0 2 0",
                                                        "OnFileReplace P7 1 C:\\b C:\\a 0 9 1",
                                                        "OnConnectionFileRename C5 0 C:\\a C:\\a.locky",
                                                        "RemoveDeadProcessStates 60"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
