/*
 * Holds the process-wide tag in an atomic pointer, so threads can read it while another replaces
 * it; null is ignored.
 */
#include "core/common/ModuleTag.h"

#include <atomic>

namespace Morvane::Common {

namespace {
std::atomic<const char*> g_moduleTag{ModuleTags::kDriverApi};
}

const char* ModuleTag() noexcept
{
    return g_moduleTag.load(std::memory_order_acquire);
}

void SetModuleTag(const char* tag) noexcept
{
    if (tag != nullptr) {
        g_moduleTag.store(tag, std::memory_order_release);
    }
}

}  // namespace Morvane::Common
