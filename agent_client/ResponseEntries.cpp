// The response entries of Zub.h.

#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubResponse.h"

#include <cstring>
#include <string>

using namespace Zub;

extern "C" {

zub_error* zub_response_get_http_code(const ZubResponse* response, int32_t* http_code) noexcept
{
    if (!response || !http_code) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    *http_code = response->httpCode;
    return nullptr;
}

// The buffer may not be null even when the caller just wants the length; a small size with a real
// buffer gives it through the error path.
zub_error* zub_response_get_status_message(const ZubResponse* response, char* buffer, size_t size,
                                           size_t* length) noexcept
{
    if (!response || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return GuardedEntry([&]() -> zub_error* {
        const std::string status = response->GetStatusMessage();
        // *length is left untouched in this case.
        if (status.empty()) {
            return MakeError(ZUB_INVALID_ARGUMENT, "status line is empty");
        }
        *length = status.size() + 1;
        // The length includes the terminating zero: "OK" needs 3, so a size of 2 is refused with
        // *length already set for a second try.
        if (size < *length) {
            return MakeError(ZUB_BUFFER_TOO_SMALL);
        }
        std::memcpy(buffer, status.data(), status.size());
        // Fills the whole rest of the buffer, which also supplies the terminator: "OK" in 8 bytes
        // is followed by 6 zeros.
        std::memset(buffer + status.size(), 0, size - status.size());
        return nullptr;
    });
}

// The callbacks are required by contract; a null one is refused rather than called.
zub_error* zub_response_for_each_header(const ZubResponse* response, zub_header_callback callback,
                                        void* user_data) noexcept
{
    if (!response || !callback) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return GuardedEntry([&] {
        // The callback gets pointers into the strings of the current step, so it must copy what it
        // wants to keep.
        response->ForEachHeader([&](const std::string& name, const std::string& value) {
            callback(name.c_str(), value.c_str(), user_data);
        });
    });
}

zub_error* zub_response_get_body(const ZubResponse* response, zub_body_callback callback, void* first_user_data,
                                 void* second_user_data) noexcept
{
    if (!response || !callback) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Runs once, for an empty body too. The body is passed as pointer and size and belongs to the
    // response, so the pointer must not be used after zub_response_free.
    callback(response->body.data(), response->body.size(), first_user_data, second_user_data);
    return nullptr;
}

zub_error* zub_response_free(ZubResponse* response) noexcept
{
    if (!response) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    delete response;
    return nullptr;
}

}  // extern "C"
