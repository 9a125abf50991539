/*
 * Sends requests over TLS from the client to a local test server and checks which certificates are
 * accepted, what the server gets to see and what is logged. The fixture installs its own
 * certificate authority in the machine's root store before each of its tests, so a server
 * certificate from that authority is trusted unless the test removes the store. The last test
 * reads root certificates directly, without client or server.
 */
#include "http/Client.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "http/tests/ClientFixture.h"

#include "common/logging/Logger.h"
#include "common/testing/TempDir.h"
#include "platform/certificates/TrustedRoots.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Morvane::Dravik::Http::Tests {
namespace {

using Morvane::Testing::CertificateFiles;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TempDir;
using Morvane::Testing::TestCertificateAuthority;
using Morvane::Testing::TestServer;

// The order of the members matters: ca_ is built from the path of folder_, so folder_ must come
// first, and client_ is destroyed before both.
class TlsClientTest : public ClientFixture {
protected:
    TlsClientTest() : ca_(folder_.Path()) { ca_.InstallInMachineRoot(); }

    // Exchange supplies the callback that is passed to the client, and returns the outcome as a
    // response or an error.
    Outcome SendSecure(TestServer& server, const std::string& host, bool verifyPeer = true)
    {
        return Exchange([&](ResponseCallback callback) {
            client_.SendSecure(host, server.Port(), Request{Method::Post, {}, "/secure", "{}", 10'000}, callback,
                               verifyPeer);
        });
    }

    TempDir folder_;
    TestCertificateAuthority ca_;
    Client client_{executor()};
};

TEST_F(TlsClientTest, ACertificateNamingTheHostSucceedsAndTheServerSeesTheName)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, "secret")});
    const Outcome byName = SendSecure(server, "localhost");
    ASSERT_TRUE(byName.response) << byName.error.message();
    EXPECT_EQ(byName.response->body, "secret");
    const Outcome byAddress = SendSecure(server, "127.0.0.1");
    ASSERT_TRUE(byAddress.response) << byAddress.error.message();

    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests()[0].serverName, "localhost");
    EXPECT_EQ(server.Requests()[0].body, "{}");
    EXPECT_EQ(server.Requests()[1].serverName, "");
    // A negative position means that no message holds the text.
    EXPECT_LT(PositionOf(capture_, "[http] Failed"), 0);
}

// Turning verifyPeer off must not let a bad certificate through: both certificates are tried with
// both values, and no request may reach the server.
TEST_F(TlsClientTest, UntrustedOrMisnamedCertificatesFailTheHandshakeWhateverTheFlag)
{
    const struct {
        const char* label;
        const CertificateFiles& certificate;
    } cases[] = {
        {"another name", ca_.OtherName()},
        {"self-signed", ca_.SelfSigned()},
    };
    for (const auto& item : cases) {
        for (const bool verifyPeer : {true, false}) {
            // Each of the four runs must log its own handshake failure, so lines from the run
            // before are dropped.
            capture_.Clear();
            TestServer server(item.certificate);
            const Outcome outcome = SendSecure(server, "localhost", verifyPeer);
            EXPECT_FALSE(outcome.response) << item.label << verifyPeer;
            EXPECT_TRUE(outcome.error) << item.label << verifyPeer;
            EXPECT_GE(PositionOf(capture_, "[http] Failed to handshake ("), 0) << item.label << verifyPeer;
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

TEST_F(TlsClientTest, WithoutTheCaInTheRootStoreTheHandshakeFails)
{
    // Undoes what the fixture's constructor installed. The certificate still names the host, so
    // the missing authority is the only reason to fail. client_ exists already, so the store has
    // to count as it is when the connection is made.
    std::filesystem::remove_all(Platform::RootStoreFolder());
    TestServer server(ca_.Localhost());
    const Outcome outcome = SendSecure(server, "localhost");
    EXPECT_FALSE(outcome.response);
    EXPECT_GE(PositionOf(capture_, "[http] Failed to handshake ("), 0);
}

// The response is complete before the server drops the connection, so the missing close_notify
// must not turn it into an error. It leaves one line at Info level and no failure line.
TEST_F(TlsClientTest, AServerThatDropsWithoutCloseNotifyGivesTheShortReadInfoLine)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::RespondAndDrop(200, "answer")});
    const Outcome outcome = SendSecure(server, "localhost");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->body, "answer");
    // The shutdown step ends after the callback; wait for its line.
    for (int i = 0; i < 6000 && PositionOf(capture_, "[http] Shut down with short read (") < 0; ++i) {
        // 6000 turns of 10 ms bound the wait at 60 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The position is also the index into Messages, so it must be checked before it is used there.
    const int line = PositionOf(capture_, "[http] Shut down with short read (");
    ASSERT_GE(line, 0);
    EXPECT_NE(capture_.Messages()[line].find("), can be ignored mostly"), std::string::npos);
    EXPECT_EQ(capture_.SeverityOf(capture_.Messages()[line]), Morvane::Dravik::Logging::Severity::Info);
    EXPECT_LT(PositionOf(capture_, "[http] Failed"), 0);
}

TEST(TrustedRoots, TheBundleComesFirstThenTheRootFolderInNameOrder)
{
    TempDir folder;
    TestCertificateAuthority first(folder.Path());
    const auto rootFolder = folder.Path() / "ROOT";
    std::filesystem::create_directories(rootFolder);
    // b.pem is written before a.pem, so the order of creation differs from the order of names.
    std::filesystem::copy_file(first.Localhost().certificate, rootFolder / "b.pem");
    std::filesystem::copy_file(first.CaFile(), rootFolder / "a.pem");
    std::ofstream(rootFolder / "c.pem") << "not a certificate\n";

    // A missing bundle or folder is no error and adds nothing.
    const auto none = Platform::TrustedRootCertificates(folder.Path() / "missing.crt", folder.Path() / "missing");
    EXPECT_TRUE(none.empty());

    const auto onlyFolder = Platform::TrustedRootCertificates(folder.Path() / "missing.crt", rootFolder);
    const auto withBundle = Platform::TrustedRootCertificates(first.OtherName().certificate, rootFolder);
    // The folder gives two, since c.pem holds no certificate and is skipped. The bundle adds one
    // in front, which moves the folder's certificates to places 1 and 2.
    ASSERT_EQ(onlyFolder.size(), 2u);
    ASSERT_EQ(withBundle.size(), 3u);
    EXPECT_EQ(withBundle[1], onlyFolder[0]);
    EXPECT_EQ(withBundle[2], onlyFolder[1]);
    EXPECT_NE(withBundle[0], onlyFolder[0]);
    EXPECT_EQ(onlyFolder[0][0], 0x30) << "DER begins with a SEQUENCE";
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests
