/*
 * Runs the DNS, IPv4, IPv6 and port matcher providers through one cycle: add matchers, query an
 * input for a process, then check HasMatch, the callback, the log and the last record. The table
 * tests share RunCases, which builds a new provider for each row, while the later tests drive a
 * provider by hand to cover clearing, unmonitoring, failing expressions and threads. Matches pile
 * up per process and are found by matcher id, but the last record follows only the latest input.
 */
#include "cryptomining/providers/DNSProvider.h"
#include "cryptomining/providers/IPv4Provider.h"
#include "cryptomining/providers/IPv6Provider.h"
#include "cryptomining/providers/PortProvider.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers {
namespace {

using boost::asio::ip::make_network_v4;
using boost::asio::ip::make_network_v6;
using Morvane::Testing::ScopedLogCapture;

// The value 4711 is also written out in the expected log texts below, so the two have to change
// together.
const ProcessId Pid{4711};
const ProcessId OtherPid{4712};

// Counts the callback's calls per process.
template <class Provider>
std::vector<std::uint32_t>& RecordCalls(Provider& provider)
{
    // Being static in a template, there is one vector for each provider type, not for each
    // provider. A second call for the same type empties what the first one recorded.
    static std::vector<std::uint32_t> calls;
    calls.clear();
    // The lambda needs no capture because the vector is static, so the returned reference also
    // outlives the provider.
    provider.Callback = [](const ProcessId& pid) { calls.push_back(pid.Value()); };
    return calls;
}

// One row: matchers, one input of Pid, and the ids that must have matched.
template <class Provider>
struct Case {
    std::string name;
    std::vector<typename Provider::Matcher> matchers;
    typename Provider::Input input;
    // Ids are positions in matchers, counted from 0; empty means that the input must match
    // nothing.
    std::vector<MatcherId> matched;
};

template <class Provider>
void RunCases(const std::vector<Case<Provider>>& cases)
{
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new provider per row starts its ids at 0, which is what lets the loop below use the
        // row's positions as ids.
        Provider provider;
        auto& calls = RecordCalls(provider);
        // Opened before the matchers are added, so the count at the end also shows that adding one
        // logs nothing.
        ScopedLogCapture log;
        for (const auto& matcher : row.matchers) {
            provider.AddMatcher(matcher);
        }
        provider.Query(Pid, row.input);
        // Asks for each id on its own, so a matcher that hits without being listed fails as well.
        // In "two matchers hit" ids 0 and 2 must hold and id 1 must not.
        for (MatcherId id = 0; id < row.matchers.size(); ++id) {
            const bool expected = std::find(row.matched.begin(), row.matched.end(), id) != row.matched.end();
            EXPECT_EQ(provider.HasMatch(Pid, std::vector<MatcherId>{id}), expected) << "matcher " << id;
        }
        // The callback runs once per matching query however many matchers hit, while the log gets
        // one line per hit: ids {0, 2} give one call and two lines.
        EXPECT_EQ(calls.size(), row.matched.empty() ? 0U : 1U);
        EXPECT_EQ(log.Messages().size(), row.matched.size());
    }
}

TEST(MatcherProviderTest, DNSNamesMatchOnlyWhole)
{
    // "mining" occurs inside the name but does not cover it, so it must not match; ".*example" and
    // "pool.*" do cover it from start to end.
    RunCases<DNSProvider>({
        {"full match", {boost::wregex(L"pool\\.mining\\.example")}, L"pool.mining.example", {0}},
        {"part of the name", {boost::wregex(L"mining")}, L"pool.mining.example", {}},
        {"no matchers", {}, L"pool.mining.example", {}},
        {"two matchers hit", {boost::wregex(L".*example"), boost::wregex(L"x"), boost::wregex(L"pool.*")},
         L"pool.mining.example", {0, 2}},
    });
}

TEST(MatcherProviderTest, IPv4NetworksContainHostAddresses)
{
    // A single address is passed as a /32 network because the provider's input type is a network.
    // The "same host" row matters because a strict subnet test would reject two equal networks.
    const auto host = make_network_v4("10.1.2.3/32");
    RunCases<IPv4Provider>({
        {"10.0.0.0/8", {make_network_v4("10.0.0.0/8")}, host, {0}},
        {"other /8", {make_network_v4("11.0.0.0/8")}, host, {}},
        {"same host", {make_network_v4("10.1.2.3/32")}, host, {0}},
        {"other host", {make_network_v4("10.1.2.3/32")}, make_network_v4("10.1.2.4/32"), {}},
        {"everything", {make_network_v4("0.0.0.0/0")}, make_network_v4("192.0.2.1/32"), {0}},
    });
}

TEST(MatcherProviderTest, IPv6NetworksContainHostAddresses)
{
    // A /64 fixes the first four groups, so ...:12::7 lies inside and ...:13::7, which differs in
    // the fourth group, lies outside.
    RunCases<IPv6Provider>({
        {"in /64", {make_network_v6("2001:db8:abcd:12::/64")}, make_network_v6("2001:db8:abcd:12::7/128"), {0}},
        {"outside /64", {make_network_v6("2001:db8:abcd:12::/64")}, make_network_v6("2001:db8:abcd:13::7/128"), {}},
        {"same host", {make_network_v6("2001:db8::1/128")}, make_network_v6("2001:db8::1/128"), {0}},
    });
}

TEST(MatcherProviderTest, PortRangesIncludeBothEnds)
{
    // Both ends belong to the range: 1000 and 2000 match {1000, 2000}, while 999 and 2001 do not.
    // Equal ends make a range of one port.
    RunCases<PortProvider>({
        {"443 only", {PortRange{443, 443}}, std::uint16_t{443}, {0}},
        {"444 outside 443", {PortRange{443, 443}}, std::uint16_t{444}, {}},
        {"low end", {PortRange{1000, 2000}}, std::uint16_t{1000}, {0}},
        {"high end", {PortRange{1000, 2000}}, std::uint16_t{2000}, {0}},
        {"below", {PortRange{1000, 2000}}, std::uint16_t{999}, {}},
        {"above", {PortRange{1000, 2000}}, std::uint16_t{2001}, {}},
    });
}

TEST(MatcherProviderTest, IdsCountFromZeroAgainAfterClearing)
{
    PortProvider provider;
    EXPECT_EQ(provider.AddMatcher({1, 1}), 0U);
    EXPECT_EQ(provider.AddMatcher({2, 2}), 1U);
    EXPECT_EQ(provider.AddMatcher({3, 3}), 2U);
    // Clearing restarts the numbering, so an id kept from before would now name another matcher:
    // id 0 was {1, 1} and becomes {4, 4}.
    provider.ClearMatchers();
    EXPECT_EQ(provider.AddMatcher({4, 4}), 0U);
}

TEST(MatcherProviderTest, LogLineNamesProviderProcessAndMatcher)
{
    PortProvider provider;
    provider.AddMatcher({1, 10});
    // Only this second range holds 3333, so the log line must carry id 1 and not the first id or
    // the number of hits.
    provider.AddMatcher({3333, 3333});
    ScopedLogCapture log;
    provider.Query(Pid, 3333);
    EXPECT_TRUE(log.Contains("Port query from process ID [4711 (system-wide)] matches matcher ID: 1"));
}

TEST(MatcherProviderTest, QueryWithoutMatchersStillRecordsTheLastInputWhereRecordsAreKept)
{
    DNSProvider dns;
    PortProvider ports;
    auto& calls = RecordCalls(dns);
    ScopedLogCapture log;
    dns.Query(Pid, L"pool.mining.example");
    ports.Query(Pid, 3333);
    // Without matchers the query is still recorded, but it neither calls back nor logs.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.Messages().empty());
    const auto record = dns.GetLastMatch(Pid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Input, L"pool.mining.example");
    // An empty Matcher in a record means that the input was seen and hit nothing, unlike an empty
    // record, which means that no input is kept.
    EXPECT_FALSE(record->Matcher);
    EXPECT_EQ(ports.GetLastInput(Pid), std::optional<std::uint16_t>(3333));
    EXPECT_FALSE(ports.GetLastMatch(Pid)->Matcher);
}

TEST(MatcherProviderTest, MatchesStickWhileTheLastRecordFollowsTheLatestInput)
{
    DNSProvider dns;
    const auto id = dns.AddMatcher(boost::wregex(L"pool\\.mining\\.example"));
    dns.Query(Pid, L"pool.mining.example");
    auto record = dns.GetLastMatch(Pid);
    ASSERT_TRUE(record && record->Matcher);
    // The record carries the expression itself, not just its id.
    EXPECT_EQ(record->Matcher->str(), L"pool\\.mining\\.example");

    // This second name hits nothing. It replaces the last record but leaves the earlier match in
    // place, so HasMatch and GetLastMatch answer differently from here on.
    dns.Query(Pid, L"www.example.org");
    EXPECT_TRUE(dns.HasMatch(Pid, std::vector<MatcherId>{id}));
    record = dns.GetLastMatch(Pid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Input, L"www.example.org");
    EXPECT_FALSE(record->Matcher);

    // An empty id list is never a match, even for a process that has matches.
    EXPECT_FALSE(dns.HasMatch(Pid, std::vector<MatcherId>{}));
    EXPECT_FALSE(dns.HasMatch(OtherPid, std::vector<MatcherId>{id}));
}

TEST(MatcherProviderTest, UnmonitoringForgetsOneProcessAndClearingForgetsAll)
{
    PortProvider ports;
    const auto id = ports.AddMatcher({3333, 3333});
    ports.Query(Pid, 3333);
    ports.Query(OtherPid, 3333);

    // Drops the matches and the last input of this process only; OtherPid must keep its own.
    ports.UnmonitorProcess(Pid);
    EXPECT_FALSE(ports.HasMatch(Pid, std::vector<MatcherId>{id}));
    EXPECT_FALSE(ports.GetLastMatch(Pid));
    EXPECT_FALSE(ports.GetLastInput(Pid));
    EXPECT_TRUE(ports.HasMatch(OtherPid, std::vector<MatcherId>{id}));

    // Clearing the matchers also drops the stored matches and inputs. Since ids start at 0 again,
    // a match left over would count for a new matcher.
    ports.ClearMatchers();
    EXPECT_FALSE(ports.HasMatch(OtherPid, std::vector<MatcherId>{id}));
    EXPECT_FALSE(ports.GetLastInput(OtherPid));
}

TEST(MatcherProviderTest, AddressProvidersKeepNoLastRecords)
{
    IPv4Provider v4;
    IPv6Provider v6;
    // The /0 networks contain every address, so both queries surely match and the empty records
    // below cannot come from a miss.
    v4.AddMatcher(make_network_v4("0.0.0.0/0"));
    v6.AddMatcher(make_network_v6("::/0"));
    v4.Query(Pid, make_network_v4("10.1.2.3/32"));
    v6.Query(Pid, make_network_v6("2001:db8::1/128"));
    EXPECT_TRUE(v4.HasMatch(Pid, std::vector<MatcherId>{0}));
    EXPECT_TRUE(v6.HasMatch(Pid, std::vector<MatcherId>{0}));
    EXPECT_FALSE(v4.GetLastMatch(Pid));
    EXPECT_FALSE(v4.GetLastInput(Pid));
    EXPECT_FALSE(v6.GetLastMatch(Pid));
    EXPECT_FALSE(v6.GetLastInput(Pid));
}

TEST(MatcherProviderTest, AnExpressionThatExhaustsTheRegexLibraryCountsAsNoMatchAndIsLogged)
{
    DNSProvider dns;
    // The nested repeats can split a run of 40 letters in exponentially many ways, and each fails
    // at the final b. Boost.Regex gives up on such a search by throwing.
    const auto bad = dns.AddMatcher(boost::wregex(L"(a+)+$"));
    // Added after the bad expression to show that its failure does not end the query: id 1 must
    // still be tested and match.
    const auto good = dns.AddMatcher(boost::wregex(L"a+b"));
    std::atomic<int> calls{0};
    dns.Callback = [&calls](const ProcessId&) { ++calls; };
    ScopedLogCapture log;
    const std::wstring name = std::wstring(40, L'a') + L'b';

    // An exception leaving a thread's function ends the program, so running the query here also
    // proves that Query handles the failure itself.
    std::thread consumer([&] { dns.Query(Pid, name); });
    consumer.join();

    EXPECT_FALSE(dns.HasMatch(Pid, std::vector<MatcherId>{bad}));
    EXPECT_TRUE(dns.HasMatch(Pid, std::vector<MatcherId>{good}));
    // The one call comes from the good expression.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.ContainsSubstring("DNS query from process ID [4711 (system-wide)] could not be tested against "
                                      "matcher ID: 0"));
}

TEST(MatcherProviderTest, CallbackReplacedWhileAnotherThreadQueriesIsAlwaysCalledWhole)
{
    PortProvider ports;
    // Covers port 3333, so each query matches and has reason to call the callback while it is
    // being replaced.
    ports.AddMatcher({1, 65535});
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::thread consumer([&] {
        while (!done) {
            ports.Query(Pid, 3333);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        // Each function carries state of its own, so a torn function would crash or miscount.
        auto payload = std::make_shared<std::vector<int>>(64, round);
        // The function holds the payload by shared pointer, so replacing the callback must not
        // free the payload under a call in progress. The check on size and ends notices a payload
        // that is no longer whole.
        ports.Callback = [payload, &calls](const ProcessId&) {
            if (payload->size() == 64 && payload->front() == payload->back()) {
                ++calls;
            }
        };
    }
    // All 2000 replacements may be over before the consumer has run once. The last callback stays
    // set, so waiting for one call makes sure that the threads really met.
    while (calls == 0) {
        std::this_thread::yield();
    }
    done = true;
    consumer.join();
    ports.Callback = nullptr;
    EXPECT_FALSE(ports.Callback);
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers
