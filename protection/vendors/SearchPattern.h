#pragma once

// One vendor pattern, compiled once when it is stored: an ECMAScript pattern over wide text,
// with letter case, searched for anywhere in a text of any length (Common::Matching::WideRegex).
//
//   SearchPattern pattern(EscapeRegex(L"C:\\Data\\*"));
//   pattern.FoundIn(L"D:\\Backup\\C:\\Data\\x");    // true: the search is not anchored
//
// A pattern that does not compile, or a search that fails, counts as not found and logs at
// error, at every test:
//   Failed to perform regex search. String: <text>, Regex: <pattern> with error - <description>
// (or "Unknown error during regex search. String: <text>, Regex: <pattern>" without one).
// A stored pattern is immutable: any thread may search it, also several at once.

#include "common/matching/WideRegex.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class SearchPattern {
public:
    explicit SearchPattern(std::wstring pattern);

    const std::wstring& Text() const noexcept { return text_; }
    bool FoundIn(const std::wstring& text) const;

private:
    std::wstring text_;
    std::optional<Common::Matching::WideRegex> regex_;  // none when the pattern does not compile
    std::string error_;                         // why it does not compile
};

}  // namespace Morvane::Dravik::Tervalis::Protection
