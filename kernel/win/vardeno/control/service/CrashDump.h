#pragma once

// The crash-dump filter of the test service: a crash writes "<program path>.dmp" beside the
// program (mode 0600), only when that file does not exist yet, so a second crash leaves the first
// dump untouched. The process then ends as the crash would have ended it.

#include "platform/crash/CrashHandler.h"

namespace Morvane::Kernel::Vardeno::Control {

void WriteCrashDump(const Platform::Crash::CrashContext& context) noexcept;

}  // namespace Morvane::Kernel::Vardeno::Control
