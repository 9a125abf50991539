#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"

#include "platform/process/DriverProcessId.h"

#include "contracts/vardeno/DriverRecords.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace Record = Morvane::Kernel::Vardeno::Dll::Record;

TEST(ProcessInformationRecord, ARealChildCarriesTheSha1OfItsImageFile)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(child.Pid()) + "/exe");

    std::vector<std::byte> bytes;
    ASSERT_EQ(Morvane::Platform::DriverSim::BuildProcessInformation(
                  Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value(), 0, bytes), 0u);
    ASSERT_EQ(bytes.size(), sizeof(Record::ProcessInformation));
    auto record = std::make_unique<Record::ProcessInformation>();
    std::memcpy(record.get(), bytes.data(), sizeof(*record));

    std::string hash;
    for (const std::byte b : record->ImageHash.bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
        hash += digits;
    }
    const auto sha1sum = Morvane::Testing::RunCommand({"sha1sum", image.string()});
    ASSERT_EQ(sha1sum.exitCode, 0);
    EXPECT_EQ(hash, sha1sum.output.substr(0, 40));
}
