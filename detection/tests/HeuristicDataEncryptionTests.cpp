/*
 * Tests the heuristic that spots structured data overwritten by random-looking data, by comparing
 * the chi-square score of the byte values before and after a write. A high score means a few
 * values dominate; a low one means an even spread. A finding sets the result and marks the file as
 * tampered in the accessor's state, while the return value turns true once enough different files
 * are marked. The tests feed buffers of known score and read the scores and the tested range back
 * from the log.
 */
#include "detection/heuristics/HeuristicDataEncryption.h"

#include "detection/HeuristicsState.h"
#include "detection/heuristics/ChiSquare.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;

constexpr const wchar_t* FilePath = L"C:\\Data\\report.doc";
const std::string RunPrefix =
    "[heuristic] \"Data Encryption\" ran by [7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"] on "
    "\"C:\\Data\\report.doc\": ";

// 400 bytes in which 144 values occur twice and the other 112 once: chi-square exactly 40.32.
std::string NearlyEvenWindow()
{
    // With 400 bytes each value is expected 400 / 256 = 1.5625 times. A value that occurs twice
    // adds 0.4375² / 1.5625 = 0.1225 and one that occurs once adds 0.5625² / 1.5625 = 0.2025, so
    // the sum is 144 × 0.1225 + 112 × 0.2025 = 17.64 + 22.68 = 40.32.
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
        if (value < 144) {
            bytes += static_cast<char>(value);
        }
    }
    return bytes;
}

class HeuristicDataEncryptionTest : public ::testing::Test {
protected:
    // The result is cleared for every run, but the state lives as long as the test, so a file
    // marked by one run is still marked in the next.
    bool Run(const std::string& oldData, const std::string& newData, std::uint64_t offset, std::uint64_t length)
    {
        result.reset();
        return heuristic.OnDataChange(state, FilePath, oldData, newData, offset, length, result);
    }

    HeuristicDataEncryption heuristic{"Data Encryption", 100, 400, 400, 300};
    ProcessState state{Process(7), 0, false, {}};
    HeuristicResult result;
};

TEST(ByteChiSquare, ScoresOneValueAndAnEvenSpread)
{
    // Value 0 adds (400 - 1.5625)² / 1.5625 = 101601.5625 and the 255 absent values add 1.5625
    // each, 398.4375 together, which makes 102000.
    const std::string zeros(400, '\0');
    const std::string window = NearlyEvenWindow();
    // 102000 computed exactly; summed in single precision in byte-value order, the large term of
    // value 0 comes first and the 255 small ones lose their last bits against it.
    EXPECT_NEAR(ByteChiSquare({reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size()}), 102000.0F, 1.0F);
    EXPECT_FLOAT_EQ(ByteChiSquare({reinterpret_cast<const std::uint8_t*>(window.data()), window.size()}), 40.32F);
}

TEST_F(HeuristicDataEncryptionTest, FiresOnStructuredBytesTurnedRandomLooking)
{
    ScopedLogCapture log;
    // False although the finding is made: one tampered file is below the count that makes the call
    // return true.
    EXPECT_FALSE(Run(std::string(400, '\0'), NearlyEvenWindow(), 0, 400));
    EXPECT_EQ(result, HeuristicType::Encryption);
    EXPECT_TRUE(state.IsFileTempered(FilePath));
    EXPECT_EQ(MessagesContaining(log, "ran by"),
              (std::vector<std::string>{RunPrefix + "[Offset: '0' to '400', Chi: '101999' -> '40.32']"}));
}

TEST_F(HeuristicDataEncryptionTest, WritesOf100BytesOrFewerAreNotTested)
{
    ScopedLogCapture log;
    EXPECT_FALSE(Run(std::string(100, '\0'), Permutation(100), 0, 100));
    EXPECT_TRUE(log.Messages().empty());

    // 101 bytes are tested over all of them (expected 101/256 per value).
    EXPECT_FALSE(Run(std::string(101, '\0'), Permutation(101), 0, 101));
    ASSERT_EQ(log.Messages().size(), 2U);
    // rfind with position 0 can match at the start alone, so this is a starts-with check that
    // leaves the scores open.
    EXPECT_EQ(log.Messages()[0].rfind(RunPrefix + "[Offset: '0' to '101', Chi: '", 0), 0U) << log.Messages()[0];
}

TEST_F(HeuristicDataEncryptionTest, OnlyTheLast400WrittenBytesAreTested)
{
    ScopedLogCapture log;
    std::string oldData(5096, '\0');
    std::string newData = oldData;
    // The write covers 1000 to 5096, so its last 400 bytes start at 4696, where the even window is
    // laid. The prose before it would change the score if a wider range were tested.
    newData.replace(1000, 4096, Text(4096));
    newData.replace(4696, 400, NearlyEvenWindow());
    EXPECT_FALSE(Run(oldData, newData, 1000, 4096));
    EXPECT_EQ(result, HeuristicType::Encryption);
    EXPECT_EQ(MessagesContaining(log, "ran by"),
              (std::vector<std::string>{RunPrefix + "[Offset: '4696' to '5096', Chi: '101999' -> '40.32']"}));
}

TEST_F(HeuristicDataEncryptionTest, TextOverTextAndRandomOverRandomDoNotFire)
{
    // Both scores are high for prose and both are low for random bytes; a finding needs the change
    // from one to the other.
    EXPECT_FALSE(Run(Text(4096, 0), Text(4096, 1), 0, 4096));
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(Run(RandomBytes(4096, 1), RandomBytes(4096, 2), 0, 4096));
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(state.IsFileTempered(FilePath));
}

TEST_F(HeuristicDataEncryptionTest, TheSixthTamperedFileReturnsTrueAndACountedFileIsSkipped)
{
    for (int file = 1; file <= 5; ++file) {
        result.reset();
        EXPECT_FALSE(heuristic.OnDataChange(state, L"C:\\Data\\" + std::to_wstring(file), std::string(4096, '\0'),
                                            Permutation(4096), 0, 4096, result));
        EXPECT_EQ(result, HeuristicType::Encryption);
    }
    // The capture starts after the five findings, so an empty log proves that the repeated file
    // was skipped before any scoring. "C:\DATA\1" is the first file again, as paths are compared
    // without regard to case.
    ScopedLogCapture log;
    result.reset();
    EXPECT_FALSE(heuristic.OnDataChange(state, L"C:\\DATA\\1", std::string(4096, '\0'), Permutation(4096), 0, 4096,
                                        result));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(heuristic.OnDataChange(state, L"C:\\Data\\6", std::string(4096, '\0'), Permutation(4096), 0, 4096,
                                       result));
}

TEST_F(HeuristicDataEncryptionTest, ARangeBeyondTheBuffersIsNotTested)
{
    // The range 100 to 400 fits the new data but not the 200 old bytes.
    EXPECT_FALSE(Run(std::string(200, '\0'), Permutation(400), 100, 300));
    // Here offset plus length wraps round to 189, which would seem to lie inside the 400 bytes if
    // the sum were compared unguarded.
    EXPECT_FALSE(Run(std::string(400, '\0'), Permutation(400), UINT64_MAX - 10, 200));
    EXPECT_FALSE(result.has_value());
}

TEST(HeuristicDataEncryptionConnection, ConnectionsAreTestedTheSameWay)
{
    // Built locally because the fixture's state is a process's. The input is that of the firing
    // process test, so the finding must be the same.
    HeuristicDataEncryption heuristic{"Data Encryption", 100, 400, 400, 300};
    ConnectionState state(Connection(3), 0, false, {});
    HeuristicResult result;
    EXPECT_FALSE(heuristic.OnDataChange(state, FilePath, std::string(400, '\0'), NearlyEvenWindow(), 0, 400, result));
    EXPECT_EQ(result, HeuristicType::Encryption);
    EXPECT_TRUE(state.IsFileTempered(FilePath));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
