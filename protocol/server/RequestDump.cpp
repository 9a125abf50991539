/*
 * Decides whether a request's host or origin belongs to this machine, and builds log texts in
 * which credentials and secret bodies are replaced by a redaction. The host and origin checks
 * share one path: SplitAuthority cuts the text into host and port, and IsLoopbackName judges the
 * host. The origin check also compares the port, which the host check ignores. The functions keep
 * no state between calls.
 */
#include "protocol/server/RequestDump.h"

#include "common/logging/Redacted.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

bool EqualsIgnoringCase(std::string_view left, std::string_view right)
{
    return Dravik::Http::CaseInsensitiveEqual{}(left, right);
}

// A host and its port as a Host header or an origin gives them: "name", "name:port", "[v6]" or
// "[v6]:port". Nothing when the text has another form.
struct Authority {
    std::string_view host;  // brackets kept
    std::optional<std::string_view> port;
};

// Only the shape is checked here. "[::1]:8080" gives host "[::1]" and port "8080"; "localhost:"
// gives a port that is present but empty, which PortNumber later refuses; "[::1]x" gives nothing.
std::optional<Authority> SplitAuthority(std::string_view text)
{
    Authority authority;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        authority.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets does not pass: "::1"
        // gives an empty host, which IsLoopbackName turns down.
        const auto colon = text.find(':');
        authority.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        authority.port = rest.substr(1);
    }
    return authority;
}

// A host that starts with "[" must also end with "]", as SplitAuthority ensures: the first and
// last characters are cut off unseen, and a lone "[" would make the length wrap.
bool IsLoopbackName(std::string_view host)
{
    boost::system::error_code error;
    if (!host.empty() && host.front() == '[') {
        const auto address = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
        return !error && address.is_loopback();
    }
    if (EqualsIgnoringCase(host, "localhost")) {
        return true;
    }
    const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
    return !error && address.is_loopback();
}

bool IsLoopbackHost(std::string_view text)
{
    const auto authority = SplitAuthority(text);
    return authority && IsLoopbackName(authority->host);
}

// A port as decimal digits, 1 to 65535.
std::optional<std::uint16_t> PortNumber(std::string_view text)
{
    // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
    // are accepted: "00080" gives 80.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IsAllowedOrigin(std::string_view origin, std::uint16_t port)
{
    const struct {
        std::string_view prefix;
        std::uint16_t defaultPort;
    } schemes[] = {{"http://", 80}, {"https://", 443}};
    // The first scheme that matches settles the answer, so a bad host or port returns at once and
    // does not go on to the next scheme.
    for (const auto& scheme : schemes) {
        if (origin.size() < scheme.prefix.size() ||
            !EqualsIgnoringCase(origin.substr(0, scheme.prefix.size()), scheme.prefix)) {
            continue;
        }
        const auto authority = SplitAuthority(origin.substr(scheme.prefix.size()));
        if (!authority || !IsLoopbackName(authority->host)) {
            return false;
        }
        const std::optional<std::uint16_t> given =
            authority->port ? PortNumber(*authority->port) : std::optional<std::uint16_t>(scheme.defaultPort);
        return given == port;
    }
    return false;
}

std::string RedactedCredential(std::string_view value)
{
    const auto space = value.find(' ');
    if (space == std::string_view::npos) {
        return Logging::Redacted(value);
    }
    return std::string(value.substr(0, space + 1)) + Logging::Redacted(value.substr(space + 1));
}

std::string DumpRequest(const Dravik::Http::Request& request, BodyInDump body)
{
    std::string text;
    for (const auto& [name, value] : request.headers) {
        text += name;
        text += ": ";
        text += EqualsIgnoringCase(name, "Authorization") ? RedactedCredential(value) : value;
        text += '\n';
    }
    text += "\nBody: \n";
    if (body == BodyInDump::Secret) {
        text += Logging::Redacted(request.body);
    } else if (request.body.size() > DumpedBodyLimit) {
        // The cut counts bytes and may split a UTF-8 character. A body of exactly 4096 bytes is
        // written whole; one of 5000 gives its first 4096 and "... (5000 bytes in all)".
        text.append(request.body, 0, DumpedBodyLimit);
        text += "... (" + std::to_string(request.body.size()) + " bytes in all)";
    } else {
        text += request.body;
    }
    text += '\n';
    return text;
}

bool NamesLoopbackHost(const Dravik::Http::Request& request)
{
    const auto host = request.headers.find("Host");
    return host == request.headers.end() || IsLoopbackHost(host->second);
}

std::string DemangledName(const char* mangled)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to be released with free, not
    // delete. When it fails, the mangled name is returned instead.
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace Morvane::Dravik::Tervalis::Http
