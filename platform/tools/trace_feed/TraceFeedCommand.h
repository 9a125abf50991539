#pragma once

// The program tervalis_trace_feed: publishes the events of a file into the trace bus of the
// process that serves the bus socket of the machine root ($MORVANE_ROOT/run/tracebus).
//
//   tervalis_trace_feed FILE
//
// FILE holds one event a line as JSON (the keys are documented in platform/trace/TraceEventLine.h);
// blank lines and lines whose first non-blank character is '#' are skipped. The whole file is
// checked before anything is sent. Exit status: 0 when every event was delivered; 1 for a file
// that cannot be read or a malformed line ("line N: reason" on the error stream, nothing sent)
// or an event the bus refused; 2 for a usage error; 3 when no bus answers.

#include <iosfwd>
#include <string>
#include <vector>

namespace Morvane::Platform::Tools {

int RunTraceFeed(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace Morvane::Platform::Tools
