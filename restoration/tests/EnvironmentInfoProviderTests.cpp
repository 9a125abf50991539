/*
 * Checks the environment provider against registry values written by the tests and against the
 * facts of the machine they run on. The fixture files a product version under the program's own
 * path in a file information double, and Put writes the registry values a test wants found. A test
 * then builds the provider, asks its getters and compares the answers, often together with the
 * messages in a log capture. Several tests create the capture before the provider, so that
 * messages logged during construction count too.
 */
#include "restoration/environment/EnvironmentInfoProvider.h"
#include "restoration/files/FileInfoProvider.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingIconExtractor.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "common/version/ProductVersion.h"
#include "platform/machine/MachineFacts.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "protection/testing/RecordingCatalogueInfoExtractor.h"

#include <gtest/gtest.h>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider;
using Morvane::Dravik::Tervalis::Windows::AgentInfoKey;
using Morvane::Dravik::Tervalis::Windows::EnvironmentInfoProvider;
using Morvane::Dravik::Tervalis::Windows::MachineManagerKey;
using Morvane::Testing::ScopedLogCapture;
namespace Registry = Morvane::Platform::Registry;

namespace {

std::string Text(const boost::optional<std::string>& text)
{
    return text ? *text : "<none>";
}

class EnvironmentInfoProviderTest : public ::testing::Test {
protected:
    EnvironmentInfoProviderTest()
    {
        // The provider looks up the product version by the path of the running program, so the
        // record is filed under that path; without it the double would answer a record with no
        // product version.
        const auto own = Morvane::Platform::Machine::OwnProgramPath();
        FileInfo info;
        info.ProductVersion = std::wstring(Morvane::Dravik::Common::ProductVersionWide);
        files->byPath[*own] = info;
    }

    // Returns void because ASSERT_EQ leaves the function it stands in: a failed write ends Put and
    // marks the test failed, but the test body runs on.
    static void Put(const std::wstring& key, const std::wstring& name, const std::wstring& value)
    {
        ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), key, name, value), 0u);
    }

    Morvane::Testing::ScopedMachineRoot root;
    std::shared_ptr<RecordingFileInfoProvider> files = std::make_shared<RecordingFileInfoProvider>();
};

}  // namespace

TEST_F(EnvironmentInfoProviderTest, ReadsTheMachineManagementValuesAndTheFirstAgent)
{
    Put(MachineManagerKey, L"UlvCurrentMachineID", L"machine-42");
    Put(MachineManagerKey, L"InstanceID", L"instance-7");
    Put(std::wstring(AgentInfoKey) + L"\\Agent A", L"DisplayName", L"Salvanor Agent");
    Put(std::wstring(AgentInfoKey) + L"\\Agent A", L"Version", L"3.1.0.9");
    // Agent B has a different display name, so an answer taken from the second key instead of the
    // first would show.
    Put(std::wstring(AgentInfoKey) + L"\\Agent B", L"DisplayName", L"Second agent");
    ScopedLogCapture log;
    EnvironmentInfoProvider environment(files, std::wstring(L"plan-1"));
    EXPECT_EQ(Text(environment.GetMachineId()), "machine-42");
    EXPECT_EQ(Text(environment.GetInstanceId()), "instance-7");
    EXPECT_EQ(Text(environment.GetAgentDisplayName()), "Salvanor Agent");
    EXPECT_EQ(Text(environment.GetAgentVersion()), "3.1.0.9");
    EXPECT_EQ(environment.GetPlanId().value_or(L"<none>"), L"plan-1");
    EXPECT_TRUE(log.Contains("Product UlvCurrentMachineID: machine-42"));
    EXPECT_TRUE(log.Contains("Product DisplayName: Salvanor Agent"));
}

TEST_F(EnvironmentInfoProviderTest, FactsOfThisMachineAndBuild)
{
    // The product version comes through the real file information provider from the program's file.
    Morvane::Dravik::Common::Testing::ManualClock clock;
    const auto realFiles = std::make_shared<Windows::FileInfoProvider>(
        clock, 1, std::make_shared<Protection::Testing::RecordingCatalogueInfoExtractor>(),
        std::make_shared<Testing::RecordingIconExtractor>());
    ScopedLogCapture log;
    EnvironmentInfoProvider environment(realFiles, boost::none);
    const auto kernel = Morvane::Platform::Machine::Kernel();
    EXPECT_EQ(Text(environment.GetProductVersion()), std::string(Morvane::Dravik::Common::ProductVersion));
    EXPECT_TRUE(log.Contains("Tervalis version: " + std::string(Morvane::Dravik::Common::ProductVersion)));
    EXPECT_EQ(Text(environment.GetOsVersion()), *Morvane::Platform::Machine::ReleaseAsVersion(kernel.release));
    EXPECT_EQ(environment.GetOsName(), "Linux");
    // The architecture is checked just on a 64-bit kernel; on another width this test says nothing
    // about it.
    if (Morvane::Platform::Machine::WidthOfMachine(kernel.machine) == Morvane::Platform::Machine::MachineWidth::Bits64) {
        EXPECT_EQ(environment.GetOsArchitecture(), OsArchitecture::Bits64);
        EXPECT_TRUE(log.Contains("OS Architecture: 64bit"));
    }
    EXPECT_EQ(environment.GetHostName().value_or(L"<none>"), Morvane::Platform::Machine::HostName().value());
    EXPECT_FALSE(environment.GetPlanId());
}

TEST_F(EnvironmentInfoProviderTest, WithoutAgentInfoBothAgentValuesAreAbsentEachAfterItsError)
{
    // The first pass runs with no AgentInfo key at all, the second with the key present but
    // without subkeys. The order matters because the key stays once it is created.
    for (const bool emptyKey : {false, true}) {
        if (emptyKey) {
            Registry::Key key;
            ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), AgentInfoKey, Registry::Access::Write, key), 0u);
        }
        ScopedLogCapture log;
        EnvironmentInfoProvider environment(files, boost::none);
        EXPECT_FALSE(environment.GetAgentDisplayName());
        EXPECT_FALSE(environment.GetAgentVersion());
        const auto messages = log.Messages();
        // Two equal messages are expected, one for the display name and one for the version; the
        // printed flag tells which pass failed.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Unable to find subkey from AgentInfo"), 2) << emptyKey;
    }
}

TEST_F(EnvironmentInfoProviderTest, AValueOfAnotherTypeIsReadAsTextFromItsBytes)
{
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), MachineManagerKey, Registry::Access::Write, key), 0u);
    // Read as little-endian UTF-16 the four bytes are 0x0034 and 0x0032, the text 42. With no
    // terminator, the end has to come from the stored size.
    const std::uint8_t bytes[] = {'4', 0, '2', 0};  // a REG_DWORD without terminator
    ASSERT_EQ(Registry::SetValue(key, L"UlvCurrentMachineID", Registry::ValueType::Dword, bytes, 4), 0u);
    EnvironmentInfoProvider environment(files, boost::none);
    EXPECT_EQ(Text(environment.GetMachineId()), "42");
}

TEST_F(EnvironmentInfoProviderTest, TheInstanceIdIsReadAgainUntilPresentThenNever)
{
    EnvironmentInfoProvider environment(files, boost::none);
    // Two misses in a row, each with its own message, show that an absent id is not remembered.
    for (int i = 0; i < 2; ++i) {
        ScopedLogCapture log;
        EXPECT_FALSE(environment.GetInstanceId());
        EXPECT_TRUE(log.Contains("Failed to obtain Product InstanceID"));
    }
    Put(MachineManagerKey, L"InstanceID", L"instance-7");
    EXPECT_EQ(Text(environment.GetInstanceId()), "instance-7");
    // The registry changes after the id was found, yet the first id is kept, and the call logs
    // nothing.
    Put(MachineManagerKey, L"InstanceID", L"instance-8");
    ScopedLogCapture log;
    EXPECT_EQ(Text(environment.GetInstanceId()), "instance-7");
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(EnvironmentInfoProviderTest, SetPlanIdReplacesAndNothingClears)
{
    EnvironmentInfoProvider environment(files, std::wstring(L"from settings"));
    environment.SetPlanId(std::wstring(L"from policy"));
    EXPECT_EQ(environment.GetPlanId().value_or(L"<none>"), L"from policy");
    // An empty id replaces the earlier one like any other value, so GetPlanId answers none
    // afterwards.
    environment.SetPlanId(boost::none);
    EXPECT_FALSE(environment.GetPlanId());
}

TEST_F(EnvironmentInfoProviderTest, AModuleWithoutProductVersionHasNone)
{
    // Without its entry the program's path gets a record holding just the path, hence no product
    // version.
    files->byPath.clear();
    ScopedLogCapture log;
    EnvironmentInfoProvider environment(files, boost::none);
    EXPECT_FALSE(environment.GetProductVersion());
    EXPECT_TRUE(log.Contains("Failed to get product version: Version not found in file information"));
    EXPECT_TRUE(log.Contains("Failed to get Tervalis version"));
    EXPECT_FALSE(Windows::GetModuleVersion(std::wstring(), *files));
    EXPECT_TRUE(log.Contains("Failed to get product version: Module file name is empty"));
}
