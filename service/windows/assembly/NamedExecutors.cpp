/*
 * Makes one executor per call and keeps no registry, so a repeated name gives a second one.
 */
#include "service/windows/assembly/NamedExecutors.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::unique_ptr<Async::Executor> CreateNamedExecutor(const char* name)
{
    return std::make_unique<Async::Executor>(name);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
