#pragma once

// Acting as the user of another process on the calling thread, for file access.
//
//   Impersonation impersonation = ImpersonateProcessUser(pid);
//   if (impersonation.error != 0) { /* logged; give up */ }
//   ... open the process's image as its user ...
//   impersonation.token.Reset();   // or let it go out of scope, on the same thread
//
// Impersonations nest per thread: releasing an inner token returns the thread to the identity
// of the outer one, and releasing the last returns it to its own identity.

#include "common/identity/ProcessID.h"
#include "common/process/UniqueHandle.h"

#include <cstdint>

namespace Morvane::Dravik::Common::Windows {

// The token of one impersonation on one thread; 0 is none.
using ImpersonationToken = std::uint64_t;

struct Impersonation {
    std::uint32_t error = 0;                  // Win32 error code; 0 when the thread now acts as the user
    UniqueHandle<ImpersonationToken> token;   // held also when only the last step failed
};

Impersonation ImpersonateProcessUser(ProcessID<SystemWideTag> pid);

// Release function of Impersonation::token; must run on the thread that impersonated.
void EndImpersonation(ImpersonationToken token);

}  // namespace Morvane::Dravik::Common::Windows
