// The connect entries of Zub.h and zub_client_free.

#include "agent_client/ClientBox.h"
#include "agent_client/CreateZubClient.h"
#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Log.h"
#include "agent_client/Zub.h"

#include <memory>
#include <string>
#include <string_view>

using namespace Zub;

namespace {

// Makes and connects a new client; only a connected one reaches the caller's handle.
template <class Connect>
zub_error* ConnectEntry(std::string_view firstLine, zub_client** handle, Connect&& connect) noexcept
{
    // The box owns the client until connect has returned. If making or connecting the client
    // throws, the box is destroyed on the way out and *handle keeps its old value, so callers
    // should go by the returned error and not by the handle.
    return GuardedEntry([&] {
        Log(ZUB_LOG_INF, firstLine);
        auto box = std::make_unique<zub_client>();
        box->client = CreateZubClient();
        connect(*box->client);
        *handle = box.release();
        Log(ZUB_LOG_INF, "connection succeeded");
    });
}

}  // namespace

extern "C" {

zub_error* zub_connect_with_username(const char* user_name, const char* password, zub_client** client) noexcept
{
    if (!user_name || !password || !client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The joined text is a temporary that lives until the end of this statement, which covers the
    // whole call, so ConnectEntry may take it as a view. The log line carries the user name but
    // not the password.
    return ConnectEntry(std::string("trying to connect using username '") + user_name + "'", client,
                        [&](Client& made) { made.ConnectWithUsername(user_name, password); });
}

zub_error* zub_connect_with_rsa_key_pair(const ZubRsaKeyPair* pair, zub_client** client) noexcept
{
    // Only the handle is checked here. A null `pair` is passed on to ConnectWithRsaKeyPair.
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return ConnectEntry("trying to connect using rsa key pair", client,
                        [&](Client& made) { made.ConnectWithRsaKeyPair(pair); });
}

zub_error* zub_connect_with_client_credentials(const char* server_address, const char* client_id,
                                               const char* client_secret, zub_client** client) noexcept
{
    // server_address is left out of the check, so a null one reaches ConnectWithClientCredentials
    // as it is.
    if (!client_id || !client_secret || !client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return ConnectEntry("trying to connect using oauth2 client credentials grant", client, [&](Client& made) {
        made.ConnectWithClientCredentials(server_address, client_id, client_secret);
    });
}

zub_error* zub_connect_with_sso(zub_client** client) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return ConnectEntry("trying to connect using Single Sign On authorization", client,
                        [](Client& made) { made.ConnectWithSingleSignOn(); });
}

zub_error* zub_connect_with_token(const char* token, zub_client** client) noexcept
{
    if (!token || !client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Capturing by reference is enough, as the lambda runs before ConnectEntry returns.
    return ConnectEntry("trying to connect using token", client, [&](Client& made) { made.ConnectWithToken(token); });
}

// A null client is accepted, because deleting a null pointer does nothing. The handle must not be
// used afterwards.
zub_error* zub_client_free(zub_client* client) noexcept
{
    // A client's destructor ends its transfers and throws nothing.
    delete client;
    return nullptr;
}

}  // extern "C"
