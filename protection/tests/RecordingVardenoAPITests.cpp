// The recording fake of the driver API answers the modified-file queries as the library does,
// so that the tests of the components that read them can rely on it.

#include "protection/testing/RecordingVardenoAPI.h"

#include <gtest/gtest.h>

#include <vector>

using Morvane::Dravik::Tervalis::Protection::Testing::RecordingVardenoAPI;

// Takes one process with three files through the count, size and list queries, then forces a
// status. The variable size carries over from call to call, so their order matters.
TEST(RecordingVardenoAPI, ModifiedFilesAreSizedCountedAndListedAsTheLibraryDoes)
{
    RecordingVardenoAPI api;
    api.modifiedFilesByProcess[7] = {L"C:\\a.txt", L"C:\\Dätä\\b.txt", L"C:\\c.txt"};
    const VardenoGuid session{};
    std::uint32_t count = 0;
    EXPECT_EQ(api.VardenoGetNumberOfModifiedFilesByProcess(session, 7, count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(api.VardenoGetNumberOfModifiedFilesByProcess(session, 8, count), 2u) << "an unknown process";

    // Starts at index 1 and covers two entries, so paths[0] is b.txt, paths[1] is c.txt and a.txt
    // at index 0 is left out.
    const VardenoModifiedFilesRange range{1, 2};
    std::vector<std::uint8_t> buffer(VARDENO_MODIFIED_FILES_SIZE(2));
    auto* files = reinterpret_cast<VardenoModifiedFiles*>(buffer.data());
    // 100 bytes cannot hold two entries: the call returns 122 and stores the needed size here,
    // which the successful call passes back.
    std::uint32_t size = 100;
    EXPECT_EQ(api.VardenoGetModifiedFilesByProcess(session, 7, range, files, size), 122u);
    EXPECT_EQ(size, VARDENO_MODIFIED_FILES_SIZE(2));
    EXPECT_EQ(api.VardenoGetModifiedFilesByProcess(session, 7, VardenoModifiedFilesRange{0, 0}, files, size), 87u);
    ASSERT_EQ(api.VardenoGetModifiedFilesByProcess(session, 7, range, files, size), 0u);
    ASSERT_EQ(files->count, 2u);
    EXPECT_EQ(std::u16string(files->paths[0]), u"C:\\Dätä\\b.txt");
    EXPECT_EQ(std::u16string(files->paths[1]), u"C:\\c.txt");

    api.SetStatus("VardenoGetModifiedFilesByProcess", 1359);
    EXPECT_EQ(api.VardenoGetModifiedFilesByProcess(session, 7, range, files, size), 1359u);
    // A call answered with a forced status is still recorded, as process, range start, range count
    // and size.
    EXPECT_EQ(api.Calls().back().numbers, (std::vector<std::uint64_t>{7, 1, 2, size}));
}
