#pragma once

// The hold of a process that its own user cannot lift: the kernel's freezer. A process moved by
// root into a frozen cgroup stays frozen whatever signals its user sends it (SIGCONT does
// nothing), and its user cannot move it out (the cgroup.procs files it would write are root's).
// SIGKILL still ends it under cgroup v2; under v1's freezer controller a frozen process that was
// killed dies only once it is thawed, so Release follows every kill of a held process.
//
//   if (Freezer::Hold(pid)) ...           // frozen; false: no freezer usable here, stop it by SIGSTOP
//   Freezer::IsFrozen(pid);               // frozen, by this hold or any other frozen cgroup
//   Freezer::Release(pid);                // thawed, back in its own cgroup (or its nearest living parent)
//   for (std::uint32_t held : Freezer::HeldProcesses()) ...   // what this machine root's group holds
//
// The freezer used: cgroup v2's cgroup.freeze where a v2 hierarchy is mounted (/sys/fs/cgroup on a
// pure v2 machine, /sys/fs/cgroup/unified on a hybrid one), else v1's freezer controller
// (freezer.state). The group is a child of the hierarchy's root named after the machine root
// ("morvane-hold-<hash of $MORVANE_ROOT>"), so that services and tests with roots of their own never
// share one; it is made at the first hold and removed once it holds nothing. The cgroup each
// process came from is noted under the machine root (run/held/<pid>, with its start time), so that
// a release, also by a later run of the service, gives it back.
//
// No freezer is usable without root, in a container whose cgroups are mounted read-only, or on a
// kernel with neither: Hold then answers false and changes nothing. A pid is a bare number here:
// the caller pins the process (a pidfd) and makes sure the pid still names it.
//
// Any thread: one mutex keeps a hold from meeting the removal of the emptied group.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::Freezer {

// Moves the process into this machine root's frozen group and waits (up to a second) until the
// kernel shows the group frozen. False, with errno set, when no freezer can be used or the move
// failed; the process is then where it was.
bool Hold(std::uint32_t pid);
// When the process is in a hold group (this machine root's, or another root's): moves it back to the cgroup it came from (or
// the nearest of its parents that still exists), which thaws it, removes the group once empty and
// answers true. False when it was not held there (or the move failed); this machine root's group
// is removed then too when empty, as a held process that ended leaves it.
bool Release(std::uint32_t pid);
// Removes this machine root's group when it holds nothing; true when it has none left. A held
// process that ends leaves it only once its parent has collected it (cgroup v2 counts a zombie).
bool RemoveEmptyGroups();
// Whether the process is in a hold group (this machine root's, or another root's).
bool IsHeld(std::uint32_t pid);
// Whether the process is in a frozen cgroup (or one freezing), whoever froze it.
bool IsFrozen(std::uint32_t pid);
// The processes in this machine root's group.
std::vector<std::uint32_t> HeldProcesses();
// Whether a freezer is mounted here and this process may make cgroups in it.
bool Usable();

// The cgroup of the process in the hierarchy of the controller ("" for cgroup v2, "freezer" for
// v1's), as /proc/<pid>/cgroup names it ("/user.slice/..."); nothing when the process is gone or
// is in no such hierarchy.
std::optional<std::string> GroupOf(std::uint32_t pid, const std::string& controller);

}  // namespace Morvane::Platform::Freezer
