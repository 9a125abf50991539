/*
 * Logs client calls as lines of text and answers them with canned values. Operations go through
 * Record, which writes the line and then throws the set failure, so a failing call leaves its line
 * but hands out nothing; ReservedOperation and Abort write their line themselves and ignore that
 * failure. Text operations continue through HandOut, which copies out the text stored under their
 * name. One mutex guards the log and the answers, and it is released before Record or a callback
 * is called, because one thread cannot take it twice.
 */
#include "agent_client/testing/RecordingClient.h"

#include "agent_client/ErrorRecord.h"
#include "agent_client/TextResult.h"
#include "agent_client/ZubResponse.h"

namespace Morvane::Testing {
namespace {

std::string Shown(const char* text)
{
    return text ? std::string(text) : std::string("<none>");
}

std::string Flag(bool value)
{
    return value ? "true" : "false";
}

}  // namespace

std::vector<std::string> RecordingClient::Calls() const
{
    const std::lock_guard lock(mutex_);
    return calls_;
}

// The key has to be the method's exact name, such as "GetClientId". Text under another key is
// stored but not handed out, and a second call for the same operation replaces the first text.
void RecordingClient::SetText(const std::string& operation, std::string text)
{
    const std::lock_guard lock(mutex_);
    texts_[operation] = std::move(text);
}

// Both flags start as true and are set together, so a test that changes one has to repeat the
// other.
void RecordingClient::SetFlags(bool registered, bool cloud)
{
    const std::lock_guard lock(mutex_);
    registered_ = registered;
    cloud_ = cloud;
}

// The failure stays in force for later calls until it is replaced, or cleared with std::nullopt.
void RecordingClient::FailWith(std::optional<Zub::ZubErrorException> failure)
{
    const std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

void RecordingClient::AddScopeEntry(std::array<std::string, 4> entry)
{
    const std::lock_guard lock(mutex_);
    scope_.push_back(std::move(entry));
}

void RecordingClient::Record(std::string call)
{
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Thrown as a copy, after the line is in the log, so failure_ stays set for the next call and
    // Calls() shows the failed one too.
    if (failure_) {
        throw *failure_;
    }
}

// Operation is the key into texts_, while call is the line for the log; they differ where the line
// carries arguments. A set failure leaves through Record, before buffer or required is touched.
void RecordingClient::HandOut(const std::string& operation, std::string call, char* buffer, std::size_t capacity,
                              std::size_t* required)
{
    Record(std::move(call));
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        // For an operation with no text set, operator[] adds an empty entry, which is why this
        // read needs the lock as a write would. The copy lets CopyTextResult run without the lock.
        text = texts_[operation];
    }
    Zub::CopyTextResult(text, buffer, capacity, required);
}

void RecordingClient::ConnectWithSingleSignOn()
{
    Record("ConnectWithSingleSignOn");
}

void RecordingClient::ConnectWithUsername(const char* userName, const char* password)
{
    Record("ConnectWithUsername user=" + Shown(userName) + " password=" + Shown(password));
}

void RecordingClient::ConnectWithToken(const char* token)
{
    Record("ConnectWithToken token=" + Shown(token));
}

void RecordingClient::ConnectWithClientCredentials(const char* serverAddress, const char* clientId,
                                                   const char* clientSecret)
{
    Record("ConnectWithClientCredentials server=" + Shown(serverAddress) + " id=" + Shown(clientId) +
           " secret=" + Shown(clientSecret));
}

void RecordingClient::ConnectWithRsaKeyPair(const ZubRsaKeyPair* pair)
{
    // Only the presence of a pair is logged, not its keys.
    Record(std::string("ConnectWithRsaKeyPair pair=") + (pair ? "given" : "none"));
}

void RecordingClient::Reconnect()
{
    Record("Reconnect");
}

void RecordingClient::GetAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    // The scope goes into the log line only; the same text is handed out whatever scope is asked
    // for.
    HandOut("GetAccessToken", "GetAccessToken scope=" + Shown(scope), buffer, capacity, required);
}

void RecordingClient::ExchangeAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required)
{
    HandOut("ExchangeAccessToken", "ExchangeAccessToken scope=" + Shown(scope), buffer, capacity, required);
}

void RecordingClient::GetClientId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetClientId", "GetClientId", buffer, capacity, required);
}

void RecordingClient::GetClientSecret(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetClientSecret", "GetClientSecret", buffer, capacity, required);
}

void RecordingClient::VerifyToken(const char* token, std::size_t length, Zub::ScopeEntryCallback callback,
                                  void* userData)
{
    // The length decides where the token ends, so it need not be null-terminated. This line,
    // unlike those built with Shown, has no mark for null.
    Record("VerifyToken token=" + std::string(token, length));
    std::vector<std::array<std::string, 4>> scope;
    {
        const std::lock_guard lock(mutex_);
        // The callback runs on a copy without the lock, so it may call back into this client, for
        // example Calls() or AddScopeEntry, without blocking itself. Entries added meanwhile are
        // not part of this round.
        scope = scope_;
    }
    for (const auto& entry : scope) {
        // The first refusal ends the loop, and later entries are not shown. With no scope entries
        // the callback is not called and the token passes.
        if (!callback(entry[0].c_str(), entry[1].c_str(), entry[2].c_str(), entry[3].c_str(), userData)) {
            throw Zub::ZubErrorException(ZUB_VERIFICATION_FAILED, "");
        }
    }
}

void RecordingClient::CheckStatus()
{
    Record("CheckStatus");
}

void RecordingClient::RegisterUnit(std::uint16_t port)
{
    Record("RegisterUnit port=" + std::to_string(port));
}

// Reports its error as the return value instead of throwing, so it bypasses Record and gives the
// same answer whether or not FailWith has set a failure.
zub_error* RecordingClient::ReservedOperation(void*, void*, void*)
{
    const std::lock_guard lock(mutex_);
    calls_.push_back("ReservedOperation");
    return Zub::MakeError(ZUB_NOT_IMPLEMENTED);
}

void RecordingClient::GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetQuentaLocation", "GetQuentaLocation", buffer, capacity, required);
}

void RecordingClient::GetAgentId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetAgentId", "GetAgentId", buffer, capacity, required);
}

void RecordingClient::RegisterWithCredentials(const char* login, const char* password,
                                              const Zub::RegistrationOptions& options)
{
    // Of the options only the server address is logged; a test cannot see the others through
    // Calls().
    Record("RegisterWithCredentials login=" + Shown(login) + " password=" + Shown(password) +
           " server=" + Shown(options.serverUrl));
}

void RecordingClient::RegisterWithToken(const char* token, const Zub::RegistrationOptions& options)
{
    Record("RegisterWithToken token=" + Shown(token) + " server=" + Shown(options.serverUrl));
}

void RecordingClient::Register()
{
    Record("Register");
}

bool RecordingClient::IsRegistered()
{
    // Record takes and releases the mutex itself, so it has to finish before the lock below is
    // taken; the other order would block this thread on its own lock.
    Record("IsRegistered");
    const std::lock_guard lock(mutex_);
    return registered_;
}

bool RecordingClient::IsCloudRegistration()
{
    Record("IsCloudRegistration");
    const std::lock_guard lock(mutex_);
    return cloud_;
}

void RecordingClient::GetRegistrationServerAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetRegistrationServerAddress", "GetRegistrationServerAddress", buffer, capacity, required);
}

void RecordingClient::GetRegistrationClusterId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetRegistrationClusterId", "GetRegistrationClusterId", buffer, capacity, required);
}

void RecordingClient::GetRegistrationTenantId(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetRegistrationTenantId", "GetRegistrationTenantId", buffer, capacity, required);
}

void RecordingClient::GetZmqAddress(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetZmqAddress", "GetZmqAddress", buffer, capacity, required);
}

void RecordingClient::GetZmqPublicKey(char* buffer, std::size_t capacity, std::size_t* required)
{
    HandOut("GetZmqPublicKey", "GetZmqPublicKey", buffer, capacity, required);
}

void RecordingClient::UnregisterWithCredentials(const char* login, const char* password, bool force)
{
    Record("UnregisterWithCredentials login=" + Shown(login) + " password=" + Shown(password) + " force=" + Flag(force));
}

void RecordingClient::UnregisterWithToken(const char* token, bool force)
{
    Record("UnregisterWithToken token=" + Shown(token) + " force=" + Flag(force));
}

void RecordingClient::Unregister(bool force)
{
    Record("Unregister force=" + Flag(force));
}

// Logs the timeout but keeps neither the callback nor its user data, so the callback is not called
// from here.
void RecordingClient::SetConnectCallback(std::uint32_t timeoutMs, zub_connect_decision, void*)
{
    Record("SetConnectCallback timeout=" + std::to_string(timeoutMs));
}

// Logs the method and path only, as in "SendRequest GET /x", and answers 200 with the rest of the
// response left at its defaults. A test gets a failure here through FailWith, not through another
// status.
std::unique_ptr<ZubResponse> RecordingClient::SendRequest(const ZubRequest& request)
{
    Record("SendRequest " + request.method + " " + request.path);
    auto response = std::make_unique<ZubResponse>();
    response->httpCode = 200;
    return response;
}

// Does not look at failure_, so aborting works even while FailWith makes the other operations
// throw.
void RecordingClient::Abort()
{
    const std::lock_guard lock(mutex_);
    calls_.push_back("Abort");
}

}  // namespace Morvane::Testing
