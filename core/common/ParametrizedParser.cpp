/*
 * Sorts command-line tokens into options, named arguments and positional arguments and reports
 * each to a handler. ParseNext takes one token: ParserImpl strips a prefix, splits at a separator
 * and checks the name against the keywords. A token without a prefix is passed on as positional,
 * while a prefixed one with an unaccepted name throws.
 */
#include "core/common/ParametrizedParser.h"

#include "core/common/Error.h"
#include "platform/text/LowerCase.h"

namespace Morvane::Common::ParametrizedParser {

namespace {

constexpr const char* kNotParsedMessage = "Failed to parse command line.";

class ParserImpl {
public:
    // Works on clones, so the caller may change or destroy its builders afterwards.
    ParserImpl(const Prefixes& prefixes, const ValueSeparators& separators, const Keywords& keywords)
        : prefixes_(prefixes.Clone()), separators_(separators.Clone()), keywords_(keywords.Clone())
    {
    }

    bool IsCaseSensitive() const { return keywords_->IsCaseSensitive(); }

    // False when the token has no prefix.
    bool ParseNamedArg(const std::wstring& token, CommandLineArgumentHandler& handler) const
    {
        const std::optional<std::wstring> rest = prefixes_->Strip(token);
        if (!rest) {
            return false;
        }
        const auto split = separators_->Split(*rest);
        // The separator alone decides the type. If "path" is only a named argument, "-path" is
        // looked up as an option and throws.
        if (!split) {
            ParseOption(*rest, handler);
            return true;
        }
        if (!keywords_->IsNamedArgument(split->first)) {
            throw Error::CreateAnsi(MORVANE_ERROR_LOCATION(), kErrorCommandLineNotParsed, kNotParsedMessage);
        }
        // The name is passed as typed, such as "PATH", so a handler has to compare it according to
        // IsCaseSensitive.
        handler.OnNamedArgument(split->first, split->second);
        return true;
    }

private:
    void ParseOption(const std::wstring& name, CommandLineArgumentHandler& handler) const
    {
        if (!keywords_->IsOption(name)) {
            throw Error::CreateAnsi(MORVANE_ERROR_LOCATION(), kErrorCommandLineNotParsed, kNotParsedMessage);
        }
        handler.OnOption(name);
    }

    std::unique_ptr<Prefixes> prefixes_;
    std::unique_ptr<ValueSeparators> separators_;
    std::unique_ptr<Keywords> keywords_;
};

class Parser final : public CommandLineParser {
public:
    Parser(const Prefixes& prefixes, const ValueSeparators& separators, const Keywords& keywords)
        : impl_(prefixes, separators, keywords)
    {
    }

    void ParseNext(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) override
    {
        const std::wstring token = tokens.GetToken();
        if (!impl_.ParseNamedArg(token, handler)) {
            handler.OnArgument(token);
        }
        // Reached only after the handler returns: if anything throws, the enumerator stays on the
        // failing token.
        tokens.Next();
    }

    bool IsCaseSensitive() const override { return impl_.IsCaseSensitive(); }

private:
    ParserImpl impl_;
};

}  // namespace

std::optional<std::wstring> PrefixBuilder::Strip(const std::wstring& token) const
{
    // Reverse order tries a longer prefix before its own beginning: with "-" and "--" in the set,
    // "--x" gives "x" and not "-x".
    for (auto prefix = List().rbegin(); prefix != List().rend(); ++prefix) {
        if (token.starts_with(*prefix)) {
            return token.substr(prefix->size());
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::wstring, std::wstring>> ValueSeparatorBuilder::Split(const std::wstring& text) const
{
    // The order of the set decides, not the position in the text: "a:b=c" splits into "a:b" and
    // "c". Within one separator the first occurrence counts, so "path=a=b" has the value "a=b".
    for (auto separator = List().rbegin(); separator != List().rend(); ++separator) {
        const std::size_t at = text.find(*separator);
        if (at != std::wstring::npos) {
            return std::pair(text.substr(0, at), text.substr(at + separator->size()));
        }
    }
    return std::nullopt;
}

// Stored and queried names both pass through here, so a name that cannot be lower-cased still
// matches its exact spelling.
std::wstring CaseInsensitiveKeywordTraits::Normalize(const std::wstring& name)
{
    std::wstring lower(name);
    if (!Platform::Text::MakeLowerCase(lower)) {
        return name;
    }
    return lower;
}

std::unique_ptr<CommandLineParser> CreateParametrizedParser(const PrefixBuilder& prefixes,
                                                            const ValueSeparatorBuilder& separators,
                                                            const Keywords& keywords)
{
    return std::make_unique<Parser>(prefixes, separators, keywords);
}

}  // namespace Morvane::Common::ParametrizedParser
