/*
 * Turns one JSON answer line about dropped notices into a total with counts per process and per
 * connection, and yields nothing when the line is of another kind or a field has the wrong type. A
 * second test asks the reader itself under a scoped machine root and expects no answer.
 */
#include "platform/driver_sim/DroppedNoticesReader.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::DriverSim::DroppedNoticesReaderTests {

TEST(DroppedNoticesReader, ReadsTheStandInsAnswerLineAndRefusesAMalformedOne)
{
    // The raw literals join into one line, and their doubled backslashes are JSON escapes for
    // single ones. The parts add up to the total: 5206 + 1 + 2 + 1 = 5210.
    const auto parsed = ParseDroppedNoticesLine(
        R"({"kind":"droppedNotices","session":"S","dropped":5210,)"
        R"("processes":[{"pid":4242,"image":"Z:\\usr\\bin\\python3","name":"noise","dropped":5206},{"pid":9,"dropped":1}],)"
        R"("connections":[{"id":7,"dropped":2}],"unattributed":1,"handingOver":true})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->handingOver);
    const auto older = ParseDroppedNoticesLine(R"({"kind":"droppedNotices","session":"S","dropped":3})");
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->handingOver) << "an answer without the field: the hand-over has ended";
    EXPECT_EQ(parsed->total, 5210u);
    ASSERT_EQ(parsed->processes.size(), 2u);
    EXPECT_EQ(parsed->processes[0].pid, 4242u);
    EXPECT_EQ(parsed->processes[0].image, "Z:\\usr\\bin\\python3");
    EXPECT_EQ(parsed->processes[0].name, "noise");
    EXPECT_EQ(parsed->processes[0].dropped, 5206u);
    // The second process has no image, which reads as empty and does not refuse the line.
    EXPECT_EQ(parsed->processes[1].image, "");
    ASSERT_EQ(parsed->connections.size(), 1u);
    EXPECT_EQ(parsed->connections[0].id, 7u);
    EXPECT_EQ(parsed->unattributed, 1u);

    // One bad entry refuses the whole line. A missing handingOver is accepted above, but one that
    // is not a boolean is refused.
    for (const char* line : {
             R"({"kind":"end","ok":true})",
             R"(not json)",
             R"({"kind":"droppedNotices"})",
             R"({"kind":"droppedNotices","dropped":-1})",
             R"({"kind":"droppedNotices","dropped":1,"processes":[{"pid":"4242","dropped":1}]})",
             R"({"kind":"droppedNotices","dropped":1,"processes":[7]})",
             R"({"kind":"droppedNotices","dropped":1,"connections":[{"id":7}]})",
             R"({"kind":"droppedNotices","dropped":1,"handingOver":"no"})",
         }) {
        EXPECT_FALSE(ParseDroppedNoticesLine(line)) << line;
    }
}

TEST(DroppedNoticesReader, NothingWhenNoStandInServesTheMachine)
{
    // Declared before the reader, so it is destroyed after it.
    Morvane::Testing::ScopedMachineRoot root;
    DroppedNoticesReader reader;
    EXPECT_FALSE(reader.Read("1D2C3B4A-0005-00A6-0007-08090A0B0C0D"));
}

}  // namespace Morvane::Platform::DriverSim::DroppedNoticesReaderTests
