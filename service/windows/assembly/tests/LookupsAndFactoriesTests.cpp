// The builder's look-ups, conversions, executors and small factories.

#include <gtest/gtest.h>

#include <boost/container_hash/hash.hpp>

#include <limits>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/identity/ProcessID.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "config/types/FilteringList.h"
#include "platform/environment/Environment.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "service/windows/assembly/ComponentFactories.h"
#include "service/windows/assembly/EnvironmentLookups.h"
#include "service/windows/assembly/EtwControllerFactory.h"
#include "service/windows/assembly/NamedExecutors.h"
#include "service/windows/assembly/TimeConversions.h"
#include "service/windows/assembly/tests/ScopedVariable.h"
#include "updates/TextListDiff.h"
#include "updates/tests/SettingsFolder.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

using Morvane::Testing::ScopedLogCapture;

using Tervalis::Testing::ScopedVariable;

// Checks small helpers that the build relies on: environment look-ups, time conversions, named
// executors, trace session properties, string and process-id comparison, command-line matching,
// and the factories for filtering lists. The tests are independent of each other and call the
// helpers directly. Where a helper reports through the log, a scoped capture is opened before the
// call that should write the message. Variables changed through ScopedVariable are changed for one
// block only.
TEST(EnvironmentLookupsTest, FoldersComeFromTheEnvironmentAndMissingOrEmptyVariablesFail)
{
    EXPECT_EQ(GetProgramDataFolder(), L"C:\\ProgramData");
    EXPECT_EQ(GetSystemRootFolder(), L"C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryPath(), L"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemFolderPath(), L"C:\\");
    {
        const ScopedVariable set(L"TERVALIS_ASSEMBLY_TEST", L"value");
        // The variable is set in upper case and read in lower case: names are compared without
        // regard to case.
        EXPECT_EQ(GetEnvironmentVariableString(L"tervalis_assembly_test"), L"value");
    }
    // An empty value must fail in the same way as a missing variable, so that no caller builds a
    // path from an empty folder.
    for (const std::optional<std::wstring>& value : {std::optional<std::wstring>{}, std::optional<std::wstring>{L""}}) {
        const ScopedVariable set(L"TERVALIS_ASSEMBLY_TEST", value);
        try {
            GetEnvironmentVariableString(L"TERVALIS_ASSEMBLY_TEST");
            ADD_FAILURE() << "no failure for " << (value ? "an empty" : "a missing") << " variable";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to get environment variable");
        }
    }
    {
        // The system folder is derived from SystemRoot and not fixed to C: so D:\Win gives D:\.
        const ScopedVariable moved(L"SystemRoot", L"D:\\Win");
        EXPECT_EQ(GetSystemFolderPath(), L"D:\\");
    }
}

// The text is cut just after the first ":\", and whatever stands in front of it is kept, so the
// prefix of "\\?\E:\Windows\System32" survives. Without that sequence, as in "C:" or a relative
// path, the result is empty and not an error.
TEST(EnvironmentLookupsTest, TheDriveRootIsTheTextUpToTheFirstColonBackslash)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases{
        {L"C:\\Windows\\System32", L"C:\\"},
        {L"\\\\?\\E:\\Windows\\System32", L"\\\\?\\E:\\"},
        {L"Windows\\System32", L""},
        {L"C:", L""},
        {L"", L""},
    };
    for (const auto& [directory, root] : cases) {
        EXPECT_EQ(DriveRootOf(directory), root) << std::string(directory.begin(), directory.end());
    }
}

TEST(TimeConversionsTest, MultipliesAndSaturatesWithAWarning)
{
    EXPECT_EQ(SecondsToNanoseconds(0).count(), 0);
    EXPECT_EQ(SecondsToNanoseconds(30).count(), 30'000'000'000);
    EXPECT_EQ(MinutesToNanoseconds(60).count(), 3'600'000'000'000);
    EXPECT_EQ(SecondsToMilliseconds(15).count(), 15'000);
    ScopedLogCapture log;
    // The largest count of minutes that still fits: 153,722,867 minutes are
    // 9,223,372,020,000,000,000 ns, about 17 s below the limit of a signed 64-bit count. This
    // exact value must pass without a warning.
    EXPECT_EQ(MinutesToNanoseconds(153'722'867).count(), 153'722'867 * 60'000'000'000LL);
    EXPECT_TRUE(log.Records().empty());
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // The product would be about 2.6e20 ns, so the result stays at the largest value instead of
    // wrapping round to a wrong or negative duration.
    EXPECT_EQ(MinutesToNanoseconds(std::numeric_limits<std::uint32_t>::max()).count(), largest);
    EXPECT_EQ(SecondsToNanoseconds(std::numeric_limits<std::uint64_t>::max()).count(), largest);
    EXPECT_EQ(SecondsToMilliseconds(std::numeric_limits<std::uint64_t>::max()).count(), largest);
    // One warning for each of the three saturated conversions.
    EXPECT_EQ(log.Records().size(), 3u);
    EXPECT_TRUE(log.ContainsSubstring("4294967295 minutes exceed the largest duration"));
}

TEST(NamedExecutorsTest, EachExecutorCarriesItsName)
{
    const std::vector<std::string> expected{"analytics", "telemetry", "statistics", "rules", "restore", "perf",
                                            "http", "cloud", "userAction", "CPEngine", "Visibility", "updates"};
    // The loop runs to the size of the expected list and indexes both, so the sizes must agree
    // first. Comparing by index also fixes the order of the names.
    ASSERT_EQ(NamedExecutorNames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(NamedExecutorNames[i], expected[i]);
        const auto executor = CreateNamedExecutor(expected[i].c_str());
        EXPECT_EQ(executor->Name(), expected[i]);
    }
}

TEST(EtwControllerFactoryTest, TheTraceSessionProperties)
{
    const auto properties = CreateEtwSessionProperties();
    EXPECT_EQ(properties->Name(), L"Tervalis");
    EXPECT_EQ(properties->ClockType(), 1u);
    // Zero is the success status of Win32 calls. The block is read only after it has been built,
    // so a failure here ends the test.
    ASSERT_EQ(properties->BuildProperties(), 0u);
    const auto* block = properties->Properties();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Wnode.Guid, *Platform::Trace::ParseTraceGuid("{C051BAC7-CD96-49E2-9637-A72E723BDFA1}"));
    // The block carries the clock type in ClientContext, so this must equal the value ClockType()
    // gave above.
    EXPECT_EQ(block->Wnode.ClientContext, 1u);
    EXPECT_EQ(block->BufferSize, 4u);
    EXPECT_EQ(block->MinimumBuffers, 2u);
    EXPECT_EQ(block->MaximumBuffers, 22u);
    EXPECT_EQ(block->FlushTimer, 1u);
}

TEST(SharedFunctionsTest, ContainsStringIsExactAndCaseSensitive)
{
    // The empty entry is an ordinary element: it is found by an empty string, but does not act as
    // a prefix or wildcard for the others.
    const std::vector<std::string> list{"C:\\Data", "hklm\\software", ""};
    EXPECT_TRUE(ContainsString(list, "C:\\Data"));
    EXPECT_TRUE(ContainsString(list, ""));
    EXPECT_FALSE(ContainsString(list, "c:\\data"));
    EXPECT_FALSE(ContainsString(list, "C:\\Data\\"));
    EXPECT_FALSE(ContainsString(list, "HKLM\\SOFTWARE"));
    EXPECT_FALSE(ContainsString(std::vector<std::string>{}, "x"));
}

TEST(SharedFunctionsTest, SystemWideProcessIdsAreEqualByTheirValue)
{
    using Pid = Common::ProcessID<Common::SystemWideTag>;
    EXPECT_EQ(Pid(4711), Pid(4711));
    EXPECT_NE(Pid(4711), Pid(4712));
    EXPECT_EQ(Pid(), Pid(0));
}

// Hash tables key processes by their system-wide id: two ids of one value find one entry, and
// ids of different values do not share a hash (which would pile every process into one bucket).
TEST(SharedFunctionsTest, SystemWideProcessIdsKeyHashTablesByTheirValue)
{
    using Pid = Common::ProcessID<Common::SystemWideTag>;
    const Pid first(4711);
    // Built anew from the raw number, so that equality and hash can rest on nothing but the value.
    const Pid again(first.Value());
    // The free function, std::hash and boost::hash must agree, so that standard and Boost
    // containers treat an id alike.
    EXPECT_EQ(hash_value(first), hash_value(again));
    EXPECT_EQ(std::hash<Pid>{}(first), hash_value(first));
    EXPECT_EQ(boost::hash<Pid>{}(first), hash_value(first));

    std::unordered_set<std::size_t> hashes;
    for (std::uint32_t value = 0; value < 1000; ++value) {
        hashes.insert(hash_value(Pid(value)));
    }
    // A set drops duplicates, so a single collision among the values 0 to 999 would make it
    // smaller than 1000.
    EXPECT_EQ(hashes.size(), 1000u);

    std::unordered_map<Pid, std::string> names;
    names[first] = "attacker";
    names[Pid(4712)] = "editor";
    // This overwrites the entry made through "first" instead of adding a third one, hence the size
    // of 2 below.
    names[again] = "attacker again";
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(Pid(4711)), "attacker again");
    EXPECT_EQ(names.at(Pid(4712)), "editor");
    EXPECT_EQ(names.count(Pid(4713)), 0u);
}

TEST(CommandLineCheckTest, APatternMatchesAnyPartAndABrokenOneNever)
{
    Protection::Testing::RecordingProcessInfoCollection processes;
    ProcessInfo info;
    info.systemWideId = Common::ProcessID<Common::SystemWideTag>(4711);
    info.commandLine = L"C:\\Tools\\xmr.exe --url pool.example:3333";
    info.running = true;
    processes.AddProcess(info);
    const auto provider = CreateCommandLineProvider(processes);
    const auto part = provider->AddMatcher(boost::wregex(L"pool\\.example"));
    // This would match only if the pattern were tried on each argument by itself. The expression
    // is applied to the whole command line, which starts with "C:\", so it must fail.
    const auto whole = provider->AddMatcher(boost::wregex(L"^--url$"));
    // With no_except, Boost.Regex keeps the error in the expression instead of throwing from the
    // constructor. The provider therefore receives an unusable pattern, which must count as no
    // match and not end the check.
    const auto broken = provider->AddMatcher(boost::wregex(L"(unclosed", boost::regex::no_except));
    ScopedLogCapture log;

    // The matchers are registered and the log capture is open before the process is monitored, so
    // that both cover whatever this call does.
    provider->MonitorProcess(info.systemWideId);

    EXPECT_TRUE(provider->HasMatch(info.systemWideId, std::vector<CryptominingProtection::Providers::MatcherId>{part}));
    EXPECT_FALSE(provider->HasMatch(info.systemWideId, std::vector<CryptominingProtection::Providers::MatcherId>{whole}));
    EXPECT_FALSE(provider->HasMatch(info.systemWideId, std::vector<CryptominingProtection::Providers::MatcherId>{broken}));
    EXPECT_TRUE(log.Contains(
        "Checking command line - 'C:\\Tools\\xmr.exe --url pool.example:3333' - against 'pool\\.example'"));
}

TEST(ListDocumentsTest, TheWriterRootIsReadBackByTheLoader)
{
    const Tervalis::Testing::SettingsFolder folder;
    std::istringstream input(Tervalis::Testing::DefaultDocumentText("user_white_path_list.xml"));
    const auto list = Cfg::LoadFilteringList(input, folder.NativePath());
    ASSERT_TRUE(list);
    std::ostringstream output;
    ASSERT_TRUE(Cfg::SaveFilteringList(output, *list, FilteringListNamespaces(), FilteringListRootElement));
    // The space after the name shows that attributes follow and that the name is not merely the
    // start of a longer one.
    EXPECT_NE(output.str().find("<cfg:TervalisFilteringList "), std::string::npos) << output.str().substr(0, 300);
    std::istringstream again(output.str());
    // Loading the saved text shows that the namespaces and root element used for writing are the
    // ones the loader accepts.
    EXPECT_TRUE(Cfg::LoadFilteringList(again, folder.NativePath()));
}

TEST(ComponentFactoriesTest, AListUpdaterStartsEmptyAtVersionZero)
{
    const Tervalis::Testing::SettingsFolder folder;
    // Creating the updater must not load a list by itself: the version stays 0 and no
    // configuration is held.
    const auto updater = CreateFilteringListUpdater<Cfg::PathFilteringList>(
        "UserWhitePathList", folder.WindowsFile("user_white_path_list.xml"),
        CreateDefaultXMLFile(folder.WindowsFile("missing.xml")), folder.Factory());
    EXPECT_EQ(updater->GetName(), "UserWhitePathList");
    EXPECT_EQ(updater->GetVersion(), 0u);
    EXPECT_FALSE(updater->GetConfiguration());
    // A default-constructed hash must not be found in a new handler.
    EXPECT_FALSE(CreateHashListHandler()->Contains(Common::CryptoHash<160, Common::HeapHashStorage>()));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
