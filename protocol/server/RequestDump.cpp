#include "protocol/server/RequestDump.h"

#include "common/logging/Redacted.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

bool EqualsIgnoringCase(std::string_view left, std::string_view right)
{
    return Dravik::Http::CaseInsensitiveEqual{}(left, right);
}

// A host as a Host header or an origin gives it, with or without a port.
bool IsLoopbackHost(std::string_view host)
{
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), error);
        return !error && address.is_loopback();
    }
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (EqualsIgnoringCase(name, "localhost")) {
        return true;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(std::string(name), error);
    return !error && address.is_loopback();
}

// Nothing to say against an origin that is no http or https one; else its host must be loopback.
bool IsLoopbackOrigin(std::string_view origin)
{
    std::string_view rest;
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() >= scheme.size() && EqualsIgnoringCase(origin.substr(0, scheme.size()), scheme)) {
            rest = origin.substr(scheme.size());
            return IsLoopbackHost(rest.substr(0, rest.find('/')));
        }
    }
    return true;
}

}  // namespace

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
        text.append(request.body, 0, DumpedBodyLimit);
        text += "... (" + std::to_string(request.body.size()) + " bytes in all)";
    } else {
        text += request.body;
    }
    text += '\n';
    return text;
}

bool ComesFromLoopback(const Dravik::Http::Request& request)
{
    const auto host = request.headers.find("Host");
    if (host != request.headers.end() && !IsLoopbackHost(host->second)) {
        return false;
    }
    const auto origin = request.headers.find("Origin");
    return origin == request.headers.end() || IsLoopbackOrigin(origin->second);
}

std::string DemangledName(const char* mangled)
{
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace Morvane::Dravik::Tervalis::Http
