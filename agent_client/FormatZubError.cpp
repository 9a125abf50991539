#include "agent_client/FormatZubError.h"

#include "agent_client/ErrorCodeText.h"
#include "agent_client/Log.h"

namespace Zub {

std::string ZubErrorLine(const ZubErrorException& exception)
{
    std::string line = "zub error: " + std::string(ErrorCodeText(exception.Rc())) +
                       " (rc=" + std::to_string(exception.Rc()) + ")";
    if (exception.HttpCode() != 0) {
        line += ", http = {.httpCode = " + std::to_string(exception.HttpCode()) + ", .domain = " + exception.Domain() +
                ", .code = " + exception.Code() + "}";
    }
    return line;
}

void FormatZubError(const ZubErrorException& exception) noexcept
{
    try {
        Log(ZUB_LOG_ERR, ZubErrorLine(exception));
    } catch (...) {
        // Out of memory while making the line: the failure is still reported by its record.
    }
}

}  // namespace Zub
