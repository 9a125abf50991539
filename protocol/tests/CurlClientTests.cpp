/*
 * Drives a CurlClient against a local TLS server and checks what its callback is handed for normal
 * answers, a failed certificate check, refused URL schemes, a redirect and a stopping executor.
 * The fixture puts a certificate authority in a temporary folder, starts a server with its
 * localhost certificate and runs the executor on a second thread. Post turns the asynchronous
 * callback into a return value, so a test can send, wait and then compare the answer with the
 * requests the server recorded and the log lines captured. Where the server's answer matters, it
 * is scripted before the request goes out.
 */
#include "protocol/CurlClient.h"

#include "common/async/Executor.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "http/CurlTransferOptions.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Dravik::Http::Method;
using Dravik::Http::Request;
using Dravik::Http::Response;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TempDir;
using Morvane::Testing::TestCertificateAuthority;
using Morvane::Testing::TestServer;

struct Answer {
    boost::optional<Response> response;
    boost::system::error_code error;
};

// The order of the members is part of the design. The authority writes into folder_, the server
// takes its certificate from ca_, and runner_ comes last because its thread uses executor_ as soon
// as it starts.
class CurlClientTest : public testing::Test {
protected:
    CurlClientTest() : ca_(folder_.Path()), server_(ca_.Localhost()), runner_([this] { executor_.Run(); })
    {
        curl_global_init(CURL_GLOBAL_ALL);
    }
    ~CurlClientTest() override
    {
        // Stop has to come before join, since the thread ends only when Run returns. One test has
        // already stopped the executor itself, so a second Stop must be harmless.
        executor_.Stop();
        runner_.join();
        // Comes after the join, when the executor's thread can no longer be inside curl.
        curl_global_cleanup();
    }

    std::string Url(const std::string& path = "/query") const
    {
        return "https://localhost:" + std::to_string(server_.Port()) + path;
    }

    // Blocks until the callback has run. The callback must therefore come exactly once: with none
    // this waits forever, and a second set_value would throw.
    Answer Post(CurlClient& client, const std::string& url, const std::string& body = "{\"q\":1}")
    {
        std::promise<Answer> result;
        // The port argument is 443 although the server listens on the port written in the URL. The
        // requests still arrive there, so the URL's port decides.
        client.SendSecure(url, 443, Request{Method::Post, {}, {}, body, 10'000},
                          [&](const boost::optional<Response>& response, const boost::system::error_code& error) {
                              result.set_value({response, error});
                          },
                          false);
        return result.get_future().get();
    }

    ScopedLogCapture capture_;
    TempDir folder_;
    TestCertificateAuthority ca_;
    TestServer server_;
    Async::Executor executor_{"cloud"};
    std::thread runner_;
};

TEST_F(CurlClientTest, PostsJsonAndHandsOverTheRealStatusAndBody)
{
    CurlClient client(executor_, ca_.CaFile());
    server_.Script({ScriptedAnswer::Respond(200, "{\"verdict\":1}"), ScriptedAnswer::Respond(500, "error page")});

    const Answer ok = Post(client, Url());
    ASSERT_TRUE(ok.response);
    EXPECT_EQ(ok.response->status, 200);
    EXPECT_EQ(ok.response->body, "{\"verdict\":1}");
    EXPECT_TRUE(ok.response->headers.empty());
    // The error code is not_supported even after a successful transfer, so success has to be read
    // from the response and its status, not from the error.
    EXPECT_EQ(ok.error, boost::system::errc::not_supported);

    const Answer failed = Post(client, Url(), "");
    ASSERT_TRUE(failed.response);
    // An HTTP error from the server is still a completed transfer: its own status and body are
    // passed on unchanged.
    EXPECT_EQ(failed.response->status, 500);
    EXPECT_EQ(failed.response->body, "error page");

    ASSERT_TRUE(server_.WaitForRequests(2));
    const auto requests = server_.Requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/query");
    EXPECT_EQ(requests[0].body, "{\"q\":1}");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].serverName, "localhost");
    // The second request had an empty body and must still announce a length of zero.
    EXPECT_EQ(requests[1].Header("Content-Length"), "0");
}

TEST_F(CurlClientTest, ARequestTheStoppingExecutorRefusesIsAnsweredWithoutAResponse)
{
    CurlClient client(executor_, ca_.CaFile());
    // Stopped before sending, so the work is refused. The callback must still be called, or Post
    // would never return.
    executor_.Stop();
    const Answer answer = Post(client, Url());
    EXPECT_FALSE(answer.response);
    EXPECT_EQ(answer.error, boost::system::errc::operation_canceled);
    EXPECT_TRUE(capture_.Contains("Could't send http request. Error: the client is stopping"));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CurlClientTest, ABundleWithoutTheServersCaGives400AndTheErrorLine)
{
    TempDir otherFolder;
    // A second, unrelated authority: the client trusts only this one, while the server's
    // certificate comes from ca_.
    const TestCertificateAuthority other(otherFolder.Path());
    CurlClient client(executor_, other.CaFile());
    const Answer answer = Post(client, Url());
    ASSERT_TRUE(answer.response);
    // A transfer that fails this way yields a response with status 400, unlike the refused request
    // above, which yields no response at all.
    EXPECT_EQ(answer.response->status, 400);
    EXPECT_TRUE(capture_.ContainsSubstring("Could't send http request. Error: "));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CurlClientTest, OnlyHttpAndHttpsAreFetchedAndNoRedirectIsFollowed)
{
    CurlClient client(executor_, ca_.CaFile());
    // The ftp address names the port of the running test server, so a client that accepted the
    // scheme would find something to connect to.
    for (const std::string& url : {std::string("file:///etc/hostname"),
                                  "ftp://127.0.0.1:" + std::to_string(server_.Port()) + "/"}) {
        const Answer answer = Post(client, url);
        ASSERT_TRUE(answer.response) << url;
        EXPECT_EQ(answer.response->status, 400) << url;
        EXPECT_TRUE(answer.response->body.empty()) << url;
    }
    server_.Script({ScriptedAnswer::Respond(302, "moved", {{"Location", "https://other.invalid/query"}})});
    const Answer redirected = Post(client, Url());
    ASSERT_TRUE(redirected.response);
    // The redirect is reported with status 0 instead of 302, yet its body is kept.
    EXPECT_EQ(redirected.response->status, 0);
    EXPECT_EQ(redirected.response->body, "moved");
    // Counts the redirected POST alone, which shows that the ftp attempt left no request behind.
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CurlClientTest, TransfersCompleteInTheOrderPosted)
{
    CurlClient client(executor_, ca_.CaFile());
    server_.Script({ScriptedAnswer::Respond(200, "first"), ScriptedAnswer::Respond(200, "second")});
    std::mutex lock;
    std::vector<std::string> order;
    std::promise<void> done;
    for (const char* path : {"/1", "/2"}) {
        // The callback copies path because the loop variable is gone by the time it runs. The
        // other captures are references to locals that the wait below keeps alive until both
        // answers are in.
        client.SendSecure(Url(path), 0, Request{Method::Post, {}, {}, "{}", 10'000},
                          [&, path](const boost::optional<Response>& response, const boost::system::error_code&) {
                              std::lock_guard guard(lock);
                              order.push_back(std::string(path) + " " + (response ? response->body : "-"));
                              if (order.size() == 2) {
                                  done.set_value();
                              }
                          },
                          true);
    }
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"/1 first", "/2 second"}));
}

TEST_F(CurlClientTest, AnEmptyCallbackOrARelativeBundleIsRefused)
{
    CurlClient client(executor_, ca_.CaFile());
    // The log is checked right after the call with no wait, so the refusal has to be logged before
    // SendSecure returns.
    client.SendSecure(Url(), 443, Request{}, nullptr, true);
    EXPECT_TRUE(capture_.Contains("Could't send http request. Error: Invalid response handler"));

    // A bundle path that is not absolute is turned down before anything reaches the server, and
    // the caller sees the same 400 as for a failed transfer.
    CurlClient relative(executor_, "certificate.pem");
    const Answer answer = Post(relative, Url());
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->status, 400);
    EXPECT_TRUE(server_.Requests().empty());

    CURL* handle = curl_easy_init();
    EXPECT_EQ(Dravik::Http::ApplyCurlTransferOptions(handle, "certificate.pem", std::chrono::seconds(1),
                                                     std::chrono::seconds(1)),
              CURLE_BAD_FUNCTION_ARGUMENT);
    // With an absolute bundle path, a last argument of zero milliseconds is accepted.
    EXPECT_EQ(Dravik::Http::ApplyCurlTransferOptions(handle, ca_.CaFile(), std::chrono::seconds(1),
                                                     std::chrono::milliseconds(0)),
              CURLE_OK);
    curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http
