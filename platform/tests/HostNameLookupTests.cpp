/*
 * Checks the lookup of a host name for an address, mostly with resolvers supplied by the tests, so
 * that answers, errors and delays are under their control. A table pairs addresses and resolver
 * results with the expected status, and further tests cover the system's own resolver, a resolver
 * that stalls past the time limit, and the Winsock start and end calls.
 */
#include "platform/net/HostNameLookup.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace Morvane::Platform::Net {
namespace {

using namespace std::chrono_literals;

// A resolver of the test's own: answers with `eai` and, on success, the host text, and records
// the length and port of the address it was given.
struct FakeResolver {
    int eai = 0;
    std::string host = "peer.example";
    // Shared, so what the returned resolver or a copy of it records is visible through this
    // object. It starts as a pair of zeros, which is how a test sees that the resolver was not
    // asked.
    std::shared_ptr<std::pair<socklen_t, std::uint16_t>> seen = std::make_shared<std::pair<socklen_t, std::uint16_t>>();

    NameResolver Resolver() const
    {
        // Captures copies rather than this object, so the resolver stays usable after the
        // FakeResolver is gone.
        return [eai = eai, host = host, seen = seen](const sockaddr* address, socklen_t length, char* out, socklen_t size,
                                                    char*, socklen_t, int flags) {
            EXPECT_EQ(flags, NI_NUMERICSERV);
            seen->first = length;
            seen->second = ntohs(address->sa_family == AF_INET
                                     ? reinterpret_cast<const sockaddr_in*>(address)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
            // The text is terminated only if the buffer is longer than the host name. On an error
            // the buffer is left untouched.
            if (eai == 0) std::strncpy(out, host.c_str(), size);
            return eai;
        };
    }
};

TEST(HostNameLookup, TableOfAddressesAndResolverAnswers)
{
    // The resolver's three errors each have a status of their own. Text that does not parse in the
    // given family gives 10022, which includes an IPv4 address passed as AF_INET6, while an
    // unknown family gives 10047. None of these refusals may reach the resolver. The lengths 16
    // and 28 are those of the IPv4 and IPv6 socket addresses.
    const struct {
        const wchar_t* address;
        int family;
        int eai;
        std::uint32_t status;
        socklen_t length;  // 0: the resolver is not asked
    } cases[] = {
        {L"10.1.2.3", AF_INET, 0, 0, 16},
        {L"fe80::1", AF_INET6, 0, 0, 28},
        {L"10.1.2.3", AF_INET, EAI_NONAME, 11001, 16},
        {L"10.1.2.3", AF_INET, EAI_AGAIN, 11002, 16},
        {L"10.1.2.3", AF_INET, EAI_FAIL, 11003, 16},
        {L"not an address", AF_INET, 0, 10022, 0},
        {L"10.1.2.3", AF_INET6, 0, 10022, 0},
        {L"10.1.2.3", 1234, 0, 10047, 0},
    };
    for (const auto& c : cases) {
        FakeResolver fake;
        fake.eai = c.eai;
        const HostNameResult result = LookupHostName(c.address, c.family, 445, 3s, fake.Resolver());
        EXPECT_EQ(result.status, c.status) << c.address << " family " << c.family;
        EXPECT_EQ(result.hostName.has_value(), c.status == 0) << c.address;
        if (result.hostName) {
            EXPECT_EQ(*result.hostName, L"peer.example");
        }
        EXPECT_EQ(fake.seen->first, c.length) << c.address;
        if (c.length) {
            EXPECT_EQ(fake.seen->second, 445) << c.address;
        }
    }
}

TEST(HostNameLookup, LoopbackAddressIsNamedByTheSystem)
{
    const HostNameResult result = LookupHostName(L"127.0.0.1", AF_INET, 80, 3s);
    ASSERT_EQ(result.status, 0u);
    ASSERT_TRUE(result.hostName);
    EXPECT_FALSE(result.hostName->empty());
}

TEST(HostNameLookup, ResolverThatDoesNotAnswerInTimeGivesTryAgain)
{
    // Both objects are shared with the resolver, because it can still be waiting on them, or just
    // waking, when this test returns.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    NameResolver stalling = [gate, released](const sockaddr*, socklen_t, char* out, socklen_t size, char*, socklen_t,
                                             int) {
        std::unique_lock lock(gate->first);
        gate->second.wait(lock, [&] { return *released; });
        std::strncpy(out, "late.example", size);
        return 0;
    };
    // The call has to return while the resolver is still blocked, so the resolver must run on
    // another thread. It writes its late answer after the call has ended, which means the buffer
    // it was given has to outlive the call.
    const HostNameResult result = LookupHostName(L"10.9.9.9", AF_INET, 445, 50ms, stalling);
    EXPECT_EQ(result.status, WinsockTryAgain);
    EXPECT_FALSE(result.hostName);
    {
        // The flag is set under the mutex, so the change cannot fall between the waiter's check of
        // it and its going to sleep, where the notification would be lost.
        std::lock_guard lock(gate->first);
        *released = true;
    }
    gate->second.notify_all();
}

TEST(HostNameLookup, WinsockStartsAndEndsWithoutAnything)
{
    EXPECT_EQ(WinsockStartup(0x0202), 0u);
    WinsockCleanup();
}

}  // namespace
}  // namespace Morvane::Platform::Net
