// The processes a program that stops and ends others never acts on: init, itself, the processes
// it descends from and kernel threads; any other process, and a pid that names none, may be.

#include "platform/process/ProcFiles.h"
#include "platform/process/ProtectedProcess.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/KernelThread.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace Morvane::Platform;

TEST(ProtectedProcess, NamesInitItselfEachAncestorAndKernelThreadsAndNoOtherProcess)
{
    EXPECT_EQ(ProtectionOf(1), ProcessProtection::Init);
    EXPECT_EQ(ProtectionOf(static_cast<std::uint32_t>(::getpid())), ProcessProtection::Itself);
    int generations = 0;
    for (auto ancestor = static_cast<std::uint32_t>(::getppid()); ancestor > 1; ++generations) {
        SCOPED_TRACE("ancestor " + std::to_string(ancestor));
        EXPECT_EQ(ProtectionOf(ancestor), ProcessProtection::Ancestor);
        const auto text = ProcFiles::Read(("/proc/" + std::to_string(ancestor) + "/stat").c_str());
        const auto stat = text ? ProcFiles::ParseStat(*text) : std::nullopt;
        ASSERT_TRUE(stat);
        ancestor = stat->parentPid;
    }
    EXPECT_GE(generations, 1);
    if (const auto kernelThread = Morvane::Testing::FindKernelThread()) {
        EXPECT_EQ(ProtectionOf(static_cast<std::uint32_t>(*kernelThread)), ProcessProtection::KernelThread);
    }

    Morvane::Testing::ChildProcess child({"sleep", "60"});
    EXPECT_EQ(ProtectionOf(static_cast<std::uint32_t>(child.Pid())), ProcessProtection::None) << "a child";
    EXPECT_EQ(ProtectionOf(0), ProcessProtection::None);
    EXPECT_EQ(ProtectionOf(0x7FFFFFF0u), ProcessProtection::None) << "no such process";
}
