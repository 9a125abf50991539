#pragma once

// The reverse look-up of a peer's host name, and the start and end of the socket layer's use.
//
//   HostNameResult result = LookupHostName(L"127.0.0.1", AF_INET, 445, std::chrono::seconds(3));
//   // result.status 0, result.hostName L"localhost"
//
// The address is asked with getnameinfo and a numeric service (host name up to 1025, service up
// to 32 characters); an address without a name gives its numeric text, as the system answers.
// Failures are Winsock numbers: the EAI_* codes of getnameinfo through WinsockErrorFromEai,
// 10022 (WSAEINVAL) for an address text that is not one of the family, 10047
// (WSAEAFNOSUPPORT) for a family other than AF_INET and AF_INET6.
//
// A look-up is a network call, so it has a time-out: getnameinfo runs on a thread of its own,
// started for the call; when it has not answered in time the result is 11002 (WSATRY_AGAIN) and
// the thread is left to finish alone (it owns everything it uses). The resolver can be replaced
// for a test, which never uses the network. Any thread.
//
// Stand-in: Winsock's start and clean-up have no Linux meaning; WinsockStartup answers 0 and
// WinsockCleanup does nothing.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Morvane::Platform::Net {

struct HostNameResult {
    std::uint32_t status = 0;  // 0 or a Winsock error number
    std::optional<std::wstring> hostName;
};

// getnameinfo's shape: (address, its length, host, host size, service, service size, flags).
using NameResolver = std::function<int(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>;

// address: text in the family's form; family: AF_INET or AF_INET6; port in host order.
HostNameResult LookupHostName(const std::wstring& address, int family, std::uint16_t port,
                              std::chrono::milliseconds timeout, NameResolver resolver = {});

// The Winsock number of an EAI_* code of getaddrinfo/getnameinfo (WSAHOST_NOT_FOUND 11001 for
// EAI_NONAME, WSATRY_AGAIN 11002 for EAI_AGAIN, WSANO_RECOVERY 11003 for EAI_FAIL and
// EAI_SYSTEM, ...); 11003 for a code the table does not know.
std::uint32_t WinsockErrorFromEai(int eai) noexcept;

inline constexpr std::uint32_t WinsockTryAgain = 11002;

std::uint32_t WinsockStartup(std::uint16_t version) noexcept;
void WinsockCleanup() noexcept;

}  // namespace Morvane::Platform::Net
