/*
 * Builds the placeholder from the secret's size alone, without reading its bytes.
 */
#include "common/logging/Redacted.h"

namespace Morvane::Dravik::Logging {

std::string Redacted(std::string_view secret)
{
    return "<redacted: " + std::to_string(secret.size()) + " bytes>";
}

}  // namespace Morvane::Dravik::Logging
