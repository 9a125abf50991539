#pragma once

// Providers that test the inputs of a process (DNS names, command lines, addresses, ports)
// against the matchers that the rules name, and remember which matchers each process hit.
//
//   auto id = dns.AddMatcher(boost::wregex(L"pool\\.mining\\.example"));
//   dns.Query(pid, L"pool.mining.example");      // records the match, calls Callback
//   dns.HasMatch(pid, std::vector<MatcherId>{id});  // true until unmonitored or cleared

#include "contracts/cryptomining/providers/ProviderCallback.h"
#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/range/any_range.hpp>
#include <boost/regex.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers {

using MatcherId = std::uint64_t;

// Any forward range of matcher ids (a vector, a set, a span...).
using MatcherIdRange = boost::any_range<MatcherId, boost::forward_traversal_tag, MatcherId, std::ptrdiff_t>;

// The last query of one process: the input and the matcher it hit, if any.
template <class InputT, class MatcherT>
struct MatchRecord {
    InputT Input;
    std::optional<MatcherT> Matcher;
};

template <class InputType, class MatcherType>
class MatcherProviderInterface : public ProviderInterface {
public:
    using Input = InputType;
    using Matcher = MatcherType;
    using Record = MatchRecord<Input, Matcher>;

    // Called with the process after a query of it matched at least one matcher.
    ProviderCallback Callback;

    virtual MatcherId AddMatcher(const Matcher& matcher) = 0;
    virtual void ClearMatchers() = 0;
    virtual void Query(const ProcessId& pid, const Input& input) = 0;
    virtual std::optional<Record> GetLastMatch(const ProcessId& pid) = 0;
    virtual std::optional<Input> GetLastInput(const ProcessId& pid) = 0;
    virtual bool HasMatch(const ProcessId& pid, MatcherIdRange ids) = 0;
};

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

using RegexMatcherProviderInterface = MatcherProviderInterface<std::wstring, boost::wregex>;
using IPv4MatcherProviderInterface =
    MatcherProviderInterface<boost::asio::ip::network_v4, boost::asio::ip::network_v4>;
using IPv6MatcherProviderInterface =
    MatcherProviderInterface<boost::asio::ip::network_v6, boost::asio::ip::network_v6>;
using PortMatcherProviderInterface = MatcherProviderInterface<std::uint16_t, PortRange>;

using RegexMatchRecord = RegexMatcherProviderInterface::Record;

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
