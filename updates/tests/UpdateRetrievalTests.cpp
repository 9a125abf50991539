// The retrieval of content-delivery files: the RSA signature check, the signed retriever over a
// recording inner retriever, and the libcurl retriever against the HTTPS test server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "updates/retrieval/CURLUpdatesRetriever.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/retrieval/SignedUpdatesRetriever.h"
#include "updates/testing/RecordingSignature.h"
#include "updates/testing/RecordingUpdatesRetriever.h"
#include "updates/tests/UpdateSigning.h"
#include "updates/tests/UpdatesThread.h"

namespace {

using namespace std::chrono_literals;
using namespace Morvane::Dravik::Tervalis::Updates;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScriptedAnswer;

struct Completed {
    std::string url;
    std::string content;
    bool retrieved = false;
    bool last = false;
};

// Completions as they arrive, from any thread.
class CompletionLog {
public:
    UpdatesRetrieverInterface::Completion For(const std::string& url)
    {
        return [this, url](std::string content, bool retrieved, bool last) {
            {
                std::lock_guard lock(mutex_);
                completed_.push_back({url, std::move(content), retrieved, last});
            }
            changed_.notify_all();
        };
    }
    // Waits (bounded by a generous safety limit) for count completions.
    std::vector<Completed> WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 120s, [&] { return completed_.size() >= count; });
        return completed_;
    }
    std::vector<Completed> Now()
    {
        std::lock_guard lock(mutex_);
        return completed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completed> completed_;
};

// ---------------------------------------------------------------------------------------------
// RSASignature

class RSASignatureTest : public testing::Test {
protected:
    static Morvane::Testing::UpdateSigningKey& Key()
    {
        static Morvane::Testing::UpdateSigningKey key;
        return key;
    }
};

TEST_F(RSASignatureTest, OnlyTheRawSignatureOfTheExactBytesUnderTheKeyVerifies)
{
    const std::string content = "index bytes as served";
    const std::string good = Key().Sign(content);
    std::string flipped = good;
    flipped[17] = static_cast<char>(flipped[17] ^ 0x01);
    Morvane::Testing::UpdateSigningKey otherKey;
    struct Case {
        const char* what;
        std::string content;
        std::string signature;
        bool verifies;
    };
    const std::vector<Case> cases{
        {"the raw signature", content, good, true},
        {"one signature byte flipped", content, flipped, false},
        {"the signature as hexadecimal text", content, Morvane::Testing::HexText(good), false},
        {"one content byte more", content + "x", good, false},
        {"empty content", "", Key().Sign("x"), false},
        {"empty signature", content, "", false},
        {"another key's signature", content, otherKey.Sign(content), false},
    };
    RSASignature signature(Key().PublicKeyPem(), "SHA256");
    EXPECT_EQ(good.size(), 256u);
    for (const Case& check : cases) {
        EXPECT_EQ(signature.Verify(check.content, check.signature), check.verifies) << check.what;
    }
}

TEST_F(RSASignatureTest, AKeyTextThatHoldsNoPublicKeyFailsConstruction)
{
    for (const std::string& text : {std::string(), std::string("not a key"), Key().PublicKeyPem().substr(0, 100)}) {
        try {
            RSASignature signature(text, "SHA256");
            ADD_FAILURE() << "constructed from '" << text << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to initialize RSASignature");
        }
    }
}

TEST_F(RSASignatureTest, AnUnknownDigestLogsAndFails)
{
    ScopedLogCapture log;
    RSASignature signature(Key().PublicKeyPem(), "NO-SUCH-DIGEST");
    EXPECT_FALSE(signature.Verify("a", Key().Sign("a")));
    EXPECT_TRUE(log.ContainsSubstring("EVP_get_digestbyname failed (error "));
}

// ---------------------------------------------------------------------------------------------
// SignedUpdatesRetriever over a recording inner retriever

class SignedRetrieverTest : public testing::Test {
protected:
    SignedRetrieverTest()
    {
        auto innerRetriever = std::make_unique<Testing::RecordingUpdatesRetriever>();
        auto signatureChecker = std::make_unique<Testing::RecordingSignature>();
        inner = innerRetriever.get();
        signature = signatureChecker.get();
        retriever = std::make_unique<SignedUpdatesRetriever>(std::move(innerRetriever), std::move(signatureChecker),
                                                             "signed");
    }

    ScopedLogCapture log;
    Testing::RecordingUpdatesRetriever* inner = nullptr;
    Testing::RecordingSignature* signature = nullptr;
    std::unique_ptr<SignedUpdatesRetriever> retriever;
    CompletionLog completions;
};

TEST_F(SignedRetrieverTest, FetchesTheSignatureBesideTheContentAndReportsBothTogether)
{
    ASSERT_TRUE(retriever->AddUrl("https://u/index", completions.For("index")));
    EXPECT_EQ(inner->AddedUrls(), (std::vector<std::string>{"https://u/index", "https://u/index.signed"}));
    EXPECT_TRUE(retriever->Start());

    inner->Complete("https://u/index.signed", Testing::RecordingSignature::SignatureOf("body"), true);
    EXPECT_TRUE(completions.Now().empty());
    inner->Complete("https://u/index", "body", true);

    const auto done = completions.Now();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].content, "body");
    EXPECT_TRUE(done[0].retrieved);
    EXPECT_TRUE(done[0].last);
    EXPECT_TRUE(log.Contains("Verification of signed retrieval ID = 0: success"));
}

TEST_F(SignedRetrieverTest, AContentHalfThatFailedItsTransferNeverVerifies)
{
    signature->AnswerAlways(true);
    retriever->AddUrl("https://u/a", completions.For("a"));
    inner->Complete("https://u/a", "whole body, then a reset", false);
    inner->Complete("https://u/a.signed", "intact signature", true);

    const auto done = completions.Now();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].retrieved);
    EXPECT_EQ(done[0].content, "whole body, then a reset");
    EXPECT_TRUE(log.Contains("Failed to retrieve content of signed retrieval ID = 0"));
    EXPECT_TRUE(log.Contains("Verification of signed retrieval ID = 0: failure"));
}

TEST_F(SignedRetrieverTest, TheLastFlagOfEitherHalfIsCarried)
{
    retriever->AddUrl("https://u/a", completions.For("a"));
    retriever->AddUrl("https://u/b", completions.For("b"));
    inner->Complete("https://u/a", "a", true, false);
    inner->Complete("https://u/b.signed", Testing::RecordingSignature::SignatureOf("b"), true, false);
    inner->Complete("https://u/b", "b", true, false);
    inner->Complete("https://u/a.signed", Testing::RecordingSignature::SignatureOf("a"), true, true);

    const auto done = completions.Now();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].url, "b");
    EXPECT_FALSE(done[0].last);
    EXPECT_EQ(done[1].url, "a");
    EXPECT_TRUE(done[1].last);
}

TEST_F(SignedRetrieverTest, ARefusedSignatureUrlFailsTheAddAndForgetsTheRetrieval)
{
    inner->FailAddUrlNumber(2);
    EXPECT_FALSE(retriever->AddUrl("https://u/a", completions.For("a")));
    inner->Complete("https://u/a", "a", true);
    EXPECT_TRUE(log.Contains("Can't find signed retrieval ID = 0"));
    EXPECT_TRUE(completions.Now().empty());
    // The next retrieval takes the next number.
    inner->FailAddUrlNumber(0);
    EXPECT_TRUE(retriever->AddUrl("https://u/b", completions.For("b")));
    EXPECT_EQ(inner->PendingUrls(), (std::vector<std::string>{"https://u/b", "https://u/b.signed"}));
}

TEST_F(SignedRetrieverTest, CancelCompletesEveryRetrievalWithFailureTheLastOneLast)
{
    signature->AnswerAlways(true);
    retriever->AddUrl("https://u/a", completions.For("a"));
    retriever->AddUrl("https://u/b", completions.For("b"));
    inner->Complete("https://u/a", "a", true, false);
    retriever->Cancel();

    const auto done = completions.Now();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].url, "a");
    EXPECT_EQ(done[1].url, "b");
    for (const auto& completed : done) {
        EXPECT_FALSE(completed.retrieved) << completed.url;
    }
    EXPECT_FALSE(done[0].last);
    EXPECT_TRUE(done[1].last);
    EXPECT_EQ(inner->Cancels(), 1);
    EXPECT_TRUE(inner->PendingUrls().empty());
    // Nothing is left to complete later.
    retriever->Cancel();
    EXPECT_EQ(completions.Now().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// CURLUpdatesRetriever against the HTTPS test server

class CurlRetrieverTest : public testing::Test {
protected:
    CurlRetrieverTest() : ca(root.Path()), server(ca.Localhost())
    {
        server.CloseAfterEachAnswer(true);
    }
    ~CurlRetrieverTest() override
    {
        updates.Call([&] { retriever.reset(); });
    }

    void Make(TransferLimits limits = FastLimits())
    {
        updates.Call([&] {
            retriever = std::make_unique<CURLUpdatesRetriever>(updates.TimerFactory(), ca.CaFile(), limits);
        });
    }
    static TransferLimits FastLimits()
    {
        TransferLimits limits;
        limits.connectTimeout = 2s;
        limits.stallTimeout = 1s;
        limits.maxBodyBytes = 64 * 1024;
        limits.pollInterval = 20ms;
        return limits;
    }
    std::string Url(const std::string& target) const
    {
        return "https://127.0.0.1:" + std::to_string(server.Port()) + target;
    }
    bool AddAndStart(const std::vector<std::string>& urls)
    {
        bool started = false;
        updates.Call([&] {
            for (const auto& url : urls) {
                retriever->AddUrl(url, completions.For(url));
            }
            started = retriever->Start();
        });
        return started;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TestCertificateAuthority ca;
    Morvane::Testing::TestServer server;
    Morvane::Testing::UpdatesThread updates;
    std::unique_ptr<CURLUpdatesRetriever> retriever;
    CompletionLog completions;
    ScopedLogCapture log;
};

TEST_F(CurlRetrieverTest, StartWithNothingAddedWarnsAndFails)
{
    Make();
    bool started = true;
    updates.Call([&] { started = retriever->Start(); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.Contains("Can't start retrieving content since no URLs have been added"));
}

TEST_F(CurlRetrieverTest, TransfersEndInTheOrderReportedAndOnlyTheLastCarriesTheFlag)
{
    server.ServeFiles({{"/a", "alpha"}, {"/b", "beta"}});
    Make();
    ASSERT_TRUE(AddAndStart({Url("/a"), Url("/b")}));
    const auto done = completions.WaitFor(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_FALSE(done[0].last);
    EXPECT_TRUE(done[1].last);
    for (const auto& completed : done) {
        EXPECT_TRUE(completed.retrieved) << completed.url;
        EXPECT_EQ(completed.content, completed.url == Url("/a") ? "alpha" : "beta");
    }
}

TEST_F(CurlRetrieverTest, AddUrlWhileUnderwayIsRefusedAndItsCompletionNeverCalled)
{
    server.AnswerPath("/slow", ScriptedAnswer::Respond(200, "slow").After(300ms));
    Make();
    ASSERT_TRUE(AddAndStart({Url("/slow")}));
    bool added = true;
    bool started = true;
    updates.Call([&] {
        added = retriever->AddUrl(Url("/other"), completions.For("refused"));
        started = retriever->Start();
    });
    EXPECT_FALSE(added);
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.ContainsSubstring("' since a retrieval operation is underway"));
    EXPECT_TRUE(log.Contains(
        "Can't start retrieving content from 1 URLs since there's already a retrieval operation underway"));
    const auto done = completions.WaitFor(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].content, "slow");
    EXPECT_EQ(completions.Now().size(), 1u);
}

TEST_F(CurlRetrieverTest, TheLastCompletionCanStartTheNextOperation)
{
    server.ServeFiles({{"/index", "index"}, {"/update", "update"}});
    Make();
    bool nextStarted = false;
    updates.Call([&] {
        retriever->AddUrl(Url("/index"), [&](std::string content, bool retrieved, bool last) {
            completions.For("index")(std::move(content), retrieved, last);
            nextStarted = retriever->AddUrl(Url("/update"), completions.For("update")) && retriever->Start();
        });
        retriever->Start();
    });
    const auto done = completions.WaitFor(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(nextStarted);
    EXPECT_EQ(done[1].url, "update");
    EXPECT_EQ(done[1].content, "update");
    EXPECT_TRUE(done[1].retrieved);
    EXPECT_TRUE(done[1].last);
}

TEST_F(CurlRetrieverTest, CancelOfThreeCompletesAllWithFailureAndTheLastFlagOnTheThird)
{
    server.StallAfterAccept(true);
    TransferLimits limits = FastLimits();
    limits.connectTimeout = 60s;
    Make(limits);
    ASSERT_TRUE(AddAndStart({Url("/1"), Url("/2"), Url("/3")}));
    updates.Call([&] { retriever->Cancel(); });
    const auto done = completions.Now();
    ASSERT_EQ(done.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(done[index].url, Url("/" + std::to_string(index + 1)));
        EXPECT_FALSE(done[index].retrieved);
        EXPECT_EQ(done[index].last, index == 2);
    }
    EXPECT_TRUE(log.Contains("Cancelling 3 retrievals"));
}

TEST_F(CurlRetrieverTest, CancelDropsUrlsOfAnOperationThatNeverStarted)
{
    Make();
    updates.Call([&] {
        retriever->AddUrl(Url("/queued"), completions.For("queued"));
        retriever->Cancel();
    });
    server.ServeFiles({{"/next", "next"}});
    ASSERT_TRUE(AddAndStart({Url("/next")}));
    const auto done = completions.WaitFor(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].url, Url("/next"));
    EXPECT_TRUE(done[0].last);
}

TEST_F(CurlRetrieverTest, EveryFailingTransferEndsWithFailureWithinItsLimits)
{
    Morvane::Testing::TestServer untrusted(ca.SelfSigned());
    Morvane::Testing::TestServer stalling(ca.Localhost());
    stalling.StallAfterAccept(true);
    std::uint16_t closedPort = 0;
    {
        Morvane::Testing::TestServer gone;
        closedPort = gone.Port();
    }
    server.AnswerPath("/silent", ScriptedAnswer::Silence());
    server.AnswerPath("/cut", ScriptedAnswer::CutShort(200, std::string(1000, 'c'), 100));
    server.AnswerPath("/streamed", ScriptedAnswer::Streamed(200, 1024 * 1024));
    server.AnswerPath("/large", ScriptedAnswer::Respond(200, std::string(65 * 1024, 'l')));
    struct Case {
        const char* what;
        std::string url;
    };
    const std::vector<Case> cases{
        {"a server that never answers the request", Url("/silent")},
        {"a body cut short", Url("/cut")},
        {"a chunked body past the size limit", Url("/streamed")},
        {"a declared body past the size limit", Url("/large")},
        {"a file URL", "file:///etc/hostname"},
        {"a certificate from a CA outside the bundle", "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/a"},
        {"a server that accepts and never handshakes", "https://127.0.0.1:" + std::to_string(stalling.Port()) + "/a"},
        {"a closed port", "https://127.0.0.1:" + std::to_string(closedPort) + "/a"},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.what);
        CompletionLog one;
        Make();
        updates.Call([&] {
            retriever->AddUrl(failing.url, one.For(failing.url));
            retriever->Start();
        });
        const auto done = one.WaitFor(1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_FALSE(done[0].retrieved);
        EXPECT_TRUE(done[0].last);
        EXPECT_LE(done[0].content.size(), FastLimits().maxBodyBytes);
        updates.Call([&] { retriever.reset(); });
    }
}

TEST_F(CurlRetrieverTest, AnHttpErrorStatusDeliversItsBodyAsContent)
{
    server.ServeFiles({});
    Make();
    ASSERT_TRUE(AddAndStart({Url("/missing")}));
    const auto done = completions.WaitFor(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].retrieved);
    EXPECT_EQ(done[0].content, "not found");
}

}  // namespace
