#pragma once

// WOW64 file-system redirection. A 64-bit Linux process is never under WOW64, so these keep
// their contract (a slot set to null, a revert that never throws) and change nothing.
//
//   void* slot = nullptr;
//   DisableWow64Redirection(&slot);
//   ... work on system files ...
//   RevertWow64Redirection(&slot);          // also on every way out, e.g. through the scope:
//   { Wow64RedirectionOff off; ... }

namespace Morvane::Dravik::Common::Windows {

// False: the process is not a 32-bit process on a 64-bit system.
bool IsCurrentProcessWow64();

void DisableWow64Redirection(void** slot);
void RevertWow64Redirection(void** slot) noexcept;

// Disables redirection for the life of the object on the calling thread.
class Wow64RedirectionOff {
public:
    Wow64RedirectionOff() { DisableWow64Redirection(&slot_); }
    ~Wow64RedirectionOff() { RevertWow64Redirection(&slot_); }
    Wow64RedirectionOff(const Wow64RedirectionOff&) = delete;
    Wow64RedirectionOff& operator=(const Wow64RedirectionOff&) = delete;

private:
    void* slot_ = nullptr;
};

}  // namespace Morvane::Dravik::Common::Windows
