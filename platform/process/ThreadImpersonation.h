#pragma once

// Per-thread impersonation: the calling thread accesses files as another user (file-system
// user and group ids and supplementary groups), the stand-in for a Windows impersonation token.
//
//   auto ticket = BeginThreadImpersonation(*process.Owner());
//   if (ticket.applied) { /* open files as that user */ }
//   EndThreadImpersonation(ticket.id);
//
// Impersonations nest per thread: the thread acts as the newest identity that is still held;
// ending one (in any order) makes the thread act as the newest remaining one, and ending the
// last returns it to its own identity. Other threads are not affected. Stand-in: a thread
// created while its creator impersonates starts with (and keeps) the creator's identity, as
// Linux threads inherit credentials: start no threads inside an impersonation. Taking another
// identity needs root (CAP_SETUID and CAP_SETGID).

#include "platform/process/UserIdentity.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Platform {

struct ImpersonationTicket {
    std::uint64_t id = 0;   // never 0; pass it to EndThreadImpersonation
    bool applied = false;   // false: the thread keeps its previous identity (last error set)
};

// Holds the identity on the calling thread; a ticket is handed out even when it cannot be applied.
ImpersonationTicket BeginThreadImpersonation(const UserIdentity& identity);
// Drops the ticket's identity on the calling thread; an unknown ticket is ignored.
void EndThreadImpersonation(std::uint64_t ticketId);
// The number of tickets the calling thread holds.
std::size_t ThreadImpersonationDepth();
// The identity the calling thread accesses files as.
UserIdentity CurrentThreadFileIdentity();

}  // namespace Morvane::Platform
