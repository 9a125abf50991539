// Paths, keys and image paths of the longest length a driver reports meet every matcher of the
// protection path on a thread with a small stack: the answers are those of short texts and
// nothing overflows.

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SmallStack.h"
#include "common/time/testing/ManualClock.h"
#include "protection/conditions/ProcessStateMatcher.h"
#include "protection/decisions/RegistryProtector.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "protection/vendors/EscapeRegex.h"
#include "protection/vendors/SearchPattern.h"

#include <gtest/gtest.h>

#include <string>

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Morvane::Testing::RunOnSmallStack;

// Total length of the texts built below. The filler gives way to the prefix and suffix, so each
// text ends up exactly this long.
constexpr std::size_t DriverMaximum = 32767;

// `prefix` + filler + `suffix`, DriverMaximum characters in all.
std::wstring Longest(const std::wstring& prefix, const std::wstring& suffix = L"")
{
    // Prefix and suffix together must not exceed DriverMaximum, or the unsigned subtraction wraps.
    // "C:\" (3) and "\agent.exe" (10) leave 32754 fillers.
    return prefix + std::wstring(DriverMaximum - prefix.size() - suffix.size(), L'x') + suffix;
}

TEST(LongTextMatching, VendorMasksServiceKeysAndImagePatternsTakeTheDriversLongestTexts)
{
    Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    Windows::ProcessInfoCollection processes(clock);
    ProcessInfo process;
    process.internalId = InternalProcessId(1);
    process.systemWideId = SystemWideProcessId(101);
    process.imagePath = Longest(L"C:\\", L"\\agent.exe");
    process.running = true;
    processes.AddProcess(process);

    const std::wstring serviceKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
    RunOnSmallStack([&] {
        // The second text lacks ".log", so the mask has to answer no on a text of full length too.
        const SearchPattern vendorMask(EscapeRegex(L"C:\\Data\\*.log"));
        EXPECT_TRUE(vendorMask.FoundIn(Longest(L"C:\\Data\\", L".log")));
        EXPECT_FALSE(vendorMask.FoundIn(Longest(L"C:\\Data\\")));

        // A key that goes on below the service key is no item. The next one is, because it ends in
        // the service's name, whatever fills the middle.
        EXPECT_FALSE(RegistryProtector::IsStopPreventionItem(Longest(serviceKey + L"\\"), L"0693441e-5359-45b7-95cb-19ae4a5437f0"));
        EXPECT_TRUE(RegistryProtector::IsStopPreventionItem(
            Longest(L"HKEY_LOCAL_MACHINE\\SYSTEM\\", L"ControlSet001\\Services\\MorvaneTervalisService"),
            L"0693441E-5359-45B7-95CB-19AE4A5437F0"));

        // AGENT has to match agent, so case is ignored. One more character at the end breaks the
        // match, so the pattern must cover the whole text.
        const auto matcher = ProcessStateMatcher::Make(R"(.*\\AGENT\.exe)");
        ASSERT_TRUE(matcher);
        EXPECT_TRUE(matcher->Matches(process.imagePath));
        EXPECT_FALSE(matcher->Matches(process.imagePath + L"x"));

        // Here x* has to take in all 32754 fillers before the file name decides between the two
        // answers.
        EXPECT_TRUE(processes.IsImageRunning(R"(c:\\x*\\agent\.exe)"));
        EXPECT_FALSE(processes.IsImageRunning(R"(c:\\x*\\other\.exe)"));
    });
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
