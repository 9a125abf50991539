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

}  // namespace Zub
