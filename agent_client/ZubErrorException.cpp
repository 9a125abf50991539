/*
 * Takes the texts by value and moves them into the fields, so the exception outlives the answer it
 * describes.
 */
#include "agent_client/ZubErrorException.h"

#include <utility>

namespace Zub {

ZubErrorException::ZubErrorException(std::int32_t rc, std::string message, std::string domain, std::string code,
                                     std::int32_t httpCode)
    : rc_(rc), message_(std::move(message)), domain_(std::move(domain)), code_(std::move(code)), httpCode_(httpCode)
{
}

}  // namespace Zub
