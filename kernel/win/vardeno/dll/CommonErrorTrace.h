#pragma once

// The common error trace: one error-level line made of a fixed message, ": " and the text of
// the error, each unit of that text narrowed to its low byte, traced in the name of the
// function "TRACE_COMMON_ERROR".
//
//     TraceCommonError("Connect failure", error);

#include "core/common/Error.h"

namespace Morvane::Kernel::Vardeno::Dll {

void TraceCommonError(const char* message, const Common::Error& error) noexcept;

}  // namespace Morvane::Kernel::Vardeno::Dll
