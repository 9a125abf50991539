#pragma once

// The record of a remote accessor: a network connection that changes files on a share.
//
//   LOG_INFO << "Restoring files of " << connection;   // Restoring files of [17, S-1-5-18 (SID)]

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis {

enum class AddressFamily : std::uint32_t { IPv4 = 0, IPv6 = 1, Other = 2 };

struct ConnectionInfo {
    std::uint64_t connectionId = 0;               // the driver's identity of the connection
    std::wstring sid;                             // the remote user's security identifier as text
    std::wstring address;                         // the peer's IP address as text
    AddressFamily addressFamily = AddressFamily::IPv4;
    std::uint16_t port = 0;
    boost::optional<std::wstring> hostName;
    boost::optional<std::wstring> accountName;    // domain, backslash, user name

    // All seven fields; an absent text differs from a present empty one.
    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// "[" connection id in decimal ", " SID as UTF-8 " (SID)]"; the stream is left in decimal. Never
// throws: control characters in the SID are escaped as in every log line, and a unit that is no
// Unicode character is written as an escape (a lone surrogate 0xD800 as "\uD800").
std::ostream& operator<<(std::ostream& stream, const ConnectionInfo& info);

}  // namespace Morvane::Dravik::Tervalis
