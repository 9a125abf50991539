/*
 * Finds the host name of a numeric address within a time limit. LookupHostName parses the address
 * into a shared block, starts a detached thread that runs the resolver on it, and waits on the
 * block's condition variable. The thread stores the answer and sets the done flag under the mutex;
 * the caller then translates the code or converts the name. Because both sides hold the block
 * through a shared pointer, either may finish first.
 */
#include "platform/net/HostNameLookup.h"

#include "platform/text/TextConversion.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace Morvane::Platform::Net {

namespace {

constexpr std::uint32_t WsaInvalidArgument = 10022;      // WSAEINVAL
constexpr std::uint32_t WsaFamilyNotSupported = 10047;   // WSAEAFNOSUPPORT
constexpr std::uint32_t WsaHostNotFound = 11001;         // WSAHOST_NOT_FOUND
constexpr std::uint32_t WsaNoRecovery = 11003;           // WSANO_RECOVERY
constexpr std::uint32_t WsaNoData = 11004;               // WSANO_DATA
constexpr std::uint32_t WsaNotEnoughMemory = 8;          // WSA_NOT_ENOUGH_MEMORY
constexpr std::uint32_t WsaTypeNotFound = 10109;         // WSATYPE_NOT_FOUND
constexpr std::uint32_t WsaSocketTypeNotSupported = 10044;  // WSAESOCKTNOSUPPORT
constexpr std::uint32_t WsaFault = 10014;                // WSAEFAULT

constexpr socklen_t HostCapacity = 1025;
constexpr socklen_t ServiceCapacity = 32;

// What the resolver thread and the caller share; the last of them to let go frees it.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable answered;
    // The condition the caller waits for, guarded by the mutex. It covers an answer that arrives
    // before the wait begins, and wake-ups without an answer.
    bool done = false;
    int eai = 0;
    // Kept here and not on the caller's stack, because the resolver may still read it after the
    // caller has timed out and returned.
    sockaddr_storage address{};
    socklen_t length = 0;
    char host[HostCapacity] = {};
    char service[ServiceCapacity] = {};
};

}  // namespace

std::uint32_t WinsockErrorFromEai(int eai) noexcept
{
    switch (eai) {
    case 0: return 0;
    case EAI_AGAIN: return WinsockTryAgain;
    case EAI_BADFLAGS: return WsaInvalidArgument;
    case EAI_FAIL: return WsaNoRecovery;
    case EAI_FAMILY: return WsaFamilyNotSupported;
    case EAI_MEMORY: return WsaNotEnoughMemory;
    case EAI_NONAME: return WsaHostNotFound;
    case EAI_NODATA: return WsaNoData;
    case EAI_ADDRFAMILY: return WsaNoData;
    case EAI_SERVICE: return WsaTypeNotFound;
    case EAI_SOCKTYPE: return WsaSocketTypeNotSupported;
    case EAI_OVERFLOW: return WsaFault;
    case EAI_SYSTEM: return WsaNoRecovery;
    default: return WsaNoRecovery;
    }
}

HostNameResult LookupHostName(const std::wstring& address, int family, std::uint16_t port,
                              std::chrono::milliseconds timeout, NameResolver resolver)
{
    auto pending = std::make_shared<PendingLookup>();
    const std::string text = Text::WideToUtf8(address);
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(pending->address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // inet_pton gives 1 only for a well-formed numeric address, so a host name or an empty
        // text ends here, before a thread is started.
        if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1) {
            return {WsaInvalidArgument, std::nullopt};
        }
        pending->length = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(pending->address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) != 1) {
            return {WsaInvalidArgument, std::nullopt};
        }
        pending->length = sizeof(sockaddr_in6);
    } else {
        return {WsaFamilyNotSupported, std::nullopt};
    }
    // An empty std::function tests false, so leaving the argument out selects the system's
    // getnameinfo.
    if (!resolver) {
        resolver = [](const sockaddr* a, socklen_t l, char* h, socklen_t hl, char* s, socklen_t sl, int f) {
            return ::getnameinfo(a, l, h, hl, s, sl, f);
        };
    }

    // The lambda holds its own reference to the block and its own resolver, and captures nothing
    // by reference. That is what allows the detach: a capture of a local would dangle once a
    // timed-out call returns.
    std::thread([pending, resolver = std::move(resolver)] {
        // Runs without the mutex. If it were held here, wait_for could not take it back at the
        // time-out, and the caller would be stuck for as long as the resolver takes.
        const int eai = resolver(reinterpret_cast<const sockaddr*>(&pending->address), pending->length, pending->host,
                                 HostCapacity, pending->service, ServiceCapacity, NI_NUMERICSERV);
        std::lock_guard lock(pending->mutex);
        pending->eai = eai;
        pending->done = true;
        pending->answered.notify_all();
    }).detach();

    std::unique_lock lock(pending->mutex);
    // On a time-out the block is left to the thread, whose late answer goes unread. The lock is
    // held again when the wait ends, so the fields below are read under it.
    if (!pending->answered.wait_for(lock, timeout, [&] { return pending->done; })) {
        return {WinsockTryAgain, std::nullopt};
    }
    if (pending->eai != 0) {
        return {WinsockErrorFromEai(pending->eai), std::nullopt};
    }
    // Ends the text inside the buffer even if a replaced resolver filled it without a terminator.
    pending->host[HostCapacity - 1] = '\0';
    return {0, Text::Utf8ToWide(pending->host)};
}

std::uint32_t WinsockStartup(std::uint16_t) noexcept
{
    return 0;
}

void WinsockCleanup() noexcept {}

}  // namespace Morvane::Platform::Net
