/*
 * Compiles a condition's UTF-8 text into a case-insensitive regular expression and matches image
 * paths against it. Text that cannot be converted or compiled is logged and gives no matcher, so
 * one bad condition does not raise an error in the caller.
 */
#include "protection/conditions/ProcessStateMatcher.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

#include <exception>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

// The matcher for the log: control characters escaped, malformed bytes shown as U+FFFD.
std::string Quoted(const std::string& matcher)
{
    // Uses the lenient conversion, because the text may be the very one that the strict conversion
    // in ProcessMatcherText has just rejected.
    return "\"" + Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(matcher)) + "\"";
}

}  // namespace

std::optional<std::wstring> ProcessMatcherText(const std::string& matcher)
{
    try {
        return Common::Utf8ToWide(matcher);
    } catch (const std::exception&) {
        LOG_ERROR << "Ignoring process state condition " << Quoted(matcher)
                  << ": its matcher is not well-formed UTF-8";
        return std::nullopt;
    }
}

std::optional<ProcessStateMatcher> ProcessStateMatcher::Make(const std::string& matcher)
{
    const std::optional<std::wstring> text = ProcessMatcherText(matcher);
    if (!text) {
        return std::nullopt;
    }
    try {
        // The original text is handed over beside the compiled expression so that Matches can name
        // the condition in its log line.
        return ProcessStateMatcher(matcher, Common::Matching::WideRegex(*text, Common::Matching::WideRegex::Case::Ignored));
    } catch (const std::runtime_error& error) {
        LOG_ERROR << "Ignoring process state condition " << Quoted(matcher)
                  << ": its matcher is not a valid regular expression (" << error.what() << ")";
        return std::nullopt;
    }
}

bool ProcessStateMatcher::Matches(const std::wstring& imagePath) const
{
    try {
        return expression_.Matches(imagePath);
    } catch (const std::runtime_error& error) {
        // Too complex for the matcher's limits on this path.
        LOG_ERROR << "Failed to match process state condition " << Quoted(matcher_) << " against "
                  << Common::Windows::QuotedForLog(imagePath) << ": " << error.what();
        // A path that could not be evaluated counts as not matching, and the matcher stays usable
        // for other paths.
        return false;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection
