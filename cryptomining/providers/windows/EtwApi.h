#pragma once

// The run-time binding of the trace calls, one per process: the trace library ("Advapi32", else
// "Sechost") and the data-helper library ("Tdh"), with four function entries that stay empty
// until bound. The event decoder calls the data-helper functions through the entries; the
// session calls (StartTrace, ControlTrace, OpenTrace, ProcessTrace, CloseTrace) are linked
// directly.

#include "platform/trace/TraceBinding.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceDataHelper.h"

#include <atomic>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

struct EtwApi {
    bool loaded = false;
    Platform::Trace::TraceLibrary traceLibrary = nullptr;
    Platform::Trace::TraceLibrary dataHelperLibrary = nullptr;
};

using EnableTraceEx2Function = decltype(&Platform::Trace::EnableTraceEx2);
using TdhGetEventInformationFunction = decltype(&Platform::Trace::TdhGetEventInformation);
using TdhGetPropertySizeFunction = decltype(&Platform::Trace::TdhGetPropertySize);
using TdhGetPropertyFunction = decltype(&Platform::Trace::TdhGetProperty);

extern std::atomic<EnableTraceEx2Function> EnableTraceEx2Entry;
extern std::atomic<TdhGetEventInformationFunction> TdhGetEventInformationEntry;
extern std::atomic<TdhGetPropertySizeFunction> TdhGetPropertySizeEntry;
extern std::atomic<TdhGetPropertyFunction> TdhGetPropertyEntry;

// Releases an earlier binding and binds anew, logging the reason of a failure; whether a usable
// binding exists afterwards.
bool LoadEtwApi();
// Clears the four entries, frees both libraries and drops the binding.
void ReleaseEtwApi();
bool HasEtwApi();

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
