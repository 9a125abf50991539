// The program tervalis_agent_core_sim as scripts/run serves it: the token it prints passes the
// service's verification with the default settings, a token of another key or of an earlier serve
// does not, only a client holding the shared key pair gets credentials and tokens, and a local user
// holding connections to its REST side open keeps neither waiting.

#include "agent_client/Authenticator.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "agent_client/testing/StandInTokens.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "http/testing/RawConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Tervalis::AgentCoreSimTests {
namespace {

using Morvane::Dravik::Kesh::Auth::AuthenticatorInterface;
using Morvane::Dravik::Kesh::Auth::CreateAuthenticator;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::RawConnection;
using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedMachineRoot;
namespace fs = std::filesystem;

const std::string Program = TERVALIS_AGENT_CORE_SIM_PROGRAM;

// The program serving in the current machine root, until the object goes.
class ServedAgentCore {
public:
    ServedAgentCore() : serve_({Program, "serve"})
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto status = RunCommand({Program, "status"});
            if (status.exitCode == 0) {
                location_ = status.output;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("tervalis_agent_core_sim does not serve");
    }

    // "serving at http://127.0.0.1:PORT\n"
    const std::string& Status() const { return location_; }
    std::string Location() const
    {
        const std::string prefix = "serving at ";
        return location_.substr(prefix.size(), location_.size() - prefix.size() - 1);
    }
    std::uint16_t Port() const
    {
        return static_cast<std::uint16_t>(std::stoi(location_.substr(location_.rfind(':') + 1)));
    }
    std::optional<int> Stop() { return serve_.Stop(); }

private:
    ChildProcess serve_;
    std::string location_;
};

std::string Token()
{
    const auto printed = RunCommand({Program, "token"});
    EXPECT_EQ(printed.exitCode, 0);
    return printed.output.empty() ? "" : printed.output.substr(0, printed.output.size() - 1);
}

// What the verification threw; "" when it accepted the token.
std::string Refusal(AuthenticatorInterface& authenticator, const std::string& token)
{
    try {
        authenticator.VerifyToken(token);
        return "";
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// The status code of a POST to the stand-in's REST side.
std::string Post(const std::string& url, const std::string& body, const std::string& header = "")
{
    std::vector<std::string> command = {"curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "-d", body};
    if (!header.empty()) {
        command.insert(command.end(), {"-H", header});
    }
    command.push_back(url);
    return RunCommand(command).output;
}

TEST(AgentCoreSimProgram, PrintsTokensTheServiceAcceptsAndRefusesTokensOfOtherKeys)
{
    ScopedMachineRoot root;
    Morvane::Testing::ScopedZubSettings settings;
    auto core = std::make_unique<ServedAgentCore>();
    EXPECT_EQ(core->Status().rfind("serving at http://127.0.0.1:", 0), 0u) << core->Status();
    struct stat key {};
    ASSERT_EQ(::lstat((AgentCoreStandIn::SharedFolder() / "shared.prv").c_str(), &key), 0);
    EXPECT_TRUE(S_ISREG(key.st_mode));
    EXPECT_EQ(key.st_mode & 07777, 0600u);

    const std::string token = Token();
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    const std::string second = Token();
    EXPECT_NE(second, token);
    // As the service verifies a management request's token, with no accepted resources set.
    const auto authenticator = CreateAuthenticator("tervalis", 0);
    ASSERT_TRUE(authenticator);
    EXPECT_EQ(Refusal(*authenticator, token), "");
    EXPECT_EQ(Refusal(*authenticator, second), "");

    // A token of a key the stand-in never held, with the name and claims of its own keys.
    Morvane::Testing::TokenClaims claims;
    claims.scopeJson = R"([{"tid":"tenant-1","rn":"tervalis","rp":"/","role":"admin"}])";
    claims.expires = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    EXPECT_EQ(Refusal(*authenticator, Morvane::Testing::MintToken(claims)), "Invalid signature");

    // Ended, the pipe goes with it; its tokens are refused by the next serve, which makes new keys.
    EXPECT_TRUE(Morvane::Testing::ExitedWith(core->Stop()));
    EXPECT_FALSE(fs::exists(root.Path() / "run/pipe/quenta.sock"));
    EXPECT_EQ(RunCommand({Program, "token"}).exitCode, 1);
    core = std::make_unique<ServedAgentCore>();
    EXPECT_EQ(Refusal(*authenticator, token), "Invalid signature");
    EXPECT_EQ(Refusal(*authenticator, Token()), "");
    EXPECT_TRUE(Morvane::Testing::ExitedWith(core->Stop()));
}

TEST(AgentCoreSimProgram, IssuesAndVerifiesTokensWhileOtherConnectionsToItsRestSideStaySilent)
{
    ScopedMachineRoot root;
    Morvane::Testing::ScopedZubSettings settings;
    ServedAgentCore core;
    const std::string token = Token();
    // Held open by a local user who sends nothing, or never finishes a request.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(core.Port()));
    }
    ASSERT_TRUE(held.back()->Send("POST /idp/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n"));

    // As the service verifies: its connection to the agent core and each verification's key set
    // go over the REST side.
    const auto authenticator = CreateAuthenticator("tervalis", 0);
    ASSERT_TRUE(authenticator);
    EXPECT_EQ(Refusal(*authenticator, token), "");
    EXPECT_EQ(Refusal(*authenticator, Token()), "");
    EXPECT_TRUE(Morvane::Testing::ExitedWith(core.Stop()));
}

TEST(AgentCoreSimProgram, GivesCredentialsAndTokensOnlyToHoldersOfTheSharedKey)
{
    ScopedMachineRoot root;
    ServedAgentCore core;
    const std::string location = core.Location();
    // The ways of the tests' own stand-in: any bearer or basic line, its fixed client secret, any
    // JWT bearer assertion.
    EXPECT_EQ(Post(location + "/idp/clients", "", "Authorization: Bearer x"), "401");
    EXPECT_EQ(Post(location + "/idp/clients", "", "Authorization: Basic eDp5"), "401");
    EXPECT_EQ(Post(location + "/idp/clients", ""), "401");
    EXPECT_EQ(Post(location + "/idp/clients", "", "Authorization: Bearer pki.eDp5.eDp5"), "401");
    EXPECT_EQ(Post(location + "/idp/token", std::string("grant_type=client_credentials&client_id=") +
                                                AgentCoreStandIn::ClientId + "&client_secret=" +
                                                AgentCoreStandIn::ClientSecret),
              "401");
    EXPECT_EQ(Post(location + "/idp/token", "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=x"), "400");

    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: another user asks for a token";
    }
    // Another user reaches the machine root, but neither the pipe nor the shared key.
    fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto asNobody = Morvane::Testing::RunCommandCapturingErrors(ChildProcess::AsUser(65534, 65534, {Program, "token"}));
    EXPECT_EQ(asNobody.exitCode, 1) << asNobody.errors;
    EXPECT_EQ(asNobody.output, "");
    EXPECT_NE(asNobody.errors.find("tervalis_agent_core_sim token: "), std::string::npos) << asNobody.errors;
    EXPECT_NE(Token(), "");
}

}  // namespace
}  // namespace Morvane::Tervalis::AgentCoreSimTests
