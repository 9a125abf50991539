/*
 * Compiles a wide pattern once with Boost.Regex and runs matches, searches and replacements
 * against that compiled form. Grammar and case handling are fixed in the constructor.
 */
#include "common/matching/WideRegex.h"

#include <boost/regex.hpp>

namespace Morvane::Dravik::Common::Matching {

namespace {

// ECMAScript's reading of '.', '^' and '$': Boost's Perl defaults would let '.' cross line
// breaks and '^'/'$' match at every line.
boost::regex_constants::syntax_option_type Options(WideRegex::Case letterCase)
{
    auto options = boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_s | boost::regex_constants::no_mod_m;
    return letterCase == WideRegex::Case::Ignored ? options | boost::regex_constants::icase : options;
}

}  // namespace

WideRegex::WideRegex(const std::wstring& pattern, Case letterCase)
    : regex_(std::make_shared<const boost::wregex>(pattern, Options(letterCase)))
{
}

// The pattern must cover the whole text: "ab" does not match "xab", though FoundIn finds it there.
bool WideRegex::Matches(std::wstring_view text) const
{
    return boost::regex_match(text.begin(), text.end(), *regex_);
}

bool WideRegex::FoundIn(std::wstring_view text) const
{
    return boost::regex_search(text.begin(), text.end(), *regex_);
}

// Text outside the matches is copied unchanged, so without a match the result equals the input.
std::wstring WideRegex::Replace(const std::wstring& text, const std::wstring& format) const
{
    return boost::regex_replace(text, *regex_, format);
}

}  // namespace Morvane::Dravik::Common::Matching
