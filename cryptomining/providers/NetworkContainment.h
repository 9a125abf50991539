#pragma once

// Whether an input network lies in a matcher network: a host matcher (full prefix) compares the
// addresses; otherwise the matcher's prefix must be shorter than the input's and the input's
// address, cut to the matcher's prefix, must be the matcher's network.

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace Morvane::Dravik::CryptominingProtection::Providers {

bool LiesIn(const boost::asio::ip::network_v4& input, const boost::asio::ip::network_v4& matcher);
// The scope identifier is part of the address.
bool LiesIn(const boost::asio::ip::network_v6& input, const boost::asio::ip::network_v6& matcher);

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
