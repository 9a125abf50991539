// The identity and agent endpoints of the agent-core stand-in.

#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/StandInAnswers.h"
#include "agent_client/testing/StandInTokens.h"

#include "common/files/ReplaceFileContents.h"
#include "platform/fs/PathMapping.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Morvane::Testing {

struct AgentCoreStandIn::Identity {
    explicit Identity(AgentAccess access)
        : access(access), clientSecret(access == AgentAccess::Open ? ClientSecret : FreshSecret())
    {
    }

    const AgentAccess access;
    const std::string clientSecret;
    mutable std::mutex mutex;
    std::size_t issued = 0;
    std::vector<std::string> tokens;

    // A token for the unit (its name in the token's one scope entry; "agent" when it names none).
    std::string Issue(const std::string& unit)
    {
        TokenClaims claims;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        claims.expires = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600;
        claims.scopeJson = nlohmann::json::array({{{"tid", "tenant-1"},
                                                   {"rn", unit.empty() ? std::string("agent") : unit},
                                                   {"rp", "/"},
                                                   {"role", "admin"}}})
                               .dump();
        const std::lock_guard lock(mutex);
        claims.id = "token-" + std::to_string(++issued);
        std::string token = MintToken(claims);
        if (access == AgentAccess::Open) {
            tokens.push_back(token);
        }
        return token;
    }

    bool IsClient(const std::string& id, const std::string& secret) const
    {
        return id == ClientId && secret.size() == clientSecret.size() &&
               CRYPTO_memcmp(secret.data(), clientSecret.data(), secret.size()) == 0;
    }

    static std::string FreshSecret()
    {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            throw std::runtime_error("no random bytes for the stand-in's client secret");
        }
        static constexpr char Digits[] = "0123456789abcdef";
        std::string secret;
        for (const unsigned char byte : bytes) {
            secret += Digits[byte >> 4];
            secret += Digits[byte & 0xF];
        }
        return secret;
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

// Whatever had the name is replaced, never written through (a link planted there included).
void WriteSharedFile(const std::filesystem::path& path, const std::string& text, unsigned mode)
{
    if (!Morvane::Dravik::ReplaceFileContents(path, text, mode, Morvane::Dravik::FileSync::None)) {
        throw std::runtime_error("the stand-in cannot write " + path.string());
    }
}

ScriptedAnswer Unauthorized(const char* code)
{
    return Json(401, {{"domain", "Auth"}, {"code", code}});
}

}  // namespace

std::filesystem::path AgentCoreStandIn::SharedFolder()
{
    return *Morvane::Platform::Fs::ToNativePath(L"C:\\ProgramData\\Quenta\\tmp");
}

void AgentCoreStandIn::ServeAgent(AgentAccess access)
{
    identity_ = std::make_shared<Identity>(access);
    const std::filesystem::path folder = SharedFolder();
    std::filesystem::create_directories(folder);
    const ZubRsaKeyPair& shared = StandInSharedKeyPair();
    WriteSharedFile(folder / "shared.prv", shared.privatePem, 0600);
    WriteSharedFile(folder / "shared.pub", shared.publicPem, 0644);

    rest_.AnswerPath("/api/agent/v1/env", Json(200, {{"tempDirectory", TempDirectory}}));
    rest_.RespondPath("/idp/clients", [folder, identity = identity_](const RecordedRequest& request) {
        const std::string authorization = request.Header("Authorization").value_or("");
        const nlohmann::json credentials{{"client_id", ClientId}, {"client_secret", identity->clientSecret}};
        if (authorization.rfind("Bearer pki.", 0) == 0) {
            // The program trusts the key it wrote, not what the folder holds now.
            const std::string publicPem = identity->access == AgentAccess::Open ? ReadFile(folder / "shared.pub")
                                                                                : StandInSharedKeyPair().publicPem;
            if (VerifyPkiAssertion(authorization, publicPem)) {
                return Json(200, credentials);
            }
            return Unauthorized("INVALID_ASSERTION");
        }
        if (identity->access == AgentAccess::Open &&
            (authorization.rfind("Bearer ", 0) == 0 || authorization.rfind("Basic ", 0) == 0)) {
            return Json(200, credentials);
        }
        // NTLM ends here: no challenge is offered, as no account could answer it on this system.
        return Unauthorized("UNAUTHORIZED");
    });
    rest_.RespondPath("/idp/token", [identity = identity_](const RecordedRequest& request) {
        const auto fields = FormFields(request.body);
        const auto field = [&fields](const char* name) {
            const auto found = fields.find(name);
            return found == fields.end() ? std::string() : found->second;
        };
        const std::string unit = request.Header("X-Unit-Name").value_or("");
        if (field("grant_type") == "client_credentials") {
            if (identity->IsClient(field("client_id"), field("client_secret"))) {
                return Json(200, {{"access_token", identity->Issue(unit)}, {"token_type", "Bearer"}});
            }
            return Unauthorized("INVALID_CLIENT");
        }
        if (identity->access == AgentAccess::Open &&
            field("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer" && !field("assertion").empty()) {
            return Json(200, {{"access_token", identity->Issue(unit)}, {"token_type", "Bearer"}});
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
