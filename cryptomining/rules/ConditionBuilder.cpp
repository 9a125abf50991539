/*
 * Walks a configured condition tree depth first and builds the matching tree of runtime
 * conditions. The Visit overloads pass their results through condition_, one slot shared by the
 * whole walk; And, Or and Timer use BuildChild, which takes a child's result out before the next
 * sibling can overwrite it. The leaves that match ports, addresses or text parse their values and
 * register them with their provider. The use marks are set and never cleared, so they add up over
 * the tree.
 */
#include "cryptomining/rules/ConditionBuilder.h"

#include "cryptomining/rules/conditions/AndCondition.h"
#include "cryptomining/rules/conditions/CPUUsageCondition.h"
#include "cryptomining/rules/conditions/MatcherCondition.h"
#include "cryptomining/rules/conditions/OrCondition.h"
#include "cryptomining/rules/conditions/TimerCondition.h"
#include "cryptomining/rules/conditions/WindowVisibilityCondition.h"
#include "platform/text/TextConversion.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Rules {

namespace {

// Registers one matcher per value, made by the parse function, and keeps the ids in order.
template <class Provider, class Values, class Parse>
std::unique_ptr<MatcherCondition<Provider>> RegisterMatchers(Provider& provider, const Values& values, Parse parse)
{
    std::vector<Providers::MatcherId> ids;
    for (const auto& value : values) {
        // The value is parsed before the provider sees it, so one that throws adds no matcher of
        // its own.
        ids.push_back(provider.AddMatcher(parse(value)));
    }
    return std::make_unique<MatcherCondition<Provider>>(provider, std::move(ids));
}

// The configured text is UTF-8 and the expression wide, hence the conversion. Boost throws on a
// malformed expression, which ends the build.
boost::wregex CompileExpression(const std::string& text)
{
    return boost::wregex(Platform::Text::Utf8ToWide(text));
}

}  // namespace

ConditionBuilder::ConditionBuilder(const Common::ClockInterface& clock,
                                   Providers::RegexMatcherProviderInterface& commandLine,
                                   Providers::CPUUsageProviderInterface& cpuUsage,
                                   Providers::RegexMatcherProviderInterface& dns,
                                   Providers::IPv4MatcherProviderInterface& ipv4,
                                   Providers::IPv6MatcherProviderInterface& ipv6,
                                   Providers::PortMatcherProviderInterface& port,
                                   Providers::TimerProviderInterface& timer,
                                   Providers::WindowVisibilityProviderInterface& windowVisibility)
    : clock_(clock),
      commandLine_(commandLine),
      cpuUsage_(cpuUsage),
      dns_(dns),
      ipv4_(ipv4),
      ipv6_(ipv6),
      port_(port),
      timer_(timer),
      windowVisibility_(windowVisibility)
{
}

void ConditionBuilder::Visit(Cfg::WindowVisibility& condition)
{
    condition_ = std::make_unique<WindowVisibilityCondition>(windowVisibility_, condition.IsVisible);
}

void ConditionBuilder::Visit(Cfg::Timer& condition)
{
    timerMark_ = true;
    // A timer needs its nested condition, whereas an empty entry in an And or Or list is merely
    // skipped.
    if (!condition.Condition) {
        throw std::runtime_error("Failed to get condition");
    }
    auto nested = BuildChild(*condition.Condition);
    // Widened to 64 bits before multiplying: 5 s are 5,000,000,000 ns, more than 32 bits can hold.
    const std::chrono::nanoseconds duration(std::int64_t{condition.ExpiryTimeSeconds} * 1'000'000'000);
    condition_ = std::make_unique<TimerCondition>(clock_, timer_, duration, std::move(nested));
}

void ConditionBuilder::Visit(Cfg::Ports& condition)
{
    portMark_ = true;
    condition_ = RegisterMatchers(port_, condition.PortRange, [](const Cfg::PortRange& range) {
        // A port outside 0..65535 would be cut to 16 bits and name another port.
        constexpr auto highest = std::numeric_limits<std::uint16_t>::max();
        // Equal ends pass, so 3333 to 3333 names a single port. Without the upper check, 70000
        // would turn into 4464.
        if (range.Max < range.Min || range.Min < 0 || range.Max > highest) {
            throw std::out_of_range("Invalid port range values in condition");
        }
        return Providers::PortRange(static_cast<std::uint16_t>(range.Min), static_cast<std::uint16_t>(range.Max));
    });
}

void ConditionBuilder::Visit(Cfg::Or& condition)
{
    condition_ = std::make_unique<OrCondition>(BuildChildren(condition.Condition));
}

void ConditionBuilder::Visit(Cfg::IPv6Addresses& condition)
{
    ipv6Mark_ = true;
    // Boost.Asio expects the prefix length in the text and throws without it, so a single host is
    // written like ::1/128.
    condition_ = RegisterMatchers(ipv6_, condition.IPRange,
                                  [](const std::string& text) { return boost::asio::ip::make_network_v6(text); });
}

void ConditionBuilder::Visit(Cfg::IPv4Addresses& condition)
{
    ipv4Mark_ = true;
    condition_ = RegisterMatchers(ipv4_, condition.IPRange,
                                  [](const std::string& text) { return boost::asio::ip::make_network_v4(text); });
}

void ConditionBuilder::Visit(Cfg::DNSRegex& condition)
{
    dnsMark_ = true;
    condition_ = RegisterMatchers(dns_, condition.Regex, CompileExpression);
}

void ConditionBuilder::Visit(Cfg::CommandLine& condition)
{
    commandLineMark_ = true;
    condition_ = RegisterMatchers(commandLine_, condition.Regex, CompileExpression);
}

void ConditionBuilder::Visit(Cfg::CPUUsage& condition)
{
    // A bound left out opens its side: Min 80 alone gives 80 to 100, Max 20 alone gives 0 to 20.
    // Testing only the maximum against 100 is enough, since the minimum may not exceed it.
    const std::uint32_t minimum = condition.Min.value_or(0);
    const std::uint32_t maximum = condition.Max.value_or(100);
    if (minimum > maximum || maximum > 100) {
        throw std::out_of_range("Invalid CPU usage values in condition");
    }
    condition_ = std::make_unique<CPUUsageCondition>(cpuUsage_, minimum, maximum);
}

void ConditionBuilder::Visit(Cfg::And& condition)
{
    condition_ = std::make_unique<AndCondition>(BuildChildren(condition.Condition));
}

// Leaves the slot as it is. For a nested condition BuildChild has just emptied it, so such a child
// ends in that method's exception.
void ConditionBuilder::Visit(Cfg::Condition&) {}

ConditionPtr ConditionBuilder::TakeCondition()
{
    return std::move(condition_);
}

ConditionPtr ConditionBuilder::BuildChild(Cfg::Condition& child)
{
    // Without the reset, a child whose Visit builds nothing could pass off a leftover condition as
    // its own.
    condition_.reset();
    child.Accept(*this);
    auto built = TakeCondition();
    if (!built) {
        throw std::runtime_error("Failed to get condition");
    }
    return built;
}

std::vector<ConditionPtr> ConditionBuilder::BuildChildren(const Cfg::ConditionList& children)
{
    std::vector<ConditionPtr> built;
    for (const auto& child : children) {
        // Empty entries are dropped, so the result can be shorter than the list, even empty; the
        // others keep their order.
        if (child) {
            built.push_back(BuildChild(*child));
        }
    }
    return built;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
