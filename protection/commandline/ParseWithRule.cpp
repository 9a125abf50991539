/*
 * Splits a command line into tokens and sorts them into interpreter, options, script and
 * arguments. After the first token, each one is tested for an option symbol, then for a script
 * option, then for an option with a value. The walk ends at the script, and the tokens after it
 * become arguments unexamined.
 */
#include "protection/commandline/ParseWithRule.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/tokenizer.hpp>

#include <cwctype>

namespace Morvane::Dravik::Tervalis {

std::vector<std::wstring> TokenizeCommandLine(const std::wstring& commandLine)
{
    // Every backslash doubled, then a doubled backslash before a quote undone: afterwards each
    // backslash escapes a backslash or a quote, so the separator never meets a bad escape.
    std::wstring escaped = boost::algorithm::replace_all_copy(commandLine, L"\\", L"\\\\");
    // For example, C:\new becomes C:\\new, without which \n would be read as a line feed, and \"
    // becomes \\" and then \" again.
    boost::algorithm::replace_all(escaped, L"\\\\\"", L"\\\"");

    using Separator = boost::escaped_list_separator<wchar_t>;
    // The tokenizer only holds iterators into the escaped text, which must therefore outlive the
    // copy into the result.
    const boost::tokenizer<Separator, std::wstring::const_iterator, std::wstring> tokens(
        escaped, Separator(L'\\', L' ', L'"'));
    return {tokens.begin(), tokens.end()};
}

std::size_t MatchOptionPrefix(const std::vector<std::wstring>& entries, const std::wstring& text, std::size_t position)
{
    for (const std::wstring& entry : entries) {
        std::size_t matched = 0;
        while (matched < entry.size() && position + matched < text.size() &&
               std::towupper(static_cast<std::wint_t>(entry[matched])) ==
                   std::towupper(static_cast<std::wint_t>(text[position + matched]))) {
            ++matched;
        }
        // One shared character is enough to win, so list order matters: with "c" before "Command",
        // the text "-command" from position 1 gives 2, not 8.
        if (matched > 0) {
            return position + matched;
        }
    }
    return position;
}

namespace {

std::vector<std::wstring> TokensFrom(const std::vector<std::wstring>& tokens, std::size_t first)
{
    return first < tokens.size() ? std::vector<std::wstring>(tokens.begin() + static_cast<std::ptrdiff_t>(first), tokens.end())
                                 : std::vector<std::wstring>{};
}

}  // namespace

ParsedCommandLine ParseWithRule(const std::wstring& commandLine, const ParsingRule& rule, const std::wstring& ruleKey)
{
    const std::vector<std::wstring> tokens = TokenizeCommandLine(commandLine);
    ParsedCommandLine parsed;
    if (!tokens.empty()) {
        parsed.interpreter = tokens.front();
    }
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::wstring& token = tokens[i];
        const std::size_t symbolEnd = MatchOptionPrefix(rule.Symbols, token, 0);
        // No symbol in front means that the token is the script itself.
        if (symbolEnd == 0) {
            parsed.script = token;
            parsed.arguments = TokensFrom(tokens, i + 1);
            break;
        }
        const std::size_t scriptEnd = MatchOptionPrefix(rule.Scripts, token, symbolEnd);
        if (scriptEnd != symbolEnd) {
            // With the script entry "c", /c is used up whole and the next token is the script;
            // /cdir leaves "dir" over, which becomes the script.
            if (scriptEnd == token.size()) {
                parsed.options.push_back(token);
                if (i + 1 < tokens.size()) {
                    parsed.script = tokens[i + 1];
                    parsed.arguments = TokensFrom(tokens, i + 2);
                }
            } else {
                parsed.options.push_back(token.substr(0, scriptEnd));
                parsed.script = token.substr(scriptEnd);
                parsed.arguments = TokensFrom(tokens, i + 1);
            }
            break;
        }
        const std::size_t multiEnd = MatchOptionPrefix(rule.Multis, token, symbolEnd);
        // The token must be used up whole and have a successor; otherwise it is kept as a plain
        // option.
        if (multiEnd != symbolEnd && multiEnd == token.size() && i + 1 < tokens.size()) {
            parsed.options.push_back(token + L" " + tokens[i + 1]);
            // Skips the value, which the next round could otherwise take for the script.
            ++i;
        } else {
            parsed.options.push_back(token);
        }
    }
    if (parsed.script && ruleKey == RunDll32RuleKey) {
        // Cuts at the last comma, so a,b.dll,Run keeps a,b.dll.
        const std::size_t comma = parsed.script->rfind(L',');
        if (comma != std::wstring::npos) {
            parsed.script->erase(comma);
        }
    }
    return parsed;
}

}  // namespace Morvane::Dravik::Tervalis
