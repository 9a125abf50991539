#pragma once

// Events of the trace bus written as JSON lines: what the feed program reads from its file and
// sends over the bus socket, one event a line.
//
//   {"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3008,"pid":4242,"level":4,
//    "keywords":"0x8000000000000000","properties":[{"name":"QueryName","in":1,"value":"pool.mining.example"}]}
//
// Numbers are JSON unsigned integers or texts in decimal or "0x" hexadecimal.
//   "provider"    the provider GUID, with or without braces (required)
//   "event"       the event id, 16 bits (required)
//   "pid"         the process id of the header (default 0)
//   "level"       8 bits (default 0)
//   "keywords"    64 bits (default 0)
//   "flags"       the header flags, 16 bits (default 0); 0x4 marks a string-only event
//   "text"        the text of a string-only event: the user data is this UTF-16 text with its
//                 terminator and the event has no properties; sets flag 0x4
//   "decoding"    the decoding source of the event's description (default 0, a manifest)
//   "properties"  the top-level properties, in order (default none); each an object:
//     "name"        the property name (required)
//     "in"          the in-type (required unless "members" is given)
//     "out"         the out-type (default 0)
//     "count"       the element count (default 1)
//     "paramCount"  true: the count is given by another property (flag 0x4)
//     "members"     an array of properties: the property is a structure of these (flag 0x1);
//                   structures nest at most 8 deep
//     "value"       the value by in-type: 1 a text (UTF-16 with terminator); 6 a 16-bit number
//                   (in network order when "out" is 22, a port); 7 a signed 32-bit JSON number;
//                   8 a 32-bit number, or a dotted IPv4 text when "out" is 20 (network order);
//                   any other in-type a hexadecimal text of the bytes. With a count above 1,
//                   an array of that many values.
//     "bytes"       instead of "value": the property's bytes as hexadecimal text, whatever its
//                   in-type (for values of an unexpected size)
// Unknown keys are refused. The user data may hold at most 65535 bytes.

#include "platform/trace/TraceTypes.h"

#include <string>
#include <string_view>

namespace Morvane::Platform::Trace {

// The event of one line, or false with the reason ("\"event\" is missing").
bool ParseTraceEventLine(std::string_view line, TraceEvent& event, std::string& reason);

}  // namespace Morvane::Platform::Trace
