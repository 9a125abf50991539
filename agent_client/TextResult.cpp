/*
 * Copies a text and its terminating zero into a caller's buffer, or reports the size needed.
 */
#include "agent_client/TextResult.h"

#include "agent_client/ErrorCodeText.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"

#include <cstring>
#include <string>

namespace Zub {

void CopyTextResult(std::string_view text, char* buffer, std::size_t capacity, std::size_t* required)
{
    *required = text.size() + 1;
    // "abc" requires 4: a capacity of 3 throws, 4 fits exactly.
    if (capacity < *required) {
        throw ZubErrorException(ZUB_BUFFER_TOO_SMALL, std::string(ErrorCodeText(ZUB_BUFFER_TOO_SMALL)));
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

}  // namespace Zub
