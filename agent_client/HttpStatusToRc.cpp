/*
 * Tests the ranges from the top down, so 404 fails the first test and stops at the second, giving
 * ZUB_INCORRECT_CREDENTIALS.
 */
#include "agent_client/HttpStatusToRc.h"

#include "agent_client/Zub.h"

namespace Zub {

std::int32_t HttpStatusToRc(std::int32_t httpStatus) noexcept
{
    if (httpStatus >= 500) {
        return ZUB_CONNECTION_ERROR;
    }
    if (httpStatus >= 400) {
        return ZUB_INCORRECT_CREDENTIALS;
    }
    if (httpStatus >= 200 && httpStatus < 300) {
        return ZUB_NO_ERROR;
    }
    return ZUB_INCORRECT_RESPONSE;
}

}  // namespace Zub
