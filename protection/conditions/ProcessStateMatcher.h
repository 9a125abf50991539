#pragma once

// The ProcessMatcher of a process-state condition made into the expression that picks the
// condition's processes: ECMAScript grammar, letter case ignored, matching the whole image path.
//
//   if (auto matcher = ProcessStateMatcher::Make(".*\\\\notepad\\.exe")) {
//       matcher->Matches(L"C:\\Windows\\NOTEPAD.EXE");     // true
//   }
//
// Make gives nothing, after an error line that names the matcher, when the matcher is not
// well-formed UTF-8 or not a valid regular expression; such a condition matches no process.
// Characters beyond the Basic Multilingual Plane are single wide characters, as in image paths.
// A match that exceeds the regular-expression library's limits logs an error and answers false.
// Any thread may use a matcher; one made is not changed.

#include "common/matching/WideRegex.h"

#include <optional>
#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessStateMatcher {
public:
    static std::optional<ProcessStateMatcher> Make(const std::string& matcher);

    bool Matches(const std::wstring& imagePath) const;

private:
    ProcessStateMatcher(std::string matcher, Common::Matching::WideRegex expression)
        : matcher_(std::move(matcher)), expression_(std::move(expression))
    {
    }

    std::string matcher_;
    Common::Matching::WideRegex expression_;
};

// The matcher as wide text; nothing, after the same error line, when it is not well-formed UTF-8.
std::optional<std::wstring> ProcessMatcherText(const std::string& matcher);

}  // namespace Morvane::Dravik::Tervalis::Protection
