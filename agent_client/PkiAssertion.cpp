/*
 * Builds an assertion from the unit name and a random nonce, signs that text with the key pair and
 * joins text and signature, each in Base64, with a dot.
 */
#include "agent_client/PkiAssertion.h"

#include "agent_client/Settings.h"
#include "agent_client/SignRs256.h"
#include "common/encoding/Base64.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace Zub {

std::uint16_t NonceFromDraws(const std::function<std::uint32_t()>& draw)
{
    for (;;) {
        const std::uint32_t value = draw();
        // 4294967295 is 65535 times 65537, so dropping the top value leaves every remainder
        // equally likely. The result runs from 1 to 65535: a draw of 65534 gives 65535, and 65535
        // gives 1.
        if (value != std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint16_t>(value % 65535 + 1);
        }
    }
}

std::uint32_t SystemRandomDraw()
{
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0) {
            // An interrupted call filled nothing, so it is repeated at the same offset.
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "can't draw a random number");
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

std::string MakePkiAssertion(const ZubRsaKeyPair& pair)
{
    const std::string text = UnitName() + ":" + std::to_string(NonceFromDraws(SystemRandomDraw));
    const std::string signature = SignRs256(pair, text);
    return Morvane::Dravik::Common::Base64Encode(text) + "." + Morvane::Dravik::Common::Base64Encode(signature);
}

}  // namespace Zub
