/*
 * Builds the exception's text from OpenSSL's error queue at construction, so what() returns a
 * stored string and later OpenSSL calls cannot change it.
 */
#include "agent_client/RsaException.h"

#include <openssl/err.h>

namespace Zub {
namespace {

std::string OldestQueuedError(const char* fallback)
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

}  // namespace

RsaException::RsaException(const char* fallback) : text_(OldestQueuedError(fallback)) {}

}  // namespace Zub
