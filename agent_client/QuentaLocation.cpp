/*
 * Cuts host and port out of a location by position: what follows the last '/' is split at its
 * first ':'.
 */
#include "agent_client/QuentaLocation.h"

#include <stdexcept>

namespace Morvane::Dravik::Kesh::Auth {

std::pair<std::string, std::int32_t> ParseQuentaLocation(std::string_view location)
{
    const std::size_t slash = location.rfind('/');
    if (slash == std::string_view::npos) {
        throw std::runtime_error("Unable to find address of quenta");
    }
    const std::string_view authority = location.substr(slash + 1);
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) {
        throw std::runtime_error("Unable to find port of quenta");
    }
    const std::string portText(authority.substr(colon + 1));
    std::int32_t port = 0;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(portText, &used);
        // This must come before the cast, which would turn 4294967297 into 1. The exception is
        // caught by the handler below, so it gets the same text as an overflow in stoll itself.
        if (value < INT32_MIN || value > INT32_MAX) {
            throw std::out_of_range("port");
        }
        port = static_cast<std::int32_t>(value);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::runtime_error("stoi argument out of range");
    }
    // The alert client takes the port as 16 bits.
    if (port < 1 || port > 65535) {
        throw std::runtime_error("Unable to find port of quenta");
    }
    return {std::string(authority.substr(0, colon)), port};
}

}  // namespace Morvane::Dravik::Kesh::Auth
