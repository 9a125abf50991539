#pragma once

// The texts the management server writes about a request into the log, without its secrets.
//
//   RedactedCredential("Bearer abc")          // "Bearer <redacted: 3 bytes>"
//   RedactedCredential("abc")                 // "<redacted: 3 bytes>"
//   DumpRequest(request, BodyInDump::Secret)  // "Host: localhost\nAuthorization: Bearer <redacted: 3 bytes>\n"
//                                             // "\nBody: \n<redacted: 17 bytes>\n"

#include "http/Request.h"

#include <cstddef>
#include <cstdint>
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

// True when the request's "Host" names localhost, an address in 127.0.0.0/8 or [::1], with or
// without a port, or is absent.
bool NamesLoopbackHost(const Dravik::Http::Request& request);

// True when the value of an "Origin" field is an http or https origin of such a host on the
// given port (the scheme's default port when it names none), and nothing else: "null", file:,
// extension and other pages' origins are not this machine's management client.
//
//   IsAllowedOrigin("http://127.0.0.1:8080", 8080)   // true
//   IsAllowedOrigin("http://localhost:3000", 8080)   // false
//   IsAllowedOrigin("null", 8080)                    // false
bool IsAllowedOrigin(std::string_view origin, std::uint16_t port);

// The run-time name of a type, demangled: "Morvane::Dravik::Tervalis::Protocol::HeartbeatRequest".
std::string DemangledName(const char* mangled);

template <class T>
const std::string& TypeName()
{
    static const std::string name = DemangledName(typeid(T).name());
    return name;
}

}  // namespace Morvane::Dravik::Tervalis::Http
