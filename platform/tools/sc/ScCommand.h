#pragma once

// The command-line tool sc: installs, starts, controls, queries and removes services with the
// syntax of the Windows tool. RunSc is the whole program, so that tests can run it in-process.
//
//   sc create NAME binPath= PATH [start= demand|auto|disabled] [DisplayName= TEXT]
//   sc start NAME [ARGUMENTS...]
//   sc stop | pause | continue | interrogate NAME
//   sc control NAME paramchange | netbindadd | netbindremove | netbindenable | netbinddisable | 128-255
//   sc query NAME          (also queryex)
//   sc qc NAME
//   sc delete NAME
//
// Exit status 0 on success. On failure the line "[SC] <call> FAILED <code>:", the error's text and,
// where the manager knows it, a sentence on the cause (the previous process of a service that
// still runs, a folder or registry file that others could write) go to the error stream, and the
// exit status is the Win32 code (its low 8 bits, as a process exit status holds no more; 1 when
// those are 0).

#include <iosfwd>
#include <string>
#include <vector>

namespace Morvane::Platform::Tools {

int RunSc(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace Morvane::Platform::Tools
