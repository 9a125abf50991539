/*
 * Draws sixteen random bytes and writes them as UUID text. NewAgentId passes on only a full array,
 * and FormatAgentId overwrites the version and variant bits in its own copy.
 */
#include "agent_client/AgentId.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <sys/random.h>

namespace Zub {

std::string FormatAgentId(std::array<std::uint8_t, 16> bytes)
{
    // For example 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    std::string text;
    char digits[3];
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        std::snprintf(digits, sizeof digits, "%02x", bytes[index]);
        text += digits;
    }
    return text;
}

std::string NewAgentId()
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each call continues after those already
        // filled.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "can't draw an agent id");
        }
        filled += static_cast<std::size_t>(got);
    }
    return FormatAgentId(bytes);
}

}  // namespace Zub
