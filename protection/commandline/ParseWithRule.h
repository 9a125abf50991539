#pragma once

// The steps of the command-line parser, each usable on its own.
//
//   ParsingRule rule{.Symbols = {L"-", L"/"}, .Scripts = {L"c"}};
//   ParseWithRule(L"cmd.exe /cdir x", rule, L"*\\cmd.exe");
//   // interpreter cmd.exe, options {/c}, script dir, arguments {x}
//
// TokenizeCommandLine splits at blanks outside double quotes; quotes are dropped, a backslash
// before a quote keeps the quote as text, other backslashes stay as they are. Empty tokens count:
// two blanks give an empty token between them, a final blank a final empty token.
//
// MatchOptionPrefix tries the entries in order and answers, for the first entry that shares a
// non-empty leading run with text[position...] (letter case ignored), the position after that
// run; `position` itself when no entry shares the first character. So "-com" matches the script
// option "Command", and "Commandx" matches it too, with "x" left over.

#include "common/identity/ParsedCommandLine.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

// One command-line rule: the texts that introduce an option, the options whose value is the
// script, the options that take the next argument as their value. Each list in settings order.
struct ParsingRule {
    std::vector<std::wstring> Symbols;
    std::vector<std::wstring> Scripts;
    std::vector<std::wstring> Multis;

    friend bool operator==(const ParsingRule&, const ParsingRule&) = default;
};

// The rule key whose scripts lose their ",entry point" (shell32.dll,Control_RunDLL -> shell32.dll).
inline constexpr const wchar_t* RunDll32RuleKey = L"*\\rundll32.exe";

std::vector<std::wstring> TokenizeCommandLine(const std::wstring& commandLine);

std::size_t MatchOptionPrefix(const std::vector<std::wstring>& entries, const std::wstring& text, std::size_t position);

// The command line split by the rule stored under `ruleKey`; the key decides only the rundll32
// comma rule.
ParsedCommandLine ParseWithRule(const std::wstring& commandLine, const ParsingRule& rule, const std::wstring& ruleKey);

}  // namespace Morvane::Dravik::Tervalis
