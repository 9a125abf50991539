// The management server of the agent-core stand-in, for the direct client.

#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/StandInAnswers.h"

#include <cstdlib>
#include <string>

namespace Morvane::Testing {
namespace {

using Detail::FormFields;
using Detail::Json;

std::string PercentDecoded(const std::string& text)
{
    std::string result;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            result += static_cast<char>(std::strtol(text.substr(index + 1, 2).c_str(), nullptr, 16));
            index += 2;
        } else {
            result += text[index];
        }
    }
    return result;
}

ScriptedAnswer Refused()
{
    return Json(401, {{"message", "invalid credentials"}});
}

}  // namespace

void AgentCoreStandIn::ServeManagement()
{
    management_ = std::make_unique<TestServer>();
    // The direct client's token request and its next exchange may use new connections.
    management_->CloseAfterEachAnswer(true);
    const std::string location = ManagementLocation();
    management_->AnswerPath("/api/1/accounts", Json(200, {{"server_url", location}}));

    const auto tokens = [counter = clientTokens_](const RecordedRequest& request) {
        auto fields = FormFields(request.body);
        for (auto& [name, value] : fields) {
            value = PercentDecoded(value);
        }
        if (fields["grant_type"] == "password" && fields["username"] == ManagementLogin &&
            fields["password"] == ManagementPassword) {
            return Json(200, {{"token_type", "Bearer"}, {"access_token", "user-token"}});
        }
        if (fields["grant_type"] == "client_credentials" && fields["client_id"] == RegisteredClientId &&
            fields["client_secret"] == RegisteredClientSecret) {
            return Json(200, {{"token_type", "Bearer"}, {"access_token", "client-token-" + std::to_string(++*counter)}});
        }
        return Refused();
    };
    management_->RespondPath("/api/2/idp/token", tokens);
    management_->RespondPath("/idp/token", tokens);
    management_->RespondPath(RegistrationPath, [](const RecordedRequest& request) {
        const std::string authorization = request.Header("Authorization").value_or("");
        if (authorization != "Bearer user-token" && authorization.rfind("bearer ", 0) != 0) {
            return Refused();
        }
        return ScriptedAnswer::Respond(200, RegistrationAnswer(), {{"Content-Type", "application/json"}});
    });
    management_->RespondPath(std::string(RegistrationPath) + "/reg-1", [](const RecordedRequest& request) {
        if (request.Header("Authorization").value_or("").rfind("Bearer client-token-", 0) != 0) {
            return Refused();
        }
        return Json(200, nlohmann::json::object());
    });
}

TestServer& AgentCoreStandIn::Management()
{
    return *management_;
}

std::string AgentCoreStandIn::ManagementLocation() const
{
    return "http://127.0.0.1:" + std::to_string(management_->Port());
}

std::vector<RecordedRequest> AgentCoreStandIn::ManagementRequestsTo(const std::string& path) const
{
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : management_->Requests()) {
        if (request.target.substr(0, request.target.find('?')) == path) {
            found.push_back(request);
        }
    }
    return found;
}

std::string AgentCoreStandIn::RegistrationAnswer(bool withGateway)
{
    nlohmann::json answer = {
        {"oauth", {{"client_id", RegisteredClientId}, {"client_secret", RegisteredClientSecret}}},
        {"tenant", {{"id", "tenant-7"}}},
        {"registration_id", "reg-1"},
        {"idp", {{"address", ""}, {"name", "stand-in idp"}}},
    };
    if (withGateway) {
        answer["zmq_gateway"] = {{"addresses", {"tcp://10.0.0.9:5555", 7, "tcp://10.0.0.10:5555"}},
                                 {"public_key", "gateway-key"}};
    }
    return answer.dump();
}

}  // namespace Morvane::Testing
