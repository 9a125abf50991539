/*
 * Feeds written trace events to the DNS and IP event providers and checks which matcher queries
 * and log lines come out. A test builds an event as a JSON line with Dns or Ip, and Feed parses it
 * into a record and hands it to the provider's OnEvent. The provider asks the process collection
 * whether the pid is monitored and passes what it read to the matchers, which here only write into
 * one shared list. That list and the captured log are the results the tests compare, so both have
 * to be emptied between events that are judged apart.
 */
#include "cryptomining/providers/windows/DNSEtwProvider.h"
#include "cryptomining/providers/windows/EtwApi.h"
#include "cryptomining/providers/windows/IPEtwProvider.h"

#include "common/testing/LogCapture.h"
#include "platform/text/TextConversion.h"
#include "platform/trace/TraceEventLine.h"

#include <gtest/gtest.h>

#include <set>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;

// One overload for each input type the matchers take, so that the QueryLog template can write any
// of them by overload resolution.
std::string Text(const std::wstring& input) { return Platform::Text::WideToUtf8(input); }
std::string Text(const boost::asio::ip::network_v4& input) { return input.to_string(); }
std::string Text(const boost::asio::ip::network_v6& input) { return input.to_string(); }
std::string Text(std::uint16_t input) { return std::to_string(input); }

// A matcher provider that writes every query into a log shared by the providers of a test, so
// that the order of the queries shows.
template <class Interface>
class QueryLog final : public Interface {
public:
    // The log is kept by reference, so it has to outlive this object; several instances share it.
    QueryLog(std::string kind, std::vector<std::string>& log) : kind_(std::move(kind)), log_(log) {}
    void MonitorProcess(const ProcessId&) override {}
    void UnmonitorProcess(const ProcessId&) override {}
    // Each matcher gets the same ID, which does no harm here because this class never reports a
    // match.
    MatcherId AddMatcher(const typename Interface::Matcher&) override { return 0; }
    void ClearMatchers() override {}
    // An entry reads kind, pid, input, for example "port 1234 443".
    void Query(const ProcessId& pid, const typename Interface::Input& input) override
    {
        log_.push_back(kind_ + " " + std::to_string(pid.Value()) + " " + Text(input));
    }
    std::optional<typename Interface::Record> GetLastMatch(const ProcessId&) override { return std::nullopt; }
    std::optional<typename Interface::Input> GetLastInput(const ProcessId&) override { return std::nullopt; }
    bool HasMatch(const ProcessId&, MatcherIdRange) override { return false; }

private:
    std::string kind_;
    std::vector<std::string>& log_;
};

// Stands in for the real collection with a plain set of pids. The internal process ids passed in
// are ignored, so two processes on one pid can't be told apart here.
class MonitoredProcesses final : public ProcessCollectionInterface {
public:
    explicit MonitoredProcesses(std::set<std::uint32_t> pids) : pids_(std::move(pids)) {}
    void OnSessionDeleted() override {}
    AddResult Add(const ProcessId& pid, const InternalProcessId&) override
    {
        // The second member of insert's result is true only when the pid was not in the set
        // before.
        return pids_.insert(pid.Value()).second ? AddResult::Added : AddResult::Present;
    }
    bool Remove(const ProcessId& pid, const InternalProcessId&) override { return pids_.erase(pid.Value()) != 0; }
    void Clear() override { pids_.clear(); }
    bool Contains(const ProcessId& pid) override
    {
        // The pid is noted before the answer is worked out, so questions about unmonitored
        // processes are recorded too.
        asked.push_back(pid.Value());
        return pids_.count(pid.Value()) != 0;
    }
    std::optional<InternalProcessId> Find(const ProcessId& pid) override
    {
        // Goes through Contains, so a Find is recorded in asked as well. The internal id it gives
        // is simply the pid's number: 4242 gives 4242.
        return Contains(pid) ? std::optional(InternalProcessId(pid.Value())) : std::nullopt;
    }
    void ForEach(const std::function<void(const ProcessId&)>& function) override
    {
        for (std::uint32_t pid : pids_) function(ProcessId(pid));
    }
    std::vector<std::uint32_t> asked;

private:
    std::set<std::uint32_t> pids_;
};

class DNSAndIPEtwProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before the API is loaded, so that a test doesn't start from the binding an earlier
        // one left. If loading fails, the assertion keeps the test body from running.
        Trace::ResetTraceBinding();
        ASSERT_TRUE(LoadEtwApi());
    }
    void TearDown() override { ReleaseEtwApi(); }

    void Feed(EtwProvider& provider, const std::string& line)
    {
        Trace::TraceEvent event;
        std::string reason;
        // An assertion in a helper leaves only the helper. A line that doesn't parse marks the
        // test failed and never reaches the provider, but the test itself goes on.
        ASSERT_TRUE(Trace::ParseTraceEventLine(line, event, reason)) << reason;
        Trace::EventRecord record;
        record.EventHeader = event.header;
        // The record only points into event, which owns the bytes and the description. Both last
        // until Feed returns, so the pointers hold for the whole OnEvent call.
        record.UserData = event.userData.data();
        record.UserDataLength = static_cast<std::uint16_t>(event.userData.size());
        record.Description = event.description.get();
        provider.OnEvent(record);
    }

    // The pid goes into the event's header, which is where a DNS event carries its process.
    static std::string Dns(int event, int pid, const std::string& properties)
    {
        return R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":)" + std::to_string(event) +
               R"(,"pid":)" + std::to_string(pid) + R"(,"properties":[)" + properties + "]}";
    }
    // Has no header pid, unlike Dns: an IP event names its process in a property called PID, and
    // some cases leave it out on purpose.
    static std::string Ip(int event, const std::string& properties)
    {
        return R"({"provider":"7DD42A49-5329-4832-8DFD-43D979153A88","event":)" + std::to_string(event) +
               R"(,"properties":[)" + properties + "]}";
    }

    Morvane::Testing::ScopedLogCapture log_;
    // Declared ahead of the matchers, which hold a reference to it. The matchers and the process
    // collection in turn come before the two providers built on them.
    std::vector<std::string> queries_;
    QueryLog<RegexMatcherProviderInterface> dnsMatcher_{"dns", queries_};
    QueryLog<IPv4MatcherProviderInterface> ipv4Matcher_{"ipv4", queries_};
    QueryLog<IPv6MatcherProviderInterface> ipv6Matcher_{"ipv6", queries_};
    QueryLog<PortMatcherProviderInterface> portMatcher_{"port", queries_};
    MonitoredProcesses processes_{{1234, 4242}};
    DNSEtwProvider dns_{dnsMatcher_, processes_};
    IPEtwProvider ip_{ipv4Matcher_, ipv6Matcher_, portMatcher_, processes_};
};

TEST_F(DNSAndIPEtwProviderTest, IdentitiesAndEnableSettings)
{
    EXPECT_EQ(dns_.GetName(), L"DNS ETW Provider");
    EXPECT_EQ(Trace::FormatTraceGuid(dns_.GetGuid()), "1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
    EXPECT_EQ(dns_.GetLevel(), 4);
    EXPECT_EQ(dns_.GetMatchAnyKeyword(), 0x8000000000000000ull);
    EXPECT_EQ(ip_.GetName(), L"Internet Protocol ETW Provider");
    EXPECT_EQ(Trace::FormatTraceGuid(ip_.GetGuid()), "7DD42A49-5329-4832-8DFD-43D979153A88");
    // 0x30 is 0x10 and 0x20 together, and an event with either bit passes a match-any mask. The
    // match-all mask of 0 adds no further condition.
    EXPECT_EQ(ip_.GetMatchAnyKeyword(), 0x30u);
    EXPECT_EQ(ip_.GetMatchAllKeyword(), 0u);
}

TEST_F(DNSAndIPEtwProviderTest, DnsQueriesOfMonitoredProcessesReachTheDnsProvider)
{
    Feed(dns_, Dns(3008, 4242, R"({"name":"QueryName","in":1,"value":"pool.mining.example"},{"name":"QueryType","in":7,"value":1})"));
    EXPECT_EQ(queries_, std::vector<std::string>{"dns 4242 pool.mining.example"})
        << "the in-type 7 after the name is never read";
    EXPECT_TRUE(log_.Messages().empty());

    queries_.clear();
    // Each of the two events differs from the accepted one in one respect that matters: first the
    // pid, then the event number.
    Feed(dns_, Dns(3008, 77, R"({"name":"QueryName","in":1,"value":"a"})"));
    Feed(dns_, Dns(3009, 4242, R"({"name":"QueryName","in":1,"value":"a"})"));
    EXPECT_TRUE(queries_.empty());
    EXPECT_TRUE(log_.Messages().empty()) << "unmonitored processes and other events are dropped silently";

    // Right event and a monitored pid, but no property called QueryName, so the provider gets to
    // the end of the properties with nothing to query. This is worth a line, unlike the two events
    // above.
    Feed(dns_, Dns(3008, 4242, R"({"name":"Other","in":8,"value":1})"));
    EXPECT_TRUE(queries_.empty());
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"DNS ETW Event 3008 has no query name"});
}

TEST_F(DNSAndIPEtwProviderTest, IpEventsQueryThePortThenTheAddress)
{
    // The address stands before the port in the event, yet the port is queried first. The provider
    // therefore has to keep the address until it has read the port.
    Feed(ip_, Ip(10, R"({"name":"PID","in":8,"value":1234},{"name":"daddr","in":8,"out":20,"value":"10.0.0.5"},)"
                     R"({"name":"dport","in":6,"out":22,"value":443})"));
    // The 16 bytes are the address in network order, 2001:0db8 followed by zeros and a final 1,
    // which prints as 2001:db8::1 with the full prefix length 128.
    Feed(ip_, Ip(26, R"({"name":"PID","in":8,"value":1234},{"name":"daddr","in":14,"bytes":"20010db8000000000000000000000001"},)"
                     R"({"name":"dport","in":6,"out":22,"value":3333})"));
    EXPECT_EQ(queries_, (std::vector<std::string>{"port 1234 443", "ipv4 1234 10.0.0.5/32", "port 1234 3333",
                                                  "ipv6 1234 2001:db8::1/128"}));
    EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(DNSAndIPEtwProviderTest, IpEventsThatLackFactsOrCarryWrongSizesAreDroppedWithTheirLine)
{
    // A case with both lists empty expects the event to be dropped silently.
    struct Case {
        const char* what;
        int event;
        std::string properties;
        std::vector<std::string> queries;
        std::vector<std::string> lines;
    };
    // The expected lists show the order of the checks. The process ID comes before the port, and
    // the port is queried before the address is missed, so only "no address" has a query. A value
    // of the wrong size stops the event while it is being read: the 8-byte daddr stands before a
    // good dport, and still no port is queried. The bytes d204 are 1234 with the low byte first, a
    // monitored pid, so it is the size alone that rejects them.
    const std::vector<Case> cases = {
        {"an event outside the eight", 11, R"({"name":"PID","in":8,"value":1234},{"name":"dport","in":6,"out":22,"value":1})", {}, {}},
        {"an unmonitored process", 10,
         R"({"name":"PID","in":8,"value":77},{"name":"dport","in":6,"out":22,"value":1},{"name":"daddr","in":8,"value":1})", {}, {}},
        {"no process id", 12, R"({"name":"dport","in":6,"out":22,"value":1})", {}, {"IP ETW Event 12 has no process ID"}},
        {"no port", 16, R"({"name":"PID","in":8,"value":1234})", {}, {"IP ETW Event 16 has no destination port"}},
        {"no address", 28, R"({"name":"PID","in":8,"value":1234},{"name":"dport","in":6,"out":22,"value":80})",
         {"port 1234 80"}, {"IP ETW Event 28 has no IP address"}},
        {"an 8-byte daddr", 10,
         R"({"name":"PID","in":8,"value":1234},{"name":"daddr","in":14,"bytes":"0a0000050a000005"},{"name":"dport","in":6,"out":22,"value":80})",
         {}, {"Failed to read ETW IP Event's destination IP Address. Unexpected data size of 8 bytes."}},
        {"a 2-byte PID", 10, R"({"name":"PID","in":14,"bytes":"d204"},{"name":"dport","in":6,"out":22,"value":80})", {},
         {"Failed to read ETW IP Event's process ID. Unexpected data size of 2 bytes."}},
        {"a 4-byte dport", 10, R"({"name":"PID","in":8,"value":1234},{"name":"dport","in":6,"out":22,"bytes":"0d050000"})", {},
         {"Failed to read ETW IP Event's destination port. Unexpected data size of 4 bytes."}},
    };
    for (const Case& c : cases) {
        // The list, the log and the asked pids belong to the fixture and grow with each event.
        // Without clearing, a case would also see the results of those before it.
        queries_.clear();
        log_.Clear();
        processes_.asked.clear();
        Feed(ip_, Ip(c.event, c.properties));
        EXPECT_EQ(queries_, c.queries) << c.what;
        // The whole log is compared, so an extra line fails a case just as a missing one does.
        EXPECT_EQ(log_.Messages(), c.lines) << c.what;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
