// The update channel: locations, the update-signing key setting and the signed pipeline against
// the loopback HTTPS test server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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

// Checks how the update channel gets its addresses and its signing key, and what it does with
// good, foreign and unusable keys. The key travels from a registry value through
// ReadUpdateSigningKey, which yields either a PEM text or a refusal, into the channel, which
// checks retrieved files against it. The fixture plays the server side: it signs an index and one
// update with its own key pair and serves them on the loopback address. Updaters are made and
// destroyed on the updates thread, while the tests wait for outcomes on their own thread.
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

// The tests pass the base address with and without a trailing slash; the channel adds the slash
// where it is missing.
Cfg::Tervalis SettingsAt(std::string baseUrl)
{
    Cfg::Tervalis settings;
    settings.Updates.BaseURL = std::move(baseUrl);
    settings.Updates.IntervalMinutes = 60;
    return settings;
}

// Six of the sixteen updaters have no location here: the four user path and exclusion lists and
// the two user connection lists. The order differs from the settings table, as the white hash list
// comes before the black one.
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
    // An empty base must give bare relative locations such as "ml/" and not "/ml/", so the slash
    // is added to a non-empty base only.
    for (const auto& [base, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"https://cdn.example/u", "https://cdn.example/u/"},
             {"https://cdn.example/u/", "https://cdn.example/u/"},
             {"", ""}}) {
        const auto components = CreateCdnComponents(SettingsAt(base), updaters);
        EXPECT_TRUE(components.missing.empty());
        // Stops here on a wrong count, because the loop below indexes the components by the
        // expected list.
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
    // Pins the length of the built-in text, so a lost line break or a cut-off end is noticed.
    EXPECT_EQ(builtIn.size(), 451u);
    // The constructor throws on a text it cannot load as a public key, so building one proves the
    // built-in text usable.
    EXPECT_NO_THROW(Updates::RSASignature(builtIn, "SHA256"));
    // The fresh machine root has no such registry value yet, and that absence is the case in which
    // the built-in key applies.
    EXPECT_EQ(ReadUpdateSigningKey().pem, builtIn);
    EXPECT_EQ(ReadUpdateSigningKey().refusal, "");
    const Morvane::Testing::UpdateSigningKey pair;
    SetUpdateSigningKey(pair.PublicKeyPem());
    // The value is read anew on each call, so the key set a moment ago is seen without any reset.
    EXPECT_EQ(ReadUpdateSigningKey().pem, pair.PublicKeyPem());
    EXPECT_EQ(ReadUpdateSigningKey().refusal, "");
}

// A value that is there but holds no usable public key is refused, never replaced by the built-in
// key; the refusal names the value and its size, never its text, and stays one short line.
TEST(UpdateSigningKeyTest, AValueThatHoldsNoUsablePublicKeyIsRefusedWithoutQuotingIt)
{
    const Morvane::Testing::ScopedMachineRoot root;
    const Morvane::Testing::UpdateSigningKey pair;
    // The shared beginning of the expected refusals, which tells an administrator where to look.
    const std::string value =
        "the registry value \"UpdateSigningKey\" of HKLM\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
    const std::string privateKey = pair.PrivateKeyPem();
    ASSERT_FALSE(privateKey.empty());
    // Registry text takes two bytes per character plus a two-byte terminator, so this value
    // measures (1048576 + 1) * 2 = 2097154 bytes, the number in its refusal. By the same count
    // "garbage" takes (7 + 1) * 2 = 16.
    const std::string mebibyte(1024 * 1024, 'A');
    const struct {
        const char* name;
        std::function<void()> set;
        std::string refusal;
        // For the private key this is a piece from position 40 on, past the PEM header line, so it
        // comes from the key data itself.
        std::string secret;  // text the refusal must not hold
    } cases[] = {
        {"empty", [] { SetUpdateSigningKey(""); }, value + " is empty", ""},
        {"garbage", [] { SetUpdateSigningKey("garbage"); }, value + " holds no public key in PEM form (16 bytes)",
         "garbage"},
        {"a PEM frame round garbage",
         [] { SetUpdateSigningKey("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"); },
         value + " holds no public key in PEM form (126 bytes)", "not a key"},
        {"a private key", [&] { SetUpdateSigningKey(privateKey); },
         value + " holds a private key (" + std::to_string(2 * (privateKey.size() + 1)) +
             " bytes): it takes the public key only, and the private key it holds should be taken as exposed",
         privateKey.substr(40, 40)},
        {"1 MiB", [&] { SetUpdateSigningKey(mebibyte); },
         value + " holds 2097154 bytes, more than the 16384 a public key takes", "AAAAAAAA"},
        {"a DWORD",
         [] {
             ASSERT_EQ(Registry::PutDword(Registry::LocalMachine(), SettingsKeyRegistryKey, UpdateSigningKeyValueName, 7),
                       Platform::Error::Success);
         },
         value + " is of registry type 4, not REG_SZ (1) (4 bytes)", ""},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same value, and the last one changes its registry type as well,
        // so the cases need no clean-up between them.
        c.set();
        const UpdateSigningKeySetting key = ReadUpdateSigningKey();
        // The two fields exclude each other: a refusal comes with an empty key text, so a caller
        // cannot go on with a doubtful key.
        EXPECT_EQ(key.pem, "") << c.name;
        EXPECT_EQ(key.refusal, c.refusal) << c.name;
        EXPECT_LT(key.refusal.size(), 300u) << c.name;
        // An empty string is found at position 0 of any text, so the cases without a secret must
        // skip this check.
        if (!c.secret.empty()) {
            EXPECT_EQ(key.refusal.find(c.secret), std::string::npos) << c.name;
        }
    }
}

// A data folder whose file-protection document is at version 4, with the loopback HTTPS server
// serving the index and update 5 of "FileProtection", signed by a pair made here.
class SignedChannel : public ::testing::Test {
protected:
    SignedChannel() : ca(caFolder.Path()), server(ca.Localhost())
    {
        server.CloseAfterEachAnswer(true);
        std::string stored = Tervalis::Testing::DefaultDocumentText("file_protection.xml");
        // 20 is the length of the text being replaced. Version 4 lies just below the served update
        // 5, so exactly one update is due.
        stored.replace(stored.find("<Version>0</Version>"), 20, "<Version>4</Version>");
        Tervalis::Testing::WriteFileBytes(folder.NativeFile("file_protection.xml"),
                                          Tervalis::Testing::EncipherSettings(stored));
        // Must follow the writing of the file above. Recovery loads the documents, and the commit
        // after it publishes them, which gives the file-protection updater its version 4.
        RecoverConfiguration(updaters);
        CommitConfigurationUpdaters(updaters);
        files.Add("index", Morvane::Testing::Deflate(IndexXml()));
        // The name is put together from the component's folder, the FileNameBase "fp" of the index
        // and its MostRecentUpdate 5. A change in the index text has to be repeated here.
        files.Add("file_protection/fp.5",
                  Morvane::Testing::Deflate(Tervalis::Testing::FixtureText("file_protection_update.xml")));
        server.ServeFiles(files.Table());
    }
    ~SignedChannel() override
    {
        // Destroys the updater on the thread it was made on, while that thread still runs. It also
        // ends the callback's use of mutex, changed and outcomes, which are declared after updater
        // and would otherwise be destroyed before it. A test that made no updater resets a null
        // pointer, which does nothing.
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
        // The port is known only once the server is up. With the added slash the path becomes
        // "/u/", the prefix under which the files are served.
        const auto settings = SettingsAt("https://127.0.0.1:" + std::to_string(server.Port()) + "/u");
        updates.Call([&] {
            Updates::TransferLimits limits;
            limits.connectTimeout = 5s;
            limits.pollInterval = 20ms;
            updater = CreateCdnUpdater(settings, updaters, service.Executor(), updates.Executor(), keyText, ca.CaFile(),
                                       limits);
            // Set before updates are switched on, so that even a very quick outcome is recorded.
            updater->SetUpdateEndedCallback([this](Outcome outcome) {
                {
                    // The callback may run on another thread than the waiting test, so the list is
                    // changed under the lock; the lock is released before the notification.
                    std::lock_guard lock(mutex);
                    outcomes.push_back(outcome);
                }
                changed.notify_all();
            });
        });
        updater->SetUpdatesEnabled(true);
        std::unique_lock lock(mutex);
        // The condition looks at the list itself, so an update that ended before the wait began is
        // not missed.
        if (!changed.wait_for(lock, 120s, [&] { return !outcomes.empty(); })) {
            // Records the failure here, because the returned Aborted is also the result one test
            // expects and would hide the timeout.
            ADD_FAILURE() << "the update did not end";
            return Outcome::Aborted;
        }
        return outcomes.front();
    }

    // The first member, so it also captures what the other members and the constructor log.
    Morvane::Testing::ScopedLogCapture log;
    // The order of the members matters: updaters needs folder, ca needs caFolder, server needs ca,
    // and files needs pair.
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
    EXPECT_EQ(UpdateWith(ReadUpdateSigningKey().pem), Outcome::Applied);
    // An empty call that returns once the service thread has reached it, so work queued there
    // earlier is finished before the version is read.
    service.Call([] {});
    EXPECT_EQ(updaters.fileProtection->GetVersion(), 5u);
    EXPECT_FALSE(log.ContainsSubstring(": failure"));
}

TEST_F(SignedChannel, TheSameFilesAreRefusedWithTheBuiltInKey)
{
    // No registry value is set in this test, so the key read is the built-in one, which does not
    // belong to the pair that signed the files.
    EXPECT_EQ(UpdateWith(ReadUpdateSigningKey().pem), Outcome::Aborted);
    service.Call([] {});
    EXPECT_EQ(updaters.fileProtection->GetVersion(), 4u);
    EXPECT_TRUE(log.ContainsSubstring(": failure"));
    // The index is retrieved first and is signed too, so the refusal comes there and the update
    // file is not applied.
    EXPECT_TRUE(log.Contains("Failed to retrieve index"));
}

// A refused key gives a channel that retrieves nothing, applies nothing and says why once each
// time updates are switched on; switched off, it warns once what would happen.
TEST_F(SignedChannel, ARefusedKeyRefusesEveryUpdateAndSaysWhyWhenUpdatesAreSwitchedOn)
{
    const auto settings = SettingsAt("https://127.0.0.1:" + std::to_string(server.Port()) + "/u");
    // A made-up text, shortened on purpose: the channel must repeat whatever reason it is given,
    // word for word.
    const std::string refusal = "the registry value \"UpdateSigningKey\" of HKLM\\... is empty";
    std::unique_ptr<GlobalUpdaterInterface> channel;
    updates.Call([&] {
        channel = CreateUpdateChannel(settings, updaters, service.Executor(), updates.Executor(), {{}, refusal},
                                      ca.CaFile());
    });
    // Drops the lines from building the fixture and the channel, so that the exact comparison
    // below covers the switching alone.
    log.Clear();
    // Of the calls that follow, three log a line: the first switch off, the first switch on, and
    // the switch on after the second switch off. Repeating a state is silent, and so are UpdateNow
    // and the later switch off.
    channel->SetUpdatesEnabled(false);
    channel->SetUpdatesEnabled(false);
    channel->SetUpdatesEnabled(true);
    channel->SetUpdatesEnabled(true);
    updates.Call([&] { channel->UpdateNow(); });
    channel->SetUpdatesEnabled(false);
    channel->SetUpdatesEnabled(true);
    updates.Call([&] { channel->UpdateNow(); });
    service.Call([] {});
    EXPECT_EQ(updaters.fileProtection->GetVersion(), 4u);
    // The refusal comes before any network traffic: the server is running and reachable, yet it
    // sees no connection.
    EXPECT_EQ(server.AcceptedConnections(), 0u);
    const std::vector<std::string> expected{
        "Updates are switched off; switched on, they would be refused: " + refusal,
        "Updates are refused: " + refusal,
        "Updates are refused: " + refusal,
    };
    EXPECT_EQ(log.Messages(), expected);
    // The channel is destroyed on the updates thread, as the fixture does with its own updater.
    updates.Call([&] { channel.reset(); });
}

TEST_F(SignedChannel, AKeyThatFailsToLoadRefusesTheUpdatesInsteadOfTheBuild)
{
    std::unique_ptr<GlobalUpdaterInterface> channel;
    updates.Call([&] {
        // The key arrives with no refusal, so the fault shows only when the channel tries to load
        // it. CreateUpdateChannel must turn that exception into a refusing channel, so that the
        // service still starts.
        channel = CreateUpdateChannel(SettingsAt("https://127.0.0.1/u/"), updaters, service.Executor(),
                                      updates.Executor(), {"not a key", {}}, ca.CaFile());
    });
    ASSERT_NE(channel, nullptr);
    channel->SetUpdatesEnabled(true);
    // The logged reason ends with the text of the caught exception, the same one the next test
    // sees directly.
    EXPECT_TRUE(log.Contains("Updates are refused: the signing key could not be loaded: Failed to initialize RSASignature"));
    updates.Call([&] { channel.reset(); });
}

TEST_F(SignedChannel, TheGlobalUpdaterIsNotMadeOverAKeyTextThatHoldsNoPublicKey)
{
    updates.Call([&] {
        // Caught inside the call, on the updates thread, so the exception does not have to cross
        // to the test's thread. Unlike CreateUpdateChannel, this function lets the error out and
        // leaves the decision to its caller.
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
