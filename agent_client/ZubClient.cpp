/*
 * Keeps one client of the agent core connected and sends its requests. Connecting registers an
 * OAuth client with whichever proof the caller has, or fetches a token directly with client
 * credentials; either way the resulting credentials and token are cached, and the means of
 * connecting is saved. Requests then pass through RunWithRetries, which answers a connection error
 * by replaying the saved means in Reconnect, a 401 by refreshing the token, and other failures by
 * pausing and trying again. The connect methods and Reconnect run under connectMutex_ and re-enter
 * each other on one thread, so that mutex has to be recursive. Token, credentials and retry policy
 * have their own short locks.
 */
#include "agent_client/ZubClient.h"

#include "agent_client/ErrorRecord.h"
#include "agent_client/Log.h"
#include "agent_client/PkiAssertion.h"
#include "agent_client/ServerError.h"
#include "agent_client/Settings.h"
#include "agent_client/TextResult.h"
#include "agent_client/ZubConnectionImpl.h"
#include "agent_client/ZubErrorException.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Zub {

// The means of the last successful connect, replayed by Reconnect. It is filled through Save,
// whose callers hold connectMutex_, and only after the connect has succeeded, so a failed attempt
// leaves the earlier means in place.
struct ZubClient::Saved {
    ConnectKind kind = ConnectKind::None;
    std::string userName;
    std::string password;
    std::string clientId;
    std::string clientSecret;
    std::string token;
    std::string serverAddress;
    std::unique_ptr<ZubRsaKeyPair> keyPair;

    // Overwrites the secret texts before their memory is released. explicit_bzero is used because
    // a plain memset just before destruction may be optimized away.
    ~Saved()
    {
        for (std::string* secret : {&password, &clientSecret, &token}) {
            ::explicit_bzero(secret->data(), secret->size());
        }
    }
};

namespace {

// Slept after a failed attempt and before the elapsed time is compared with the timeout, so even a
// very short timeout costs one pause.
constexpr auto RetryPause = std::chrono::milliseconds(500);

// Maps NULL to the empty text, because constructing a std::string from a null pointer is
// undefined. A NULL user name, password or token is therefore sent as an empty one.
std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

ZubRequest MakeRequest(const char* method, const std::string& path)
{
    ZubRequest request;
    request.method = method;
    request.path = path;
    return request;
}

// Sets the flag for as long as it lives.
class FlagScope {
public:
    // Holds a reference, so the flag must outlive the scope. Clearing it in the destructor also
    // covers the exits by exception, after which a stuck flag would block later reconnections.
    explicit FlagScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// Builds only the method, path and body; the server is chosen by whoever sends the request. An
// empty scope leaves the parameter out instead of sending it without a value.
ZubRequest ClientCredentialsRequest(const ClientCredentials& credentials, const std::string& scope)
{
    ZubRequest request = MakeRequest("POST", "/idp/token");
    request.body = "grant_type=client_credentials&client_id=" + credentials.clientId +
                   "&client_secret=" + credentials.clientSecret;
    if (!scope.empty()) {
        request.body += "&scope=" + scope;
    }
    return request;
}

// While connection_ is still empty, RunWithRetries can neither reconnect nor refresh a token, so a
// failure to create the connection leads to the plain pause and retry under the process-wide
// policy.
ZubClient::ZubClient() : saved_(std::make_unique<Saved>())
{
    RunWithRetries([this] { connection_ = std::make_shared<ZubConnectionImpl>(ConnectionPoolSize()); },
                   ConnectPolicy());
}

// Defaulted here, after the definition of Saved, because a std::unique_ptr can destroy its object
// only where the type is complete.
ZubClient::~ZubClient() = default;

// ---- retry rules -------------------------------------------------------------------------------

RetryPolicy ZubClient::SelectedPolicy(const RetryPolicy& requestPolicy) const
{
    if (requestPolicy.timeoutMs != 0) {
        return requestPolicy;
    }
    {
        const std::lock_guard lock(policyMutex_);
        if (policy_.timeoutMs != 0) {
            return policy_;
        }
    }
    return ConnectPolicy();
}

// Runs work until it succeeds or a rule ends the loop, so work must be repeatable and should read
// changing state, such as the token, afresh on each run. Only ZubErrorException is handled; other
// exceptions leave at once. The timeout is tested between attempts and does not interrupt one that
// is running.
void ZubClient::RunWithRetries(const std::function<void()>& work, const RetryPolicy& policy)
{
    const auto start = std::chrono::system_clock::now();
    for (;;) {
        try {
            work();
            return;
        } catch (const ZubErrorException& error) {
            // The domain "Reconnect" marks a failure to refresh the location inside Reconnect
            // itself. Such an error must not start another reconnection, so it falls through to
            // the timed retry below.
            if (error.Rc() == ZUB_CONNECTION_ERROR && error.Domain() != "Reconnect" && connection_) {
                if (reconnecting_) {
                    throw;  // no reconnection inside a reconnection
                }
                Log(ZUB_LOG_WARN, "failed to perform request: connection error. " + error.Message());
                Log(ZUB_LOG_WARN, "reconnecting to quenta and try one more time...");
                Reconnect();
                // This second run is outside the try block, so whatever it throws goes straight to
                // the caller: one reconnection, one more attempt, and no use of the policy's
                // timeout.
                work();
                return;
            }
            // A 401 is tested before the general 4xx rule below, which would otherwise rethrow it
            // without refreshing the token. As above, the repeated work gets a single chance.
            if (error.HttpCode() == 401 && connection_) {
                Log(ZUB_LOG_WARN, "failed to perform request: Unauthorized (401). " + error.Message());
                Log(ZUB_LOG_WARN, "refreshing token and try one more time...");
                RefreshAccessToken();
                work();
                return;
            }
            // Other client errors would fail the same way again, and an aborted operation must not
            // be revived by a retry.
            if ((error.HttpCode() >= 400 && error.HttpCode() <= 499) || error.Rc() == ZUB_ABORTED) {
                throw;
            }
            std::this_thread::sleep_for(RetryPause);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now() - start)
                                     .count();
            // The time counts from the first attempt and includes the attempts themselves. With a
            // timeout of 1200 ms and attempts that fail immediately, the checks see about 500,
            // 1000 and 1500 ms, so the third failure is rethrown.
            if (elapsed > static_cast<std::int64_t>(policy.timeoutMs)) {
                throw;
            }
            if (policy.decision) {
                // The record lives only for the duration of the decision call; the callback must
                // not keep the pointer or free it.
                zub_error* record = ErrorFromException(error);
                const bool again = policy.decision(record, static_cast<std::uint64_t>(elapsed), policy.userData);
                zub_error_free(record);
                if (!again) {
                    throw;
                }
            }
            Log(ZUB_LOG_WARN, "retrying operation...");
        }
    }
}

std::string ZubClient::FixedCall(const std::string& method, const std::string& path, std::string body,
                                 std::vector<std::string> extraHeaders)
{
    std::string answer;
    // The request is rebuilt on every attempt, so a run after a token refresh or a reconnection
    // carries the new token. For the same reason body and extraHeaders are copied, not moved: a
    // second attempt needs them again.
    RunWithRetries(
        [&] {
            ZubRequest request = MakeRequest(method.c_str(), path);
            request.headers.push_back("Authorization: Bearer " + CachedToken());
            request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());
            request.body = body;
            answer = connection_->Request(request, "");
        },
        SelectedPolicy());
    return answer;
}

// ---- cached state --------------------------------------------------------------------------

std::string ZubClient::CachedToken() const
{
    const std::lock_guard lock(tokenMutex_);
    return token_;
}

void ZubClient::StoreToken(std::string token)
{
    const std::lock_guard lock(tokenMutex_);
    token_ = std::move(token);
}

ClientCredentials ZubClient::Credentials() const
{
    const std::lock_guard lock(credentialsMutex_);
    return credentials_;
}

void ZubClient::StoreCredentials(ClientCredentials credentials)
{
    const std::lock_guard lock(credentialsMutex_);
    credentials_ = std::move(credentials);
}

// The caller must hold connectMutex_. Fields that fill does not touch keep their earlier values;
// kind tells Reconnect which ones apply.
void ZubClient::Save(ConnectKind kind, const std::function<void(Saved&)>& fill)
{
    saved_->kind = kind;
    fill(*saved_);
}

// ---- connecting ----------------------------------------------------------------------------

void ZubClient::RegisterOAuthClient(ZubRequest request)
{
    request.method = "POST";
    request.path = "/idp/clients";
    std::string body;
    RunWithRetries([&] { body = connection_->Request(request, ""); }, SelectedPolicy());
    StoreCredentials(ParseClientCredentials(body));
    RefreshAccessToken();
}

void ZubClient::ConnectWithSingleSignOn()
{
    const std::lock_guard lock(connectMutex_);
    ZubRequest request;
    request.useNtlm = true;
    RegisterOAuthClient(std::move(request));
    Save(ConnectKind::SingleSignOn, [](Saved&) {});
}

void ZubClient::ConnectWithUsername(const char* userName, const char* password)
{
    const std::lock_guard lock(connectMutex_);
    ZubRequest request;
    request.userName = Text(userName);
    request.password = Text(password);
    // Passed as a copy, unlike in the other connect methods, because the user name and password
    // are read again for Save.
    RegisterOAuthClient(request);
    Save(ConnectKind::Username, [&](Saved& saved) {
        saved.userName = request.userName;
        saved.password = request.password;
    });
}

void ZubClient::ConnectWithToken(const char* token)
{
    ConnectWithToken(Text(token));
}

void ZubClient::ConnectWithToken(const std::string& token)
{
    const std::lock_guard lock(connectMutex_);
    ZubRequest request;
    request.headers.push_back("Authorization: Bearer " + token);
    RegisterOAuthClient(std::move(request));
    Save(ConnectKind::Token, [&](Saved& saved) { saved.token = token; });
}

void ZubClient::ConnectWithClientCredentials(const char* serverAddress, const char* clientId,
                                             const char* clientSecret)
{
    const std::lock_guard lock(connectMutex_);
    ClientCredentials credentials{Text(clientId), Text(clientSecret)};
    const ZubRequest request = ClientCredentialsRequest(credentials, "");
    if (serverAddress) {
        // The token from the given server serves only to register with the agent core, which then
        // supplies the cached credentials. Without a server address, the token and the caller's
        // own credentials are cached directly.
        ConnectWithToken(RequestToken(request, serverAddress, true));
    } else {
        StoreToken(RequestToken(request, connection_->GetLocation(), true));
        StoreCredentials(credentials);
    }
    // Has to come last: ConnectWithToken above has already saved the kind Token, and this replaces
    // it so that a reconnection requests a new token instead of reusing the old one.
    Save(ConnectKind::ClientCredentials, [&](Saved& saved) {
        saved.serverAddress = Text(serverAddress);
        saved.clientId = credentials.clientId;
        saved.clientSecret = credentials.clientSecret;
    });
}

// With a pair, connects with it and saves a copy, so the caller may free its own. With NULL, asks
// the agent core for its temporary folder, translates that Windows path to a native one and uses
// the shared pair found there.
void ZubClient::ConnectWithRsaKeyPair(const ZubRsaKeyPair* pair)
{
    const std::lock_guard lock(connectMutex_);
    if (pair) {
        ConnectWithKeyPair(*pair);
        // Copied before Save because during a reconnection pair points to saved_->keyPair itself,
        // which the assignment below destroys.
        auto copy = CopyKeyPair(*pair);
        Save(ConnectKind::RsaKeyPair, [&](Saved& saved) { saved.keyPair = std::move(copy); });
        return;
    }
    std::string body;
    RunWithRetries([&] { body = connection_->Request(MakeRequest("GET", "/api/agent/v1/env"), ""); },
                   SelectedPolicy());
    const std::string folder = ParseTempDirectory(body);
    const auto native = Morvane::Platform::Fs::ToNativePath(Morvane::Platform::Text::Utf8ToWide(folder));
    if (!native) {
        throw std::runtime_error("the agent core's temporary folder is no absolute Windows path: " + folder);
    }
    const std::unique_ptr<ZubRsaKeyPair> shared = LoadSharedKeyPair(*native);
    ConnectWithKeyPair(*shared);
    Save(ConnectKind::RsaKeyPair, [](Saved&) {});
}

void ZubClient::ConnectWithKeyPair(const ZubRsaKeyPair& pair)
{
    ZubRequest request;
    request.headers.push_back("Authorization: Bearer " + std::string(PkiAssertionPrefix) + MakePkiAssertion(pair));
    RegisterOAuthClient(std::move(request));
}

// Finds the agent core's location again, then repeats the saved connect. Holding connectMutex_
// throughout keeps another thread from changing the saved means in between.
void ZubClient::Reconnect()
{
    const std::lock_guard lock(connectMutex_);
    // While the flag is set, RunWithRetries rethrows connection errors instead of calling
    // Reconnect again, which would recurse without end if the agent core stayed away. The flag
    // belongs to the whole client, so a request failing on another thread in that time is rethrown
    // too.
    const FlagScope reconnecting(reconnecting_);
    RunWithRetries(
        [this] {
            try {
                connection_->RefreshLocation();
            } catch (const ZubErrorException& error) {
                if (error.Rc() != ZUB_CONNECTION_ERROR) {
                    throw;
                }
                // Rethrown under the domain "Reconnect" to get the pauses and the timeout of
                // RunWithRetries; with its own domain the error would be rethrown at once, because
                // reconnecting_ is set.
                throw ZubErrorException(ZUB_CONNECTION_ERROR, error.Message(), "Reconnect", error.Code(),
                                        error.HttpCode());
            }
        },
        SelectedPolicy());
    const Saved& saved = *saved_;
    switch (saved.kind) {
    case ConnectKind::None:
        throw ZubErrorException(ZUB_INTERNAL_ERROR, "reconnection for not connected client is impossible");
    case ConnectKind::SingleSignOn:
        ConnectWithSingleSignOn();
        break;
    case ConnectKind::Username: {
        // Local copies, because the connect method ends by writing to the same fields of saved_.
        const std::string userName = saved.userName;
        const std::string password = saved.password;
        ConnectWithUsername(userName.c_str(), password.c_str());
        break;
    }
    case ConnectKind::Token: {
        const std::string token = saved.token;
        ConnectWithToken(token);
        break;
    }
    case ConnectKind::ClientCredentials: {
        const std::string server = saved.serverAddress;
        const std::string id = saved.clientId;
        const std::string secret = saved.clientSecret;
        ConnectWithClientCredentials(server.c_str(), id.c_str(), secret.c_str());
        break;
    }
    case ConnectKind::RsaKeyPair:
        ConnectWithRsaKeyPair(saved.keyPair.get());
        break;
    }
}

void ZubClient::SetConnectCallback(std::uint32_t timeoutMs, zub_connect_decision callback, void* userData)
{
    // Waits for a running connect or reconnection to end. The order connectMutex_, then
    // policyMutex_ matches the connect methods, which reach SelectedPolicy with connectMutex_
    // held; the reverse order could deadlock.
    const std::lock_guard connecting(connectMutex_);
    const std::lock_guard lock(policyMutex_);
    policy_ = RetryPolicy{timeoutMs, callback, userData};
}

// Takes no lock, so it can be called while another thread holds connectMutex_ in a long connect. A
// resulting ZUB_ABORTED error ends RunWithRetries without another attempt.
void ZubClient::Abort()
{
    connection_->Abort();
}

zub_error* ZubClient::ReservedOperation(void*, void*, void*)
{
    return MakeError(ZUB_NOT_IMPLEMENTED);
}

void ZubClient::GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required)
{
    CopyTextResult(connection_->GetLocation(), buffer, capacity, required);
}

// ---- the caller's own requests -----------------------------------------------------------------

std::unique_ptr<ZubResponse> ZubClient::SendRequest(const ZubRequest& request)
{
    const bool putOrPost = request.method == "PUT" || request.method == "POST";
    const bool authorizationMissing = !request.HasAuthorizationHeader();
    const bool expectationMissing = putOrPost && !request.HasExpectHeader();
    ZubResponse kept;
    std::unique_ptr<ZubResponse> result;
    try {
        RunWithRetries(
            [&] {
                const ZubRequest* toSend = &request;
                // Made inside the work so that each attempt takes the current token. A request
                // that brings its own Authorization header is resent with that same header, even
                // after a token refresh.
                ZubRequest copy;
                if (authorizationMissing || expectationMissing) {
                    copy = request;
                    if (authorizationMissing) {
                        Log(ZUB_LOG_DBG, "auth header is not present and will be added automatically");
                        copy.headers.push_back("Authorization: Bearer " + CachedToken());
                    }
                    if (expectationMissing) {
                        Log(ZUB_LOG_DBG, "Expect header has to be present and will be added automatically");
                        copy.headers.push_back("Expect: ");
                    }
                    toSend = &copy;
                }
                kept = connection_->Perform(*toSend, connection_->GetLocation());
                if (kept.httpCode < 200 || kept.httpCode > 299) {
                    const ServerError error = ParseServerError(kept.body);
                    if (kept.httpCode == 401) {
                        // Thrown only to make RunWithRetries refresh the token and send again; the
                        // handler below turns a lasting 401 back into a response.
                        throw ZubErrorException(ZUB_INCORRECT_CREDENTIALS, kept.body, error.domain, error.code, 401);
                    }
                    // rfind with position 0 tests for a prefix: "revproxy: no route" matches,
                    // "error revproxy:" does not. The connection error code makes RunWithRetries
                    // reconnect and send once more.
                    if (kept.httpCode == 502 && putOrPost && error.debugMessage.rfind("revproxy:", 0) == 0) {
                        throw ZubErrorException(ZUB_CONNECTION_ERROR, kept.body, error.domain, error.code, 502);
                    }
                }
                result = std::make_unique<ZubResponse>(kept);
            },
            SelectedPolicy(request.connectCallback));
    } catch (const ZubErrorException& error) {
        if (error.HttpCode() == 401) {
            // kept lies outside the work and so still holds the last answer after the exception.
            // The caller receives the 401 with its headers and body instead of an error.
            return std::make_unique<ZubResponse>(kept);
        }
        throw;
    }
    return result;
}

// ---- the shared key pair -------------------------------------------------------------------

std::unique_ptr<ZubRsaKeyPair> LoadSharedKeyPair(const std::filesystem::path& folder)
{
    if (!folder.is_absolute()) {
        throw std::runtime_error("the shared key pair's folder is not absolute: " + folder.string());
    }
    const std::filesystem::path privatePath = folder / "shared.prv";
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging if the name belongs to a FIFO.
    const int fd = ::open(privatePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::ios_base::failure("can't open '" + privatePath.string() + "': " + ::strerror(errno));
    }
    std::string privatePem;
    struct stat status {};
    // fstat examines the opened descriptor, so the checks apply to the very file that is read,
    // even if the name is replaced meanwhile. The mask 022 covers writing by group and others:
    // mode 0644 passes, 0664 leaves 020 and is refused.
    const bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & 022) == 0;
    if (trusted) {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
            privatePem.append(chunk, static_cast<std::size_t>(got));
        }
        ::explicit_bzero(chunk, sizeof chunk);
        if (got < 0) {
            ::close(fd);
            throw std::ios_base::failure("can't read '" + privatePath.string() + "'");
        }
    }
    ::close(fd);
    // Tested only after the descriptor is closed, so that the refusal does not leak it.
    if (!trusted) {
        throw std::runtime_error("refusing '" + privatePath.string() +
                                 "': it is no regular file owned by root or this user, or others may write it");
    }
    std::ifstream publicFile;
    // Set before open so that a missing shared.pub throws std::ios_base::failure, the same type as
    // for a private file that can't be opened.
    publicFile.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    publicFile.open(folder / "shared.pub", std::ios_base::binary);
    std::string publicPem;
    publicFile.exceptions(std::ios_base::badbit);
    publicPem.assign(std::istreambuf_iterator<char>(publicFile), std::istreambuf_iterator<char>());

    ZubRsaKeyPair* pair = nullptr;
    zub_error* error = zub_rsa_key_pair_load(privatePem.data(), privatePem.size(), publicPem.data(),
                                             publicPem.size(), &pair);
    ::explicit_bzero(privatePem.data(), privatePem.size());
    if (error) {
        // Built before the record is freed, because the message is read from it.
        ZubErrorException failure(error->rc, error->message ? error->message : "", "", "", error->httpCode);
        zub_error_free(error);
        throw failure;
    }
    return std::unique_ptr<ZubRsaKeyPair>(pair);
}

}  // namespace Zub
