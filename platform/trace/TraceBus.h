#pragma once

// The in-process trace bus: real-time sessions by name, consumers that receive the events of a
// session on the thread that processes them, and providers enabled per session with a level and
// keyword masks. One bus per process.
//
//   TraceHandle session = 0;
//   StartTrace(&session, u"Tervalis", properties);            // 0, 183 when the name exists
//   EnableTraceEx2(session, &dnsGuid, kProviderControlEnable, 4, ~0ull, 0, 0, nullptr);
//   EventTraceLogfile logfile{.LoggerName = u"Tervalis", .ProcessTraceMode = 0x10000100,
//                             .EventRecordCallback = OnEvent};
//   TraceHandle consumer = OpenTrace(&logfile);               // kInvalidTraceHandle + last error
//   ProcessTrace(&consumer, 1, nullptr, nullptr);             // blocks until stop or close
//
// An event reaches a session that enabled its provider when its level is 0 or at most the enabled
// level (an enabled level of 0 passes every level), and its keywords are 0 or share a bit with the
// match-any mask (when that is not 0) and hold every bit of the match-all mask.

#include "platform/trace/TraceTypes.h"

#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Trace {

// 0; 183 when a session of the name runs; 5 when refused (SetStartRefusal); 87 for a missing
// handle pointer, properties or name.
std::uint32_t StartTrace(TraceHandle* session, std::u16string_view name, EventTraceProperties* properties);

// Control code 1 stops the session named by the handle, or by the name when the handle is 0:
// 0, 4201 when no such session runs, 87 for another control code.
std::uint32_t ControlTrace(TraceHandle session, std::u16string_view name, EventTraceProperties* properties,
                           std::uint32_t controlCode);

// Enables (1) or disables (0) a provider in a session: 0; 6 for an unknown session; 87 for a bad
// argument; or the refusal set by SetEnableRefusal (5, 1450).
std::uint32_t EnableTraceEx2(TraceHandle session, const TraceGuid* provider, std::uint32_t controlCode,
                             std::uint8_t level, std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword,
                             std::uint32_t timeout, const void* enableParameters);

// Opens a consumer of the real-time session named in the record (which need not run yet). The
// record must ask for real time and event records. kInvalidTraceHandle with the last error (87,
// or the refusal set by SetOpenRefusal) on failure.
TraceHandle OpenTrace(EventTraceLogfile* logfile);

// Delivers the events of the consumer's session to its callback on the calling thread until the
// session stops (what was already queued is delivered first) or the consumer is closed. 0; 6 for
// an unknown handle or a count other than 1; 4201 when the session does not run.
std::uint32_t ProcessTrace(const TraceHandle* handles, std::uint32_t count, const void* startTime,
                           const void* endTime);

// 0; 7007 when the consumer is being processed (processing then ends); 6 for an unknown handle.
std::uint32_t CloseTrace(TraceHandle consumer);

// Publisher side. Hands the event to every session it passes; answers how many sessions took it.
std::size_t PublishEvent(const TraceEvent& event);

// Whether a session of the name runs.
bool IsSessionRunning(std::u16string_view name);

// How many consumers are open (not yet closed).
std::size_t OpenConsumerCount();

// How many published events still wait for, or are in, a consumer's callback: tests wait for 0
// before they look at what the events caused.
std::size_t UndeliveredEventCount();

// Test seams: the code the next StartTrace / every OpenTrace / every enable of the provider
// answers with (0 clears). ResetTraceBus stops every session, ends every processing and clears
// the refusals.
void SetStartRefusal(std::uint32_t code);
void SetOpenRefusal(std::uint32_t code);
void SetEnableRefusal(const TraceGuid& provider, std::uint32_t code);
void ResetTraceBus();

}  // namespace Morvane::Platform::Trace
