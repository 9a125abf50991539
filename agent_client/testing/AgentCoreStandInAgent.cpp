// The identity and agent endpoints of the agent-core stand-in.

#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/StandInAnswers.h"
#include "agent_client/testing/StandInTokens.h"

#include "platform/fs/PathMapping.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace Morvane::Testing {

struct AgentCoreStandIn::Identity {
    mutable std::mutex mutex;
    std::vector<std::string> tokens;

    std::string Issue()
    {
        TokenClaims claims;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        claims.expires = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600;
        const std::lock_guard lock(mutex);
        claims.id = "token-" + std::to_string(tokens.size() + 1);
        tokens.push_back(MintToken(claims));
        return tokens.back();
    }
};

namespace {

using Detail::FormFields;
using Detail::Json;

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}


}  // namespace

std::filesystem::path AgentCoreStandIn::SharedFolder()
{
    return *Morvane::Platform::Fs::ToNativePath(L"C:\\ProgramData\\Quenta\\tmp");
}

void AgentCoreStandIn::ServeAgent()
{
    identity_ = std::make_shared<Identity>();
    const std::filesystem::path folder = SharedFolder();
    std::filesystem::create_directories(folder);
    const ZubRsaKeyPair& shared = StandInSharedKeyPair();
    std::ofstream(folder / "shared.prv", std::ios::binary) << shared.privatePem;
    ::chmod((folder / "shared.prv").c_str(), 0600);
    std::ofstream(folder / "shared.pub", std::ios::binary) << shared.publicPem;

    rest_.AnswerPath("/api/agent/v1/env", Json(200, {{"tempDirectory", TempDirectory}}));
    rest_.RespondPath("/idp/clients", [folder](const RecordedRequest& request) {
        const std::string authorization = request.Header("Authorization").value_or("");
        const nlohmann::json credentials{{"client_id", ClientId}, {"client_secret", ClientSecret}};
        if (authorization.rfind("Bearer pki.", 0) == 0) {
            if (VerifyPkiAssertion(authorization, ReadFile(folder / "shared.pub"))) {
                return Json(200, credentials);
            }
            return Json(401, {{"domain", "Auth"}, {"code", "INVALID_ASSERTION"}});
        }
        if (authorization.rfind("Bearer ", 0) == 0 || authorization.rfind("Basic ", 0) == 0) {
            return Json(200, credentials);
        }
        // NTLM ends here: no challenge is offered, as no account could answer it on this system.
        return ScriptedAnswer::Respond(401, R"({"domain":"Auth","code":"UNAUTHORIZED"})");
    });
    rest_.RespondPath("/idp/token", [identity = identity_](const RecordedRequest& request) {
        const auto fields = FormFields(request.body);
        const auto field = [&fields](const char* name) {
            const auto found = fields.find(name);
            return found == fields.end() ? std::string() : found->second;
        };
        if (field("grant_type") == "client_credentials") {
            if (field("client_id") == ClientId && field("client_secret") == ClientSecret) {
                return Json(200, {{"access_token", identity->Issue()}, {"token_type", "Bearer"}});
            }
            return Json(401, {{"domain", "Auth"}, {"code", "INVALID_CLIENT"}});
        }
        if (field("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer" && !field("assertion").empty()) {
            return Json(200, {{"access_token", identity->Issue()}, {"token_type", "Bearer"}});
        }
        return Json(400, {{"domain", "Auth"}, {"code", "INVALID_GRANT"}});
    });
    rest_.AnswerPath("/idp/keys", ScriptedAnswer::Respond(200, StandInKeySet()));
    rest_.AnswerPath("/api/agent/v1/status", ScriptedAnswer::Respond(200, "{}"));
    rest_.AnswerPath("/api/agent/v1/id", Json(200, {{"id", AgentId}}));
    rest_.AnswerPath("/api/agent/v1/registration", ScriptedAnswer::Respond(200, Registration));
    rest_.AnswerPath("/api/agent/v1/registration/zmq", ScriptedAnswer::Respond(200, Zmq));
}

std::vector<std::string> AgentCoreStandIn::IssuedTokens() const
{
    if (!identity_) {
        return {};
    }
    const std::lock_guard lock(identity_->mutex);
    return identity_->tokens;
}

std::vector<RecordedRequest> AgentCoreStandIn::RequestsTo(const std::string& path) const
{
    std::vector<RecordedRequest> matching;
    for (auto& request : Requests()) {
        if (request.target.substr(0, request.target.find('?')) == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

}  // namespace Morvane::Testing
