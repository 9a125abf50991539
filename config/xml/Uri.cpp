/*
 * Reads namespace URIs into their parts with a Boost.Spirit grammar and writes them back as text.
 * Constructing or assigning from a literal goes through ParseUri, which fills a ParsedUri and
 * moves its parts into a Uri once the whole text has matched.
 */
#include "config/xml/Uri.h"

#include <stdexcept>
#include <vector>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

namespace Morvane::Dravik::UriDetail {

// What the grammar fills; converted to Uri afterwards (boost.spirit speaks boost::optional).
struct ParsedUri {
    std::string scheme;
    boost::optional<std::string> host;
    std::string path;
};

}  // namespace Morvane::Dravik::UriDetail

// Spirit fills the members by position, so this order must match the order of the parts in uri_.
BOOST_FUSION_ADAPT_STRUCT(Morvane::Dravik::UriDetail::ParsedUri, scheme, host, path)

namespace Morvane::Dravik {
namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

using Iterator = std::string::const_iterator;
using Skipper = ascii::space_type;

bool IsPortNumber(const std::vector<char>& digits)
{
    unsigned long value = 0;
    for (char digit : digits) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        // Checking after each digit keeps value small however long the input is: 65535 passes,
        // 65536 stops at its last digit.
        if (value > 65535) {
            return false;
        }
    }
    return true;
}

class UriGrammar : public qi::grammar<Iterator, UriDetail::ParsedUri(), Skipper> {
public:
    UriGrammar() : UriGrammar::base_type(uri_)
    {
        using ascii::char_;

        name_ = char_("a-zA-Z") >> *char_("a-zA-Z") >> *char_("a-zA-Z0-9_.-");
        scheme_ = name_;
        // The user part is matched and dropped.
        userinfo_ = qi::omit[name_ >> -(qi::lit(':') >> +(ascii::alnum - char_("@/")))];
        // Each name_ starts with a letter, so a host that begins with a digit does not match.
        host_ = +(!char_("@/^") >> name_);
        // A semantic action turns off Spirit's automatic attribute passing; %= restores it, and
        // without it the port digits would be lost from the host text.
        port_ %= (+ascii::digit)[qi::_pass = boost::phoenix::bind(&IsPortNumber, qi::_1)];
        // For "host:8080/p" userinfo_ first matches "host:8080", finds no '@' and backtracks, so
        // host_ reads the same characters again. The colon is a char_ because lit would drop it
        // from the text.
        authority_ = qi::omit[-(userinfo_ >> '@')] >> host_ >> -(char_(':') >> port_);
        // Each slash needs at least one character after it, so a URI ending in '/' is rejected.
        path_ = +(char_('/') >> +char_("a-zA-Z0-9_.-"));
        uri_ = scheme_ >> qi::lit("://") >> -authority_ >> path_;
    }

private:
    qi::rule<Iterator, std::string(), Skipper> name_;
    qi::rule<Iterator, std::string(), Skipper> scheme_;
    qi::rule<Iterator, Skipper> userinfo_;
    qi::rule<Iterator, std::string(), Skipper> host_;
    qi::rule<Iterator, std::string(), Skipper> port_;
    qi::rule<Iterator, std::string(), Skipper> authority_;
    qi::rule<Iterator, std::string(), Skipper> path_;
    qi::rule<Iterator, UriDetail::ParsedUri(), Skipper> uri_;
};

}  // namespace

Uri ParseUri(const std::string& text)
{
    const UriGrammar grammar;
    UriDetail::ParsedUri parsed;
    Iterator position = text.begin();
    const bool matched = qi::phrase_parse(position, text.end(), grammar, ascii::space, parsed);
    if (!matched || position != text.end()) {
        throw std::runtime_error("failed to parse URI string");
    }
    Uri uri;
    uri.scheme = std::move(parsed.scheme);
    if (parsed.host) {
        uri.host = std::move(*parsed.host);
    }
    uri.path = std::move(parsed.path);
    return uri;
}

Uri::Uri(const char* text) : Uri(ParseUri(text ? text : "")) {}

// Parsing finishes before the assignment starts, so a throw leaves the old value in place.
Uri& Uri::operator=(const char* text)
{
    *this = ParseUri(text ? text : "");
    return *this;
}

std::string UriToString(const Uri& uri)
{
    std::string text = uri.scheme + "://";
    if (uri.host) {
        text += *uri.host;
    }
    return text + uri.path;
}

}  // namespace Morvane::Dravik
