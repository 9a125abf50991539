#pragma once

// The socket through which other processes publish events into this process's trace bus:
// <machine root>/run/tracebus, a SOCK_SEQPACKET endpoint of mode 0600. Peers of another user than
// this process's (root excepted) are refused. Each message is one event as a JSON line
// (platform/trace/TraceEventLine.h); the answer to it is a 4-byte status: 0 when the event was
// published, 87 when it was refused as malformed (then nothing of it is published), 4201 when no
// running session takes events of its provider, level and keywords (then it reached nobody). Each
// refusal, of a peer or of an event, is one line to the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace Morvane::Platform::Trace {

inline constexpr std::string_view kTraceBusEndpoint = "tracebus";
inline constexpr std::uint32_t kTraceBusMaxMessage = 256 * 1024;

class TraceBusServer {
public:
    using LogSink = std::function<void(std::string_view line)>;

    // The log sink receives the refusals; by default they go to the platform's debug lines.
    explicit TraceBusServer(LogSink log = {});
    ~TraceBusServer();
    TraceBusServer(const TraceBusServer&) = delete;
    TraceBusServer& operator=(const TraceBusServer&) = delete;

    // Creates the endpoint and starts serving: 0 or the Win32 error.
    std::uint32_t Start();
    // Stops serving and ends every connection; also done by the destructor.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Morvane::Platform::Trace
