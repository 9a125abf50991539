/*
 * Sorts a route pattern once, at construction, into a shape that can be matched by comparing
 * characters, and falls back to std::regex for the rest. The constructor drops the outer anchors
 * and lets PatternReader take a literal prefix, then one repeated atom, then a literal suffix.
 * Which of literal_ and repeated_ is set tells Matches how to compare; with neither set, the
 * regular expression decides, once the prefix has matched.
 */
#include "http/detail/RoutePattern.h"

#include <cctype>
#include <cstddef>

namespace Morvane::Dravik::Http::Detail {
namespace {

constexpr std::string_view Special = "^$\\.*+?()[]{}|";
constexpr std::string_view Quantifiers = "*+?{";

// Reads the pattern from the front, atom by atom.
class PatternReader {
public:
    explicit PatternReader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return at_ == text_.size(); }
    // A character that stands for itself (or an escaped punctuation character) not followed by a
    // quantifier: appended to `literal`. False, having read nothing, at anything else.
    bool Literal(std::string& literal)
    {
        std::size_t next = at_;
        char c = 0;
        // In "ab+" only the a is a literal: the '+' belongs to the b, which stays unread for
        // RepeatedAtom.
        if (!Character(next, c) || (next < text_.size() && Quantifiers.find(text_[next]) != std::string_view::npos)) {
            return false;
        }
        literal += c;
        at_ = next;
        return true;
    }
    // One atom followed by '+' or '*' (not a lazy one); false, having read nothing, otherwise.
    template <class Repeated>
    bool RepeatedAtom(Repeated& repeated)
    {
        std::size_t next = at_;
        if (next < text_.size() && text_[next] == '.') {
            repeated.takes.set();
            // In ECMAScript '.' does not match a line end, so both come out of the full set.
            repeated.takes.reset('\n');
            repeated.takes.reset('\r');
            ++next;
        } else if (next < text_.size() && text_[next] == '[') {
            if (!Class(next, repeated)) {
                return false;
            }
        } else {
            char c = 0;
            if (!Character(next, c)) {
                return false;
            }
            repeated.takes.set(static_cast<unsigned char>(c));
        }
        // `repeated` may already be partly filled when this returns false; the constructor then
        // throws it away and uses the regular expression.
        if (next >= text_.size() || (text_[next] != '+' && text_[next] != '*')) {
            return false;
        }
        repeated.atLeastOne = text_[next] == '+';
        ++next;
        if (next < text_.size() && Quantifiers.find(text_[next]) != std::string_view::npos) {
            return false;
        }
        at_ = next;
        return true;
    }

private:
    // A character that stands for itself at `at`, or an escaped punctuation character.
    bool Character(std::size_t& at, char& c) const
    {
        if (at >= text_.size()) {
            return false;
        }
        if (text_[at] == '\\') {
            if (at + 1 >= text_.size() || !std::ispunct(static_cast<unsigned char>(text_[at + 1]))) {
                return false;  // \d, \b, a back-reference and the like
            }
            c = text_[at + 1];
            at += 2;
            return true;
        }
        // RepeatedAtom deals with '.' and '[' before it calls this, so here an unescaped special
        // character is one the reader does not handle.
        if (Special.find(text_[at]) != std::string_view::npos) {
            return false;
        }
        c = text_[at++];
        return true;
    }
    // A bracket class of characters and ranges, "[0-9a-f_]" or "[^/]".
    template <class Repeated>
    bool Class(std::size_t& at, Repeated& repeated) const
    {
        std::size_t next = at + 1;
        bool negated = false;
        if (next < text_.size() && text_[next] == '^') {
            negated = true;
            ++next;
        }
        std::bitset<256> takes;
        // An empty class, or a ']' first, means more than a list of characters.
        if (next < text_.size() && text_[next] == ']') {
            return false;
        }
        while (next < text_.size() && text_[next] != ']') {
            char first = 0;
            if (!ClassCharacter(next, first)) {
                return false;
            }
            char last = first;
            // A '-' right before the ']' makes no range: "[a-]" takes the a and the hyphen.
            if (next + 1 < text_.size() && text_[next] == '-' && text_[next + 1] != ']') {
                ++next;
                if (!ClassCharacter(next, last) || static_cast<unsigned char>(last) < static_cast<unsigned char>(first)) {
                    return false;
                }
            }
            // The counter is wider than a byte, as an unsigned char could never pass a last value
            // of 255 and the loop would not end. "[0-9a-f_]" sets 10 + 6 + 1 = 17 bits.
            for (unsigned c = static_cast<unsigned char>(first); c <= static_cast<unsigned char>(last); ++c) {
                takes.set(c);
            }
        }
        if (next >= text_.size()) {
            return false;
        }
        // The complement covers all 256 bytes, so "[^/]" takes line ends too, unlike '.'.
        repeated.takes = negated ? ~takes : takes;
        at = next + 1;
        return true;
    }
    // Reads one member of a class. The caller makes sure that `at` is inside the text, as the
    // first test reads it unchecked.
    bool ClassCharacter(std::size_t& at, char& c) const
    {
        if (text_[at] == '[') {
            return false;  // [:alpha:] and the like
        }
        if (text_[at] == '\\') {
            if (at + 1 >= text_.size() || !std::ispunct(static_cast<unsigned char>(text_[at + 1]))) {
                return false;
            }
            c = text_[at + 1];
            at += 2;
            return true;
        }
        c = text_[at++];
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// The regular expression is compiled before the pattern is read, so an invalid pattern throws here
// and the reader sees only valid ones.
RoutePattern::RoutePattern(const std::string& pattern) : expression_(pattern, std::regex::ECMAScript)
{
    // The whole path is matched: the anchors add nothing.
    std::string_view body(pattern);
    if (!body.empty() && body.front() == '^') {
        body.remove_prefix(1);
    }
    // A '$' after a backslash is kept, since "\$" is a dollar sign to be matched. After an escaped
    // backslash it is kept as well; the reader then stops at it and the regular expression is
    // used.
    if (body.size() >= 1 && body.back() == '$' && (body.size() < 2 || body[body.size() - 2] != '\\')) {
        body.remove_suffix(1);
    }
    PatternReader reader(body);
    while (reader.Literal(prefix_)) {
    }
    // "^$" ends up here with an empty literal_, which matches the empty path alone.
    if (reader.AtEnd()) {
        literal_ = prefix_;
        return;
    }
    Repeated repeated;
    if (!reader.RepeatedAtom(repeated)) {
        return;
    }
    std::string suffix;
    while (reader.Literal(suffix)) {
    }
    // The shape counts only when the whole pattern was read. "/a/[0-9]+/[0-9]+" stops at the
    // second class, so repeated_ stays unset and the regular expression is used.
    if (reader.AtEnd()) {
        repeated_ = std::move(repeated);
        suffix_ = std::move(suffix);
    }
}

bool RoutePattern::Matches(std::string_view path) const
{
    if (literal_) {
        return path == *literal_;
    }
    if (!path.starts_with(prefix_)) {
        return false;
    }
    if (!repeated_) {
        return std::regex_match(path.begin(), path.end(), expression_);
    }
    const std::size_t fixed = prefix_.size() + suffix_.size();
    // The length is tested first, so that prefix and suffix cannot overlap and the subtraction
    // below cannot wrap. For "/threat/[0-9]+/files" fixed is 8 + 6 = 14: "/threat//files" has 14
    // characters and fails, "/threat/7/files" has 15 and leaves "7" for the loop.
    if (path.size() < fixed + (repeated_->atLeastOne ? 1 : 0) || !path.ends_with(suffix_)) {
        return false;
    }
    for (const char c : path.substr(prefix_.size(), path.size() - fixed)) {
        if (!repeated_->Takes(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Dravik::Http::Detail
