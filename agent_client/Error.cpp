/*
 * Carries a C record over into a C++ exception that owns copies of its texts.
 */
#include "agent_client/Error.h"

namespace Zub {
namespace {

std::string TextOrEmpty(const char* text)
{
    return text ? std::string(text) : std::string();
}

}  // namespace

Error::Error(const zub_error& record)
    : rc_(record.rc),
      message_(TextOrEmpty(record.message)),
      domain_(TextOrEmpty(record.domain)),
      code_(TextOrEmpty(record.code)),
      httpCode_(record.httpCode)
{
}

void ThrowIfFailed(zub_error* record)
{
    if (!record) {
        return;
    }
    // A record with code 0 counts as success but must still be released.
    if (record->rc == ZUB_NO_ERROR) {
        zub_error_free(record);
        return;
    }
    // Copied before the release, which frees the texts the record points to.
    const Error failure(*record);
    zub_error_free(record);
    throw failure;
}

}  // namespace Zub
