#pragma once

// Trace statements of the driver-side code. Levels 0 "E" error, 1 "W" warning, 2 "T" trace and
// 3 "V" verbose; the format is printf-style with the conventions of PrintfFormat.h, wide or narrow:
//
//     VARDENO_TRACE_T(L"Control device 0x%p: created, api version %u\n", this, version);
//     VARDENO_TRACE_E("Failed to open control device '%s': status %u\n", path, status);
//     VARDENO_TRACE_AS("KUserMan::Init", 2, "T", L"Control device '%s' handle=%u\n", path, handle);
//
// A statement whose level is off costs only the mask test: nothing is formatted.

#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"
#include "kernel/win/framework/usermode/diagnostics/TraceRedirectorInterface.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace TraceLevel {
inline constexpr std::uint32_t kError = 0;
inline constexpr std::uint32_t kWarning = 1;
inline constexpr std::uint32_t kTrace = 2;
inline constexpr std::uint32_t kVerbose = 3;
}  // namespace TraceLevel

namespace TraceTag {
inline constexpr const char* kError = "E";
inline constexpr const char* kWarning = "W";
inline constexpr const char* kTrace = "T";
inline constexpr const char* kVerbose = "V";
}  // namespace TraceTag

TraceRedirector& GetTraceRedirector();

// The level is on in the process-wide redirector and some output is active.
inline bool IsLevelEnabled(std::uint32_t level)
{
    return GetTraceRedirector().IsLevelEnabled(level);
}

// The text after the last '/', ':' or '\' (empty for null).
constexpr const char* LastNamePart(const char* text)
{
    if (text == nullptr) {
        return "";
    }
    const std::string_view view(text);
    const std::size_t separator = view.find_last_of("/:\\");
    return separator == std::string_view::npos ? text : text + separator + 1;
}

// One trace statement: where it stands and at which level.
struct TracePoint {
    Shared::Diagnostics::TraceRedirector* redirector;
    const char* tag;
    const char* file;
    std::uint32_t level;
    const char* function;
    int line;

    template <typename Char, typename... Arguments>
    void Print(const Char* format, const Arguments&... arguments) const
    {
        const Shared::Diagnostics::TraceLocation location{tag, LastNamePart(file), LastNamePart(function), line};
        const std::array<Shared::Diagnostics::TraceArgument, sizeof...(Arguments)> values{
            Shared::Diagnostics::TraceArgument(arguments)...};
        redirector->Trace(level, &location, format, Shared::Diagnostics::TraceArguments(values.data(), values.size()));
    }
};

}  // namespace Morvane::Kernel::UserMode::Diagnostics

// A statement in the name of an explicitly given function.
#define VARDENO_TRACE_AS(function, level, tag, ...)                                                            \
    do {                                                                                                       \
        if (::Morvane::Kernel::UserMode::Diagnostics::IsLevelEnabled(level)) {                                \
            ::Morvane::Kernel::UserMode::Diagnostics::TracePoint{                                             \
                &::Morvane::Kernel::UserMode::Diagnostics::GetTraceRedirector(), (tag), __FILE__, (level),    \
                (function), __LINE__}                                                                          \
                .Print(__VA_ARGS__);                                                                           \
        }                                                                                                      \
    } while (false)

#define VARDENO_TRACE(level, tag, ...) VARDENO_TRACE_AS(__FUNCTION__, level, tag, __VA_ARGS__)
#define VARDENO_TRACE_E(...) VARDENO_TRACE(0, "E", __VA_ARGS__)
#define VARDENO_TRACE_W(...) VARDENO_TRACE(1, "W", __VA_ARGS__)
#define VARDENO_TRACE_T(...) VARDENO_TRACE(2, "T", __VA_ARGS__)
#define VARDENO_TRACE_V(...) VARDENO_TRACE(3, "V", __VA_ARGS__)
