#pragma once

// The command-line tool reg: query, add and delete registry keys and values with the syntax of
// the Windows tool. RunReg is the whole program, so that tests can run it in-process too.
//
//   reg query KEY [/v NAME | /ve] [/s]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//
// KEY starts with HKLM\ or HKEY_LOCAL_MACHINE\ (also HKCU, HKCR, HKU) and may end in one
// backslash, not two. Exit status 0 on success, 1 with an "ERROR: ..." line on the error stream
// on failure; a failure caused by a file of the store names that file. A switch given twice, or
// two of /v, /ve and /va, is "Invalid syntax." and changes nothing. Arguments must be valid UTF-8
// ("ERROR: Invalid syntax." otherwise). reg /? and reg OPERATION /? (also /h, -h) print the usage.
//
// add: without /v it sets the key's (Default) value, an empty REG_SZ when neither /t nor /d is
// given. REG_NONE data is text like REG_SZ; REG_BINARY digits of odd count read as if a 0 came
// first; REG_DWORD (also named REG_DWORD_LITTLE_ENDIAN) needs /d, REG_QWORD without /d is 0, as
// with the Windows tool; the /s separator is one character, and a lone separator is one empty
// string.
//
// query: a key's name, its values and a blank line after them (the key asked for is named only
// when it has values), then its sub-keys' names or, with /s, each sub-key listed the same way.
// /ve on a key without a (Default) shows it "(value not set)". /v NAME /s (or /ve /s) searches
// the key and every key below it and ends with "End of search: N match(es) found." (exit 1 when
// N is 0).
//
// Names and data are shown with control characters escaped as the log escapes them. A store that
// another user could have written gets a "WARNING: ..." line before anything else.

#include <iosfwd>
#include <string>
#include <vector>

namespace Morvane::Platform::Tools {

int RunReg(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, std::istream& in);

}  // namespace Morvane::Platform::Tools
