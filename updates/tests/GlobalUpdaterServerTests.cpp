// The whole update pipeline against the HTTPS test server: the real settings updaters of a data
// folder, the signed libcurl retriever with a key pair made at run time, and the global updater
// on an "updates" and a "TervalisService" thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "common/zlib/ZLibWrapper.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "updates/CdnComponents.h"
#include "updates/CdnUpdaters.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/GlobalUpdater.h"
#include "updates/retrieval/CURLUpdatesRetriever.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/retrieval/SignedUpdatesRetriever.h"
#include "updates/tests/SettingsFolder.h"
#include "updates/tests/UpdateSigning.h"
#include "updates/tests/UpdatesThread.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Morvane::Testing::Deflate;
using Morvane::Testing::ScriptedAnswer;
using Outcome = GlobalUpdater::UpdateOutcome;

// Replaces the first occurrence of from and leaves any later ones alone. When from is missing, the
// text comes back unchanged and a test failure naming it is recorded, so a fixture that no longer
// holds the expected words is noticed here and not as a puzzling version or path mismatch later.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Builds an index with a single product entry that lists a single component. The other components
// of the pipeline therefore have no entry, which is why the log speaks of no update for
// 'SelfDefense'. The name base and the number together lead to the file names: fp with 6 as most
// recent, on a document at version 4, gives fp.5 and fp.6.
std::string IndexXml(std::uint32_t mostRecent, std::uint32_t productVersion = 1)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cfg:Index xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:schemaLocation=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg index_head.xsd\">\n"
           "  <ProductUpdate>\n    <ProductVersion>" +
           std::to_string(productVersion) +
           "</ProductVersion>\n"
           "    <ComponentUpdate><Name>FileProtection</Name><FileNameBase>fp</FileNameBase><MostRecentUpdate>" +
           std::to_string(mostRecent) + "</MostRecentUpdate></ComponentUpdate>\n  </ProductUpdate>\n</cfg:Index>\n";
}

// File-protection updates 5 (the fixture: adds C:\Users and D:\Shares) and 6 (adds E:\Archive6).
std::string FileProtectionUpdate(std::uint32_t version)
{
    const std::string five = Testing::FixtureText("file_protection_update.xml");
    if (version == 5) {
        return five;
    }
    // The calls work from the inside out: the version first, then the two paths. For version 6
    // they turn C:\Users into E:\Archive6 and D:\Shares into E:\Second6. Because update 6 shares
    // no path with update 5, a test can tell from the stored document whether both were applied.
    return Replaced(Replaced(Replaced(five, "<Version>5</Version>", "<Version>" + std::to_string(version) + "</Version>"),
                             "C:\\Users</Path>", "E:\\Archive" + std::to_string(version) + "</Path>"),
                    "D:\\Shares</Path>", "E:\\Second" + std::to_string(version) + "</Path>");
}

// A data folder whose file-protection document is at version 4, its updaters published, a
// test server serving index, fp.5 and fp.6 of "FileProtection" under "/u/", and the pipeline.
class UpdatePipeline {
public:
    // Members are initialised in the order of their declaration, not of this list: caFolder has to
    // exist before ca, and ca before it can issue the server's certificate.
    UpdatePipeline() : ca(caFolder.Path()), server(ca.Localhost())
    {
        server.CloseAfterEachAnswer(true);
        // The default document is at version 0. Raising it to 4 makes 5 the next update that is
        // due. The file must be in the folder, enciphered, before the updaters load it.
        const std::string stored = Replaced(Testing::DefaultDocumentText("file_protection.xml"), "<Version>0</Version>",
                                            "<Version>4</Version>");
        Testing::WriteFileBytes(folder.NativeFile("file_protection.xml"), Testing::EncipherSettings(stored));
        LoadConfigurationUpdaters(updaters);
        // Records each change as a pair of old and new version, with 0 standing for an absent
        // document. The lock is needed because updates are applied on the service thread while the
        // test thread reads the list.
        updaters.fileProtection->SetChangeCallback([this](auto previous, auto current) {
            std::lock_guard lock(mutex);
            published.emplace_back(previous ? previous->Version : 0, current ? current->Version : 0);
        });
        CommitConfigurationUpdaters(updaters);
        // Drops whatever the commit of the loaded documents reported, so that the list holds just
        // the changes made by updates.
        published.clear();
        ServeGoodFiles();
    }
    ~UpdatePipeline()
    {
        // The updater is destroyed on the thread it was built on. Doing it in the destructor's
        // body also matters for the members: outcomes, published, mutex and changed are declared
        // after updater and would otherwise be gone before it, although its callback uses them.
        updates.Call([this] { updater.reset(); });
    }

    // Also repairs a pipeline that a test has broken: adding a name again puts the good content
    // back in place. The table is handed to the server after the last change.
    void ServeGoodFiles()
    {
        files.Add("index", Deflate(IndexXml(6)));
        files.Add("file_protection/fp.5", Deflate(FileProtectionUpdate(5)));
        files.Add("file_protection/fp.6", Deflate(FileProtectionUpdate(6)));
        server.ServeFiles(files.Table());
    }

    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(server.Port()) + "/u/"; }

    void Build(const std::string& baseUrl)
    {
        // The lambda refers to baseUrl and to this object, and callers use updater right after
        // Build, so the construction has to be complete when Call returns.
        updates.Call([&] {
            Updates::TransferLimits limits;
            limits.connectTimeout = 5s;
            // The limits fit the failure cases: a silent server is given up after one second, far
            // below the 120 seconds Run waits, and a body may have 262144 bytes, while the
            // oversized one is streamed with 4194304.
            limits.stallTimeout = 1s;
            limits.maxBodyBytes = 256 * 1024;
            limits.pollInterval = 20ms;
            // The signed retriever owns the libcurl one and checks what it fetches with the public
            // half of the key that files signs with. The last argument is the extension of the
            // signature files: fp.6 goes with fp.6.signed.
            auto retriever = std::make_unique<Updates::SignedUpdatesRetriever>(
                std::make_unique<Updates::CURLUpdatesRetriever>(updates.TimerFactory(), ca.CaFile(), limits),
                std::make_unique<Updates::RSASignature>(key.PublicKeyPem(), "SHA256"), "signed");
            CdnUpdaters components = MakeCdnUpdaters(updaters, baseUrl);
            // With an interval of one hour the timer does not expire within a test, so updates
            // start when Run asks for them. The publication lock is the one the settings updaters
            // share, not one of the pipeline's own.
            updater = std::make_unique<GlobalUpdater>(baseUrl, std::move(components.updaters), std::move(retriever),
                                                      updates.TimerFactory(), 1h, updates.Executor(),
                                                      service.Executor(), std::make_unique<ZLibWrapper>(),
                                                      *updaters.publication);
            updater->SetUpdateEndedCallback([this](Outcome outcome) {
                {
                    std::lock_guard lock(mutex);
                    outcomes.push_back(outcome);
                }
                // Notified after the lock is released, so the woken test thread does not run
                // straight into it.
                changed.notify_all();
            });
        });
    }

    // One update (the first one through enabling), waited for until it has ended.
    Outcome Run()
    {
        // The count is taken before the update is started. Run then waits for the list to grow, so
        // an update that ends before the wait begins is not missed: with one earlier outcome,
        // before is 1 and two entries satisfy the wait at once.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = outcomes.size();
        }
        // Enabling starts the first update by itself, so calling UpdateNow as well would ask for a
        // second one while the first is on-going. Later runs go through UpdateNow on the updates
        // thread.
        if (!enabled) {
            enabled = true;
            updater->SetUpdatesEnabled(true);
        } else {
            updates.Call([this] { updater->UpdateNow(); });
        }
        std::unique_lock lock(mutex);
        // The limit keeps a hanging update from blocking the whole test run. The recorded failure
        // is needed besides the return value, since some tests expect Aborted and would otherwise
        // pass.
        if (!changed.wait_for(lock, 120s, [&] { return outcomes.size() > before; })) {
            ADD_FAILURE() << "the update did not end";
            return Outcome::Aborted;
        }
        return outcomes.back();
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> Published()
    {
        // Returns a copy made under the lock, so the caller can compare it while the service
        // thread goes on.
        std::lock_guard lock(mutex);
        return published;
    }

    // Reads the file on disk and not the updater's document, so the tests also see whether an
    // update was really stored.
    std::string StoredFileProtection() { return Testing::DecipherWithOpenssl(folder.NativeFile("file_protection.xml")); }

    Morvane::Testing::ScopedLogCapture log;
    Testing::SettingsFolder folder;
    // Uses folder, and must therefore stay declared below it.
    ConfigurationUpdaters updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    Morvane::Testing::TempDir caFolder;
    Morvane::Testing::TestCertificateAuthority ca;
    Morvane::Testing::TestServer server;
    // Generating an RSA key pair is slow, so all pipelines share one. It must be initialised
    // before files, which signs with it.
    Morvane::Testing::UpdateSigningKey& key = SharedKey();
    Morvane::Testing::SignedFiles files{key, "/u/"};
    // Both threads are declared above updater, which holds their executors.
    Morvane::Testing::UpdatesThread service{"TervalisService"};
    Morvane::Testing::UpdatesThread updates{"updates"};
    std::unique_ptr<GlobalUpdater> updater;
    // Used by Run on the test thread alone, hence without the lock.
    bool enabled = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Outcome> outcomes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> published;

private:
    static Morvane::Testing::UpdateSigningKey& SharedKey()
    {
        // Made on the first call and kept until the program ends.
        static Morvane::Testing::UpdateSigningKey shared;
        return shared;
    }
};

TEST(GlobalUpdaterAgainstServer, AppliesUpdatesFiveAndSixInOrderAndThenFindsNothingMore)
{
    UpdatePipeline pipeline;
    pipeline.Build(pipeline.BaseUrl());
    // The document is at 4 and the index names 6, so updates 5 and 6 are fetched.
    ASSERT_EQ(pipeline.Run(), Outcome::Applied);

    EXPECT_TRUE(pipeline.log.Contains("All updates are retrieved and applied successfully!"));
    EXPECT_TRUE(pipeline.log.Contains("No update found for 'SelfDefense'"));
    EXPECT_EQ(pipeline.updaters.fileProtection->GetVersion(), 6u);
    // Two separate steps are expected, 4 to 5 and 5 to 6. A single pair 4 to 6 would mean that the
    // updates had been merged.
    EXPECT_EQ(pipeline.Published(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 5}, {5, 6}}));
    const std::string stored = pipeline.StoredFileProtection();
    EXPECT_NE(stored.find("<Version>6</Version>"), std::string::npos);
    // Updates add to the document: the two paths of update 5 must still be there after update 6.
    for (const char* path : {"C:\\Users", "D:\\Shares", "E:\\Archive6", "E:\\Second6"}) {
        EXPECT_NE(stored.find(path), std::string::npos) << path;
    }

    // Cleared so that the next check sees messages of the second run alone. Now the stored version
    // equals the index's 6, and nothing may be published again.
    pipeline.log.Clear();
    ASSERT_EQ(pipeline.Run(), Outcome::NothingToRetrieve);
    EXPECT_TRUE(pipeline.log.Contains("No component updates to retrieve; update finished"));
    EXPECT_EQ(pipeline.Published().size(), 2u);
}

// One way to spoil what the server offers, applied before the updater is built, and the message by
// which the log must show that the update failed for this reason and not for another.
struct FailureCase {
    const char* what;
    std::function<void(UpdatePipeline&)> breakIt;
    const char* logged;
};

TEST(GlobalUpdaterAgainstServer, EveryFailureCommitsNothingAndTheNextUpdateWorks)
{
    const auto serve = [](UpdatePipeline& pipeline) { pipeline.server.ServeFiles(pipeline.files.Table()); };
    const std::string fp6 = "file_protection/fp.6";
    const std::vector<FailureCase> cases{
        {"a flipped signature byte",
         [&](UpdatePipeline& p) {
             // The signature belongs to the right payload and keeps its length; just the top bit
             // of the byte at index 100 differs.
             std::string signature = p.key.Sign(Deflate(FileProtectionUpdate(6)));
             signature[100] = static_cast<char>(signature[100] ^ 0x80);
             p.files.AddRaw(fp6 + ".signed", signature);
             serve(p);
         },
         "Failed to retrieve component update"},
        {"a signature written as hexadecimal text",
         [&](UpdatePipeline& p) {
             // The signature itself is right but written as two characters a byte; the retriever
             // expects the raw bytes.
             p.files.AddRaw(fp6 + ".signed", Morvane::Testing::HexText(p.key.Sign(Deflate(FileProtectionUpdate(6)))));
             serve(p);
         },
         "Failed to retrieve component update"},
        {"a gap: 5 and 7 served",
         [&](UpdatePipeline& p) {
             // From version 4 an index at 7 needs 5, 6 and 7. With 6 gone the update must fail as
             // a whole, and 5 may not be applied alone.
             p.files.Add("index", Deflate(IndexXml(7)));
             p.files.Remove(fp6);
             p.files.Add("file_protection/fp.7", Deflate(FileProtectionUpdate(7)));
             serve(p);
         },
         "Failed to retrieve component update"},
        {"a 404",
         [&](UpdatePipeline& p) {
             p.files.Remove("file_protection/fp.5");
             serve(p);
         },
         "Failed to retrieve component update"},
        {"update 5's payload served as update 6",
         [&](UpdatePipeline& p) {
             // Add signs the payload anew under the name fp.6, so retrieval and signature check
             // succeed. What stops it is the comparison of the payload's own version with the
             // number it was fetched under, hence the different message.
             p.files.Add(fp6, Deflate(FileProtectionUpdate(5)));
             serve(p);
         },
         "Failed to validate update to 'FileProtection' with version = 6"},
        {"a stalled server",
         [&](UpdatePipeline& p) { p.server.ScriptPath("/u/" + fp6, {ScriptedAnswer::Silence()}); },
         "Failed to retrieve component update"},
        {"an oversized body",
         [&](UpdatePipeline& p) { p.server.ScriptPath("/u/" + fp6, {ScriptedAnswer::Streamed(200, 4 * 1024 * 1024)}); },
         "Failed to retrieve component update"},
        {"an index without ProductVersion 1",
         [&](UpdatePipeline& p) {
             // The index is well signed and complete but is meant for product version 2.
             p.files.Add("index", Deflate(IndexXml(6, 2)));
             serve(p);
         },
         "Couldn't find a matching component update version"},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.what);
        UpdatePipeline pipeline;
        failure.breakIt(pipeline);
        pipeline.Build(pipeline.BaseUrl());
        ASSERT_EQ(pipeline.Run(), Outcome::Aborted);
        EXPECT_TRUE(pipeline.log.Contains(failure.logged));
        EXPECT_TRUE(pipeline.log.Contains("Cancelling on-going update"));
        // Still 4, not 5: update 5 is sound in most of these cases, yet it may not be committed
        // when its successor fails.
        EXPECT_EQ(pipeline.updaters.fileProtection->GetVersion(), 4u);
        EXPECT_TRUE(pipeline.Published().empty());
        EXPECT_NE(pipeline.StoredFileProtection().find("<Version>4</Version>"), std::string::npos);

        // Left over from the gap case. The good files are then served again, and the same updater,
        // not a new one, must recover from its aborted update.
        pipeline.files.Remove("file_protection/fp.7");
        pipeline.ServeGoodFiles();
        ASSERT_EQ(pipeline.Run(), Outcome::Applied);
        EXPECT_EQ(pipeline.updaters.fileProtection->GetVersion(), 6u);
    }
}

TEST(GlobalUpdaterAgainstServer, AnAddressThatCannotBeTrustedFailsEveryTimeWithoutATransfer)
{
    // Never built: this pipeline just supplies correctly signed files and a certificate authority,
    // so that the address is the one thing wrong below.
    UpdatePipeline files;
    Morvane::Testing::TempDir local;
    for (const auto& [target, bytes] : files.files.Table()) {
        // The targets begin with a slash, and joining an absolute path would discard the folder
        // before it. Without its root, /u/index lands in u/index below the local folder.
        const fs::path path = local.Path() / fs::path(target).relative_path();
        fs::create_directories(path.parent_path());
        Testing::WriteFileBytes(path, bytes);
    }
    Morvane::Testing::TestServer untrusted(files.ca.SelfSigned());
    untrusted.CloseAfterEachAnswer(true);
    untrusted.ServeFiles(files.files.Table());
    // The folder's path is absolute, so the first address gets three slashes after the scheme, as
    // a local file URL needs.
    const std::vector<std::pair<const char*, std::string>> bases{
        {"a file:// base address", "file://" + (local.Path() / "u").string() + "/"},
        {"a certificate from a CA outside the bundle",
         "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/u/"},
    };
    for (const auto& [what, base] : bases) {
        SCOPED_TRACE(what);
        UpdatePipeline pipeline;
        pipeline.Build(base);
        // The second attempt uses the same updater. It shows that the failed one was brought to
        // its end; otherwise the on-going message checked below would appear.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_EQ(pipeline.Run(), Outcome::Aborted);
        }
        EXPECT_TRUE(pipeline.log.Contains("Failed to retrieve index"));
        EXPECT_FALSE(pipeline.log.ContainsSubstring("has finished retrieving content: success"));
        EXPECT_FALSE(pipeline.log.Contains("Can't update while another update is on-going"));
        EXPECT_EQ(pipeline.updaters.fileProtection->GetVersion(), 4u);
    }
}

TEST(GlobalUpdaterAgainstServer, DestroyingTheUpdaterDuringAnUpdateCompletesNothingIntoIt)
{
    UpdatePipeline pipeline;
    // Connections are accepted but not answered, which keeps the index transfer pending while the
    // updater is destroyed.
    pipeline.server.StallAfterAccept(true);
    pipeline.updates.Call([&] {
        // The unsigned retriever completes its pending transfers while it is destroyed.
        auto retriever = std::make_unique<Updates::CURLUpdatesRetriever>(pipeline.updates.TimerFactory(),
                                                                         pipeline.ca.CaFile());
        CdnUpdaters components = MakeCdnUpdaters(pipeline.updaters, pipeline.BaseUrl());
        pipeline.updater = std::make_unique<GlobalUpdater>(
            pipeline.BaseUrl(), std::move(components.updaters), std::move(retriever), pipeline.updates.TimerFactory(),
            1h, pipeline.updates.Executor(), pipeline.service.Executor(), std::make_unique<ZLibWrapper>(),
            *pipeline.updaters.publication);
        pipeline.updater->SetUpdateEndedCallback([&](Outcome outcome) { pipeline.outcomes.push_back(outcome); });
    });
    pipeline.updater->SetUpdatesEnabled(true);
    // Enabling posts the start of the update to this thread, so the destruction queued behind it
    // meets a running transfer. The log line about one retrieval confirms that there was something
    // to cancel, and the empty outcomes that its completion did not reach the end callback.
    pipeline.updates.Call([&] { pipeline.updater.reset(); });
    EXPECT_TRUE(pipeline.outcomes.empty());
    EXPECT_TRUE(pipeline.log.Contains("Cancelling 1 retrievals"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
