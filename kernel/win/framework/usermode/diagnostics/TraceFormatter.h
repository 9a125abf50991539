#pragma once

// Turns a trace statement into its line: "[YYYYMMDD-HHMMSS-mmm][component][tag][function(),file,line] "
// followed by the message, the time stamp and the location as the owner's flags choose. The names
// are inserted as they are: a '%' in them is never read as a conversion.

#include "kernel/win/framework/usermode/diagnostics/TraceRedirectorInterface.h"

#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

class TraceRedirector;

template <typename Char>
class TraceFormatter {
public:
    explicit TraceFormatter(const TraceRedirector& owner) : owner_(owner) {}
    virtual ~TraceFormatter() = default;
    TraceFormatter(const TraceFormatter&) = delete;
    TraceFormatter& operator=(const TraceFormatter&) = delete;

    // The finished line, valid until the next call. The buffers are reused from line to line.
    const std::basic_string<Char>& Format(const Shared::Diagnostics::TraceLocation& location, const Char* format,
                                          Shared::Diagnostics::TraceArguments arguments);

private:
    std::basic_string<Char> prefix_;
    std::basic_string<Char> line_;
    const TraceRedirector& owner_;
};

extern template class TraceFormatter<char>;
extern template class TraceFormatter<wchar_t>;

}  // namespace Morvane::Kernel::UserMode::Diagnostics
