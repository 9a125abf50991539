/*
 * Looks up the fixed text of an error code, for C++ callers as a view and for C callers as a copy
 * into their buffer.
 */
#include "agent_client/ErrorCodeText.h"

#include "agent_client/Zub.h"

#include <cstring>
#include <iterator>

namespace Zub {
namespace {

// The code is the index, so the order must follow the codes' values.
constexpr std::string_view StandardTexts[] = {
    "No error",
    "A null pointer was passed as an argument",
    "Not enough memory",
    "Connection error",
    "Server returned an incorrect response",
    "Incorrect credentials",
    "Invalid argument is provided",
    "Internal error has occured",
    "Methos is not implemented yet",
    "Token signature is invalid",
    "Token's verification failed",
    "Passed buffer is too small",
    "Operation was aborted by from client's side",
};
// Catches a missing or extra text, but not two that changed places.
static_assert(std::size(StandardTexts) == ZUB_ABORTED + 1);

}  // namespace

std::string_view ErrorCodeText(std::int32_t code) noexcept
{
    if (code < 0 || code >= static_cast<std::int32_t>(std::size(StandardTexts))) {
        return {};
    }
    return StandardTexts[code];
}

}  // namespace Zub

extern "C" int32_t zub_error_code_text(int32_t code, char* buffer, size_t size, size_t* length) noexcept
{
    if (!length) {
        return ZUB_NULL_ARGUMENT;
    }
    const std::string_view text = Zub::ErrorCodeText(code);
    *length = text.size() + 1;
    // Size is tested before buffer, so a NULL buffer with size 0 serves to ask for the length. "No
    // error" needs 9 bytes, its 8 characters and the final zero.
    if (size < *length) {
        return ZUB_BUFFER_TOO_SMALL;
    }
    if (!buffer) {
        return ZUB_NULL_ARGUMENT;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ZUB_NO_ERROR;
}
