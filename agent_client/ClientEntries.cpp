// The client entries of Zub.h: each forwards to one operation of the client in the box.

#include "agent_client/ClientBox.h"
#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Settings.h"
#include "agent_client/Zub.h"

using namespace Zub;

namespace {

// Runs the operation on the boxed client; an empty box gives code 6.
template <class Operation>
zub_error* OnClient(zub_client* box, Operation&& operation) noexcept
{
    // Dereferences the box, so each entry has to refuse a null handle before coming here. The two
    // cases differ for the caller: a null handle gives ZUB_NULL_ARGUMENT, an empty box
    // ZUB_INVALID_ARGUMENT.
    if (!box->client) {
        return MakeError(ZUB_INVALID_ARGUMENT);
    }
    // Client operations report failure by throwing, while the entries are noexcept, where an
    // escaping exception would end the process; hence the guard around the call. The operation may
    // return nothing or a zub_error* of its own, as in zub_register_unit.
    return GuardedEntry([&] { return operation(*box->client); });
}

// The entries that hand out one text of the client.
using TextOperation = void (Client::*)(char*, std::size_t, std::size_t*);

// Serves the operations whose signature is exactly buffer, capacity, required size. Those with a
// scope argument do not fit TextOperation and have entries written out in full.
zub_error* TextEntry(zub_client* box, TextOperation operation, char* buffer, size_t size, size_t* length) noexcept
{
    // The size is not tested here: a capacity of 0 goes on to the client operation, which judges
    // it against the length of the text.
    if (!box || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Calling through a pointer to a virtual member still dispatches on the real type, so
    // &Client::GetClientId runs the override of the boxed client.
    return OnClient(box, [&](Client& client) { (client.*operation)(buffer, size, length); });
}

// Copies the pointers and not the texts, so the result is good only as long as the caller's
// strings. Both users build it as a temporary inside the call, while those strings are still the
// caller's arguments. A new option has to be added here as well, or it keeps its default without
// any error.
RegistrationOptions ToOptions(const zub_registration_options& options)
{
    RegistrationOptions result;
    result.serverUrl = options.serverUrl;
    result.onPremise = options.onPremise;
    result.zmqClientPublicKey = options.zmqClientPublicKey;
    result.tenantId = options.tenantId;
    result.clusterId = options.clusterId;
    result.deploymentTag = options.deploymentTag;
    result.oauthClientSecret = options.oauthClientSecret;
    result.clean = options.clean;
    result.origin = options.origin;
    return result;
}

}  // namespace

extern "C" {

zub_error* zub_reconnect(zub_client* client) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [](Client& made) { made.Reconnect(); });
}

zub_error* zub_get_access_token(zub_client* client, const char* scope, char* buffer, size_t size,
                                size_t* length) noexcept
{
    if (!client || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The client takes the buffer before the scope, the reverse of this entry's order. scope may
    // be null and is passed on as it is; Authenticator relies on that.
    return OnClient(client, [&](Client& made) { made.GetAccessToken(buffer, scope, size, length); });
}

zub_error* zub_exchange_access_token(zub_client* client, const char* scope, char* buffer, size_t size,
                                     size_t* length) noexcept
{
    if (!client || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The same change of order as in zub_get_access_token. Swapped arguments would not compile,
    // since a const char* scope does not convert to the char* buffer.
    return OnClient(client, [&](Client& made) { made.ExchangeAccessToken(buffer, scope, size, length); });
}

zub_error* zub_get_client_id(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetClientId, buffer, size, length);
}

zub_error* zub_get_client_secret(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetClientSecret, buffer, size, length);
}

zub_error* zub_verify_token(zub_client* client, const char* token, size_t token_length,
                            zub_scope_entry_callback callback, void* user_data) noexcept
{
    // user_data is left out of the test: it is handed through for the callback, and null is a
    // valid value. A token_length of 0 is passed on too.
    if (!client || !token || !callback) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [&](Client& made) { made.VerifyToken(token, token_length, callback, user_data); });
}

zub_error* zub_check_status(zub_client* client) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [](Client& made) { made.CheckStatus(); });
}

zub_error* zub_register_unit(zub_client* client, uint16_t port) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Tested before the box is opened, so port 0 gives this message even for an empty box.
    if (port == 0) {
        return MakeError(ZUB_INVALID_ARGUMENT, "port can't be 0");
    }
    // The return type has to be spelled out, because the two return statements, a zub_error* and
    // nullptr, would deduce different types. The missing unit name is returned as an error and not
    // thrown.
    return OnClient(client, [&](Client& made) -> zub_error* {
        if (UnitName().empty()) {
            return MakeError(ZUB_INVALID_ARGUMENT, "unit name is not set");
        }
        made.RegisterUnit(port);
        return nullptr;
    });
}

zub_error* zub_reserved_operation(zub_client* client, void* first, void* second, void* third) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The three pointers go through unchecked, null included, and the operation's own zub_error*
    // becomes the result of the entry.
    return OnClient(client, [&](Client& made) { return made.ReservedOperation(first, second, third); });
}

zub_error* zub_get_quenta_location(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetQuentaLocation, buffer, size, length);
}

zub_error* zub_get_agent_id(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetAgentId, buffer, size, length);
}

zub_error* zub_register_with_credentials(zub_client* client, const char* login, const char* password,
                                         const zub_registration_options* options) noexcept
{
    // options is tested before its serverUrl is read, so the order matters. A null serverUrl is
    // refused here as a null argument; the remaining options may be null and reach the client that
    // way.
    if (!client || !login || !password || !options || !options->serverUrl) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client,
                    [&](Client& made) { made.RegisterWithCredentials(login, password, ToOptions(*options)); });
}

zub_error* zub_register_with_token(zub_client* client, const char* token,
                                   const zub_registration_options* options) noexcept
{
    // The same conditions as for zub_register_with_credentials, with the token in place of login
    // and password.
    if (!client || !token || !options || !options->serverUrl) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [&](Client& made) { made.RegisterWithToken(token, ToOptions(*options)); });
}

zub_error* zub_register(zub_client* client) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [](Client& made) { made.Register(); });
}

zub_error* zub_is_registered(zub_client* client, bool* registered) noexcept
{
    if (!client || !registered) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Written only after IsRegistered has returned, so on failure the caller's variable keeps its
    // former value and the returned error has to be looked at first.
    return OnClient(client, [&](Client& made) { *registered = made.IsRegistered(); });
}

zub_error* zub_get_registration_kind(zub_client* client, int32_t* kind) noexcept
{
    if (!client || !kind) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // The numbers agree with the onPremise option, where 0 also stands for the cloud: a cloud
    // registration gives 0, any other 1. On failure *kind stays as it was.
    return OnClient(client, [&](Client& made) { *kind = made.IsCloudRegistration() ? 0 : 1; });
}

zub_error* zub_get_registration_server_address(zub_client* client, char* buffer, size_t size,
                                               size_t* length) noexcept
{
    return TextEntry(client, &Client::GetRegistrationServerAddress, buffer, size, length);
}

zub_error* zub_get_registration_cluster_id(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetRegistrationClusterId, buffer, size, length);
}

zub_error* zub_get_registration_tenant_id(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetRegistrationTenantId, buffer, size, length);
}

zub_error* zub_get_zmq_address(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetZmqAddress, buffer, size, length);
}

zub_error* zub_get_zmq_public_key(zub_client* client, char* buffer, size_t size, size_t* length) noexcept
{
    return TextEntry(client, &Client::GetZmqPublicKey, buffer, size, length);
}

zub_error* zub_unregister_with_credentials(zub_client* client, const char* login, const char* password,
                                           bool force) noexcept
{
    // Only null is refused; an empty login or password goes on to the client.
    if (!client || !login || !password) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [&](Client& made) { made.UnregisterWithCredentials(login, password, force); });
}

zub_error* zub_unregister_with_token(zub_client* client, const char* token, bool force) noexcept
{
    if (!client || !token) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [&](Client& made) { made.UnregisterWithToken(token, force); });
}

zub_error* zub_unregister(zub_client* client, bool force) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [&](Client& made) { made.Unregister(force); });
}

zub_error* zub_set_client_connect_callback(zub_client* client, uint32_t timeout_ms, zub_connect_decision decision,
                                           void* user_data) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // decision is not tested here, so a null one reaches the client unchanged, as does a time-out
    // of 0.
    return OnClient(client, [&](Client& made) { made.SetConnectCallback(timeout_ms, decision, user_data); });
}

zub_error* zub_send_request(zub_client* client, const ZubRequest* request, ZubResponse** response) noexcept
{
    if (!client || !request || !response) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // release hands the answer over as a raw pointer that the caller then owns. If SendRequest
    // throws, *response is not written, so the caller must not use it after an error unless it was
    // set beforehand.
    return OnClient(client, [&](Client& made) { *response = made.SendRequest(*request).release(); });
}

// Like the other entries without an output argument, tells its outcome by the returned error
// alone.
zub_error* zub_abort(zub_client* client) noexcept
{
    if (!client) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return OnClient(client, [](Client& made) { made.Abort(); });
}

}  // extern "C"
