// The update channel: locations, the update-signing key setting and the signed pipeline against
// the loopback HTTPS test server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto/SettingsKey.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"
#include "service/windows/assembly/SettingsUpdaters.h"
#include "service/windows/assembly/UpdateChannel.h"
#include "service/windows/assembly/UpdateSigningKey.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/tests/SettingsFolder.h"
#include "updates/tests/UpdateSigning.h"
#include "updates/tests/UpdatesThread.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

using namespace std::chrono_literals;
using Outcome = GlobalUpdater::UpdateOutcome;
namespace Registry = Platform::Registry;

void SetUpdateSigningKey(const std::string& pem)
{
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Write, key),
              Platform::Error::Success);
    const auto image = Registry::StringImage(Platform::Text::Utf8ToWide(pem));
    ASSERT_EQ(Registry::SetValue(key, UpdateSigningKeyValueName, Registry::ValueType::String, image.data(),
                                 static_cast<std::uint32_t>(image.size())),
              Platform::Error::Success);
}

Cfg::Tervalis SettingsAt(std::string baseUrl)
{
    Cfg::Tervalis settings;
    settings.Updates.BaseURL = std::move(baseUrl);
    settings.Updates.IntervalMinutes = 60;
    return settings;
}

TEST(UpdateChannelTest, TenLocationsUnderTheBaseAddress)
{
    const Tervalis::Testing::SettingsFolder folder;
    const auto updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    const std::vector<std::pair<std::string, std::string>> folders{
        {"Tervalis", "tervalis/"},
        {"FileProtection", "file_protection/"},
        {"SelfDefense", "self_defense/"},
        {"VendorProtection", "vendor_protection/"},
        {"MLAnalysis", "ml/"},
        {"CryptominingProtectionRules", "cp/"},
        {"ImageWhiteHashList", "wl/"},
        {"ImageBlackHashList", "bl/"},
        {"SelfDefenseImageWhiteHashList", "sdwl/"},
        {"UntrustedSignersHashList", "uts/"},
    };
    for (const auto& [base, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"https://cdn.example/u", "https://cdn.example/u/"},
             {"https://cdn.example/u/", "https://cdn.example/u/"},
             {"", ""}}) {
        const auto components = CreateCdnComponents(SettingsAt(base), updaters);
        EXPECT_TRUE(components.missing.empty());
        ASSERT_EQ(components.updaters.size(), folders.size()) << base;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            EXPECT_EQ(components.updaters[i]->GetName(), folders[i].first);
            EXPECT_EQ(components.updaters[i]->GetUpdateLocation(), prefix + folders[i].second) << base;
        }
    }
}

TEST(UpdateSigningKeyTest, TheBuiltInKeyLoadsAndTheSettingReplacesIt)
{
    const Morvane::Testing::ScopedMachineRoot root;
    const std::string builtIn = BuiltInUpdateSigningKeyText();
    EXPECT_EQ(builtIn.size(), 451u);
    EXPECT_NO_THROW(Updates::RSASignature(builtIn, "SHA256"));
    EXPECT_EQ(UpdateSigningKeyText(), builtIn);
    SetUpdateSigningKey("");
    EXPECT_EQ(UpdateSigningKeyText(), builtIn);
    const Morvane::Testing::UpdateSigningKey pair;
    SetUpdateSigningKey(pair.PublicKeyPem());
    EXPECT_EQ(UpdateSigningKeyText(), pair.PublicKeyPem());
}

// A data folder whose file-protection document is at version 4, with the loopback HTTPS server
// serving the index and update 5 of "FileProtection", signed by a pair made here.
class SignedChannel : public ::testing::Test {
protected:
    SignedChannel() : ca(caFolder.Path()), server(ca.Localhost())
    {
        server.CloseAfterEachAnswer(true);
        std::string stored = Tervalis::Testing::DefaultDocumentText("file_protection.xml");
        stored.replace(stored.find("<Version>0</Version>"), 20, "<Version>4</Version>");
        Tervalis::Testing::WriteFileBytes(folder.NativeFile("file_protection.xml"),
                                          Tervalis::Testing::EncipherSettings(stored));
        RecoverConfiguration(updaters);
        CommitConfigurationUpdaters(updaters);
        files.Add("index", Morvane::Testing::Deflate(IndexXml()));
        files.Add("file_protection/fp.5",
                  Morvane::Testing::Deflate(Tervalis::Testing::FixtureText("file_protection_update.xml")));
        server.ServeFiles(files.Table());
    }
    ~SignedChannel() override
    {
        updates.Call([this] { updater.reset(); });
    }

    static std::string IndexXml()
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<cfg:Index xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\" "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xsi:schemaLocation=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg index_head.xsd\">\n"
               "  <ProductUpdate>\n    <ProductVersion>1</ProductVersion>\n"
               "    <ComponentUpdate><Name>FileProtection</Name><FileNameBase>fp</FileNameBase>"
               "<MostRecentUpdate>5</MostRecentUpdate></ComponentUpdate>\n  </ProductUpdate>\n</cfg:Index>\n";
    }

    // Builds the channel with the key text and runs one update to its end.
    Outcome UpdateWith(const std::string& keyText)
    {
        const auto settings = SettingsAt("https://127.0.0.1:" + std::to_string(server.Port()) + "/u");
        updates.Call([&] {
            Updates::TransferLimits limits;
            limits.connectTimeout = 5s;
            limits.pollInterval = 20ms;
            updater = CreateCdnUpdater(settings, updaters, service.Executor(), updates.Executor(), keyText, ca.CaFile(),
                                       limits);
            updater->SetUpdateEndedCallback([this](Outcome outcome) {
                {
                    std::lock_guard lock(mutex);
                    outcomes.push_back(outcome);
                }
                changed.notify_all();
            });
        });
        updater->SetUpdatesEnabled(true);
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 120s, [&] { return !outcomes.empty(); })) {
            ADD_FAILURE() << "the update did not end";
            return Outcome::Aborted;
        }
        return outcomes.front();
    }

    Morvane::Testing::ScopedLogCapture log;
    Tervalis::Testing::SettingsFolder folder;
    ConfigurationUpdaters updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    Morvane::Testing::TempDir caFolder;
    Morvane::Testing::TestCertificateAuthority ca;
    Morvane::Testing::TestServer server;
    Morvane::Testing::UpdateSigningKey pair;
    Morvane::Testing::SignedFiles files{pair, "/u/"};
    Morvane::Testing::UpdatesThread service{"TervalisService"};
    Morvane::Testing::UpdatesThread updates{"updates"};
    std::unique_ptr<GlobalUpdater> updater;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Outcome> outcomes;
};

TEST_F(SignedChannel, FilesSignedByTheConfiguredKeyAreAccepted)
{
    SetUpdateSigningKey(pair.PublicKeyPem());
    EXPECT_EQ(UpdateWith(UpdateSigningKeyText()), Outcome::Applied);
    service.Call([] {});
    EXPECT_EQ(updaters.fileProtection->GetVersion(), 5u);
    EXPECT_FALSE(log.ContainsSubstring(": failure"));
}

TEST_F(SignedChannel, TheSameFilesAreRefusedWithTheBuiltInKey)
{
    EXPECT_EQ(UpdateWith(UpdateSigningKeyText()), Outcome::Aborted);
    service.Call([] {});
    EXPECT_EQ(updaters.fileProtection->GetVersion(), 4u);
    EXPECT_TRUE(log.ContainsSubstring(": failure"));
    EXPECT_TRUE(log.Contains("Failed to retrieve index"));
}

TEST_F(SignedChannel, AnUnreadableKeyStopsTheBuild)
{
    updates.Call([&] {
        try {
            CreateCdnUpdater(SettingsAt("https://127.0.0.1/u/"), updaters, service.Executor(), updates.Executor(),
                             "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", ca.CaFile());
            ADD_FAILURE() << "the channel was built";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to initialize RSASignature");
        }
    });
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
