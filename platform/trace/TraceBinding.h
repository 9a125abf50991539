#pragma once

// Binding the trace calls at run time, as a program binds them from the system's libraries: the
// trace library ("Advapi32", or its fallback "Sechost") holds EnableTraceEx2, the data-helper
// library ("Tdh") holds TdhGetEventInformation, TdhGetPropertySize and TdhGetProperty. Library
// names are compared without regard to case. Tests make a library or a function unavailable.
//
//   TraceLibrary tdh = LoadTraceLibrary(u"Tdh");                 // null + last error 126
//   auto* size = reinterpret_cast<decltype(&TdhGetPropertySize)>(FindTraceFunction(tdh, "TdhGetPropertySize"));

#include <string_view>

namespace Morvane::Platform::Trace {

using TraceLibrary = const void*;

// Null with the last error 126 for an unknown or unavailable library.
TraceLibrary LoadTraceLibrary(std::u16string_view name);

// Null with the last error 127 for a function the library does not hold or that is unavailable.
void* FindTraceFunction(TraceLibrary library, const char* name);

void FreeTraceLibrary(TraceLibrary library) noexcept;

// Test seam. Names as above ("Advapi32", "Sechost", "Tdh"; function names exactly).
void SetTraceLibraryAvailable(std::u16string_view name, bool available);
void SetTraceFunctionAvailable(std::string_view name, bool available);
void ResetTraceBinding();

}  // namespace Morvane::Platform::Trace
