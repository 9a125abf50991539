// The request entries of Zub.h.

#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Log.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubRequest.h"

#include <stdexcept>
#include <string>

using namespace Zub;

extern "C" {

// A null body is accepted if its length is 0. The new request is stored in *request before it is
// filled.
zub_error* zub_request_create(const char* method, const char* path, const char* body, size_t body_length,
                              ZubRequest** request) noexcept
{
    if (!method || !path || !request || (!body && body_length != 0)) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return GuardedEntry([&]() -> zub_error* {
        *request = new ZubRequest;
        try {
            (*request)->method = method;
            (*request)->path = path;
            // Copying by length keeps zero bytes inside the body, and the test keeps a null body
            // away from assign.
            if (body_length != 0) {
                (*request)->body.assign(body, body_length);
            }
        } catch (const std::runtime_error& failure) {
            // The caller releases the partly filled request it now holds.
            Log(ZUB_LOG_ERR, std::string("unable to create a http request: ") + failure.what());
            return MakeError(ZUB_INVALID_ARGUMENT, failure.what());
        }
        return nullptr;
    });
}

zub_error* zub_request_free(ZubRequest* request) noexcept
{
    if (!request) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    delete request;
    return nullptr;
}

zub_error* zub_request_add_header(ZubRequest* request, const char* name, const char* value) noexcept
{
    if (!request || !name || !value) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Each call appends a finished line: "Accept" and "text/plain" give "Accept: text/plain", and
    // a repeated name adds a second line instead of replacing the first. Appending may allocate,
    // and an exception leaving a noexcept function would end the process, hence the guard.
    return GuardedEntry([&] { request->headers.push_back(std::string(name) + ": " + value); });
}

zub_error* zub_request_set_connect_callback(ZubRequest* request, uint32_t timeout_ms, zub_connect_decision decision,
                                            void* user_data) noexcept
{
    if (!request) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Replaces the whole policy. A timeout of 0 counts as not set, and user_data is kept as a bare
    // pointer, so it must stay valid while the policy can be used.
    request->connectCallback = RetryPolicy{timeout_ms, decision, user_data};
    return nullptr;
}

}  // extern "C"
