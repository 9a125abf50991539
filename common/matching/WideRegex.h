#pragma once

// A regular expression over wide text (ECMAScript grammar), compiled once and matched by an
// engine that keeps its backtracking state on the heap: texts of any length a driver may report
// (32,767 UTF-16 units and beyond) are matched in bounded stack. Every regular expression that
// meets paths, keys or image paths from outside is made here.
//
//   const WideRegex key(L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\X", WideRegex::Case::Ignored);
//   key.Matches(L"hkey_local_machine\\SYSTEM\\ControlSet001\\Services\\X");   // true: the whole text
//   key.FoundIn(L"-> HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet\\Services\\X");   // true: anywhere in it
//   WideRegex(L"\\b(C:\\\\Users\\\\)[^\\\\]*", WideRegex::Case::Sensitive)
//       .Replace(L"C:\\Users\\ann\\x", L"$1xxxx");                          // L"C:\\Users\\xxxx\\x"
//
// As in ECMAScript, '.' matches no line break and '^' and '$' only the ends of the whole text.
// The constructor throws std::runtime_error naming the fault when the pattern does not compile.
// Matches, FoundIn and Replace throw std::runtime_error when a text would take the engine past
// its bounds (a number of steps that grows with the text, a cap on its backtracking memory);
// callers log that and treat the text as not matched.
// A WideRegex is immutable once made: any thread may use it, also several at once; copies share
// the compiled form.

#include <boost/regex_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common::Matching {

class WideRegex {
public:
    enum class Case { Sensitive, Ignored };

    WideRegex(const std::wstring& pattern, Case letterCase);

    bool Matches(std::wstring_view text) const;
    bool FoundIn(std::wstring_view text) const;
    // Every match replaced by the format, in which "$n" stands for the n-th group.
    std::wstring Replace(const std::wstring& text, const std::wstring& format) const;

private:
    std::shared_ptr<const boost::wregex> regex_;
};

}  // namespace Morvane::Dravik::Common::Matching
