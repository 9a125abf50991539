/*
 * Both overloads share one template, which is told the address length in bits to recognise a host
 * matcher.
 */
#include "cryptomining/providers/NetworkContainment.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

namespace {

template <class Network>
bool NetworkLiesIn(const Network& input, const Network& matcher, unsigned short hostLength)
{
    // Must come first: a host input against a host matcher has equal prefixes and would fail the
    // next test.
    if (matcher.prefix_length() == hostLength) {
        return input.address() == matcher.address();
    }
    if (matcher.prefix_length() >= input.prefix_length()) {
        return false;
    }
    return Network(input.address(), matcher.prefix_length()).network() == matcher.network();
}

}  // namespace

bool LiesIn(const boost::asio::ip::network_v4& input, const boost::asio::ip::network_v4& matcher)
{
    return NetworkLiesIn(input, matcher, 32);
}

bool LiesIn(const boost::asio::ip::network_v6& input, const boost::asio::ip::network_v6& matcher)
{
    return NetworkLiesIn(input, matcher, 128);
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
