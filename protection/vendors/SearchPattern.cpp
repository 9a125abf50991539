/*
 * Keeps a pattern's compile error instead of throwing it, so that a bad pattern can be stored like
 * any other and is reported when it is searched.
 */
#include "protection/vendors/SearchPattern.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

void LogSearchFailure(const std::wstring& text, const std::wstring& pattern, const char* error)
{
    using Common::Windows::EscapedUtf8;
    if (error != nullptr) {
        LOG_ERROR << "Failed to perform regex search. String: " << EscapedUtf8(text) << ", Regex: " << EscapedUtf8(pattern)
                  << " with error - " << error;
    } else {
        LOG_ERROR << "Unknown error during regex search. String: " << EscapedUtf8(text)
                  << ", Regex: " << EscapedUtf8(pattern);
    }
}

}  // namespace

SearchPattern::SearchPattern(std::wstring pattern) : text_(std::move(pattern))
{
    // A failure here leaves regex_ empty and error_ filled; FoundIn relies on that pairing.
    try {
        regex_.emplace(text_, Common::Matching::WideRegex::Case::Sensitive);
    } catch (const std::exception& error) {
        error_ = error.what();
    }
}

bool SearchPattern::FoundIn(const std::wstring& text) const
{
    if (!regex_) {
        LogSearchFailure(text, text_, error_.c_str());
        return false;
    }
    try {
        return regex_->FoundIn(text);
    } catch (const std::exception& error) {
        LogSearchFailure(text, text_, error.what());
    } catch (...) {
        // Something other than a std::exception carries no description, and the null pointer
        // selects the "Unknown error" text.
        LogSearchFailure(text, text_, nullptr);
    }
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
