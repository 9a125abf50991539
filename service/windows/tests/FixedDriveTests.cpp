#include "contracts/service/FixedDrive.h"

#include "common/logging/Logger.h"
#include "common/testing/FakeVolumeMachine.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis {
namespace {

TEST(IsFixedDrive, OnlyPathsOnAFixedDiskOfTheVolumeTableAreFixed)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::FakeVolumeMachine machine{root.Path()};
    const auto probe = machine.Probe();
    const struct {
        const wchar_t* path;
        bool fixed;
    } cases[] = {
        {L"D:\\Recovered", true},          // internal SATA disk
        {L"d:\\recovered\\deeper", true},  // the letter in lower case
        {L"D:", true},
        {L"E:\\Recovered", false},  // USB hard disk
        {L"F:\\Recovered", false},  // removable card
        {L"G:\\Recovered", false},  // optical drive
        {L"H:\\Recovered", false},  // network share
        {L"R:\\Recovered", false},  // memory file system
        {L"Q:\\Recovered", false},  // no such letter
        {L"\\\\server\\share\\Recovered", false},
        {L"Recovered", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFixedDrive(c.path, probe), c.fixed) << Logging::ToUtf8(c.path);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
