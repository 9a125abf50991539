#pragma once

// The texts the management server writes about a request into the log, without its secrets.
//
//   RedactedCredential("Bearer abc")          // "Bearer <redacted: 3 bytes>"
//   RedactedCredential("abc")                 // "<redacted: 3 bytes>"
//   DumpRequest(request, BodyInDump::Secret)  // "Host: localhost\nAuthorization: Bearer <redacted: 3 bytes>\n"
//                                             // "\nBody: \n<redacted: 17 bytes>\n"

#include "http/Request.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <typeinfo>

namespace Morvane::Dravik::Tervalis::Http {

// The scheme word of an "Authorization" value (the text before its first space), then the
// redaction of the rest; the redaction of the whole when it holds no space.
std::string RedactedCredential(std::string_view value);

enum class BodyInDump { Shown, Secret };

// Bodies longer than this are cut in the dump.
inline constexpr std::size_t DumpedBodyLimit = 4096;

// Every header as "name: value" and a line feed, "Authorization" through RedactedCredential;
// then "\nBody: \n", the body (redacted when secret, else cut at DumpedBodyLimit bytes with a
// note of its size) and a line feed.
std::string DumpRequest(const Dravik::Http::Request& request, BodyInDump body);

// True when the request may come from a client on this machine: its "Host" names localhost,
// an address in 127.0.0.0/8 or [::1], with or without a port, or is absent; and its "Origin",
// when it is an http or https origin, names such a host too. Other origins ("null", other
// schemes) are left to the routes.
bool ComesFromLoopback(const Dravik::Http::Request& request);

// The run-time name of a type, demangled: "Morvane::Dravik::Tervalis::Protocol::HeartbeatRequest".
std::string DemangledName(const char* mangled);

template <class T>
const std::string& TypeName()
{
    static const std::string name = DemangledName(typeid(T).name());
    return name;
}

}  // namespace Morvane::Dravik::Tervalis::Http
