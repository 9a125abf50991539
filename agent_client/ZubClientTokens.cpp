// The token, credential and verification operations of ZubClient.

#include "agent_client/Log.h"
#include "agent_client/TextResult.h"
#include "agent_client/ZubClient.h"
#include "agent_client/ZubErrorException.h"

namespace Zub {
namespace {

ZubRequest JwtBearerRequest(const std::string& assertion, const std::string& scope)
{
    ZubRequest request;
    request.method = "POST";
    request.path = "/idp/token";
    request.body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + assertion;
    // An empty scope adds no field: assertion "abc" with scope "read" ends the body in
    // "assertion=abc&scope=read", without a scope in "assertion=abc".
    if (!scope.empty()) {
        request.body += "&scope=" + scope;
    }
    return request;
}

// Both spellings of the code count, but a 401 with another code does not, so RequestToken passes
// that failure on without reconnecting.
bool RejectsClient(const ZubErrorException& error)
{
    return error.HttpCode() == 401 && (error.Code() == "InvalidClient" || error.Code() == "INVALID_CLIENT");
}

}  // namespace

// With retrying set, the request runs under the selected retry policy and a rejected client leads
// to no reconnect here. Otherwise it is sent once, and just a rejected client earns a Reconnect
// and a second request.
std::string ZubClient::RequestToken(const ZubRequest& request, const std::string& baseUrl, bool retrying)
{
    std::string body;
    if (retrying) {
        RunWithRetries([&] { body = connection_->Request(request, baseUrl); }, SelectedPolicy());
        return ParseAccessToken(body);
    }
    try {
        body = connection_->Request(request, baseUrl);
    } catch (const ZubErrorException& error) {
        // While reconnecting_ is set, even a rejected client is reported to the caller instead of
        // calling Reconnect again.
        if (!RejectsClient(error) || reconnecting_) {
            throw;
        }
        Log(ZUB_LOG_WARN, "token request failed with 401. Client Id and Secret are expired or not valid. Trying to "
                          "reconnect...");
        Reconnect();
        Log(ZUB_LOG_INF, "reconnected, now repeat a token's request..");
        // The request passed in still carries the rejected credentials, so a new one is built from
        // what Credentials() gives after the reconnect. A failure here goes to the caller, which
        // limits this to one repeat.
        body = connection_->Request(ClientCredentialsRequest(Credentials(), ""), baseUrl);
        Log(ZUB_LOG_INF, "new token has been received");
    }
    return ParseAccessToken(body);
}

void ZubClient::RefreshAccessToken()
{
    const ClientCredentials credentials = Credentials();
    if (credentials.clientId.empty() || credentials.clientSecret.empty()) {
        throw ZubErrorException(ZUB_INCORRECT_CREDENTIALS, "");
    }
    StoreToken(RequestToken(ClientCredentialsRequest(credentials, ""), connection_->GetLocation(), false));
}

void ZubClient::GetAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    const ClientCredentials credentials = Credentials();
    if (credentials.clientId.empty() || credentials.clientSecret.empty()) {
        throw ZubErrorException(ZUB_INCORRECT_CREDENTIALS, "");
    }
    std::string token = RequestToken(ClientCredentialsRequest(credentials, scope ? scope : ""),
                                     connection_->GetLocation(), true);
    // The copy comes before StoreToken because the move may leave token empty.
    CopyTextResult(token, buffer, capacity, required);
    StoreToken(std::move(token));
}

void ZubClient::ExchangeAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    const std::string wanted = scope ? scope : "";
    std::string body;
    // At most two rounds: a 400 in the first refreshes the token and loops, a 400 in the second
    // finds refreshed set and is thrown. CachedToken() is read inside the lambda, so the second
    // round does not reuse the request that was refused.
    for (bool refreshed = false;;) {
        try {
            RunWithRetries(
                [&] { body = connection_->Request(JwtBearerRequest(CachedToken(), wanted), connection_->GetLocation()); },
                SelectedPolicy());
            break;
        } catch (const ZubErrorException& error) {
            if (error.HttpCode() != 400 || refreshed) {
                throw;
            }
            Log(ZUB_LOG_WARN, "failed to perform request: Bad Request (400). " + error.Message());
            Log(ZUB_LOG_WARN, "refreshing token and trying one more time...");
        }
        refreshed = true;
        RefreshAccessToken();
    }
    CopyTextResult(ParseAccessToken(body), buffer, capacity, required);
}

void ZubClient::GetClientId(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(Credentials().clientId, buffer, capacity, required);
}

void ZubClient::GetClientSecret(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(Credentials().clientSecret, buffer, capacity, required);
}

std::string ZubClient::FetchKeySet()
{
    return FixedCall("GET", "/idp/keys");
}

void ZubClient::VerifyToken(const char* token, std::size_t length, ScopeEntryCallback callback, void* userData)
{
    const std::string keySet = FetchKeySet();
    // The qualifier is needed: inside this member the plain name finds ZubClient::VerifyToken, not
    // the namespace's free function. With the length given, token need not end in a null
    // character.
    Zub::VerifyToken(std::string_view(token, length), keySet, callback, userData);
}

}  // namespace Zub
