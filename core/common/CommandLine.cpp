/*
 * Collects what a parser reports about a token stream, then answers queries on it.
 * CreateCommandLine picks the name rule that matches the parser, passes one object to the parser
 * as the handler for token after token, and returns that same object through its query interface.
 * Options and named arguments are stored apart, so HasOption does not see a name given with a
 * value.
 */
#include "core/common/CommandLine.h"

#include "core/common/ParametrizedParser.h"

#include <map>
#include <set>

namespace Morvane::Common {

namespace {

class CommandLineHandler : public CommandLine, public CommandLineArgumentHandler {};

// Names pass through Traits::Normalize both when stored and when looked up; dropping it on one
// side would make lookups miss.
template <class Traits>
class CommandLineImpl final : public CommandLineHandler {
public:
    void OnArgument(const std::wstring& token) override { arguments_.push_back(token); }
    void OnOption(const std::wstring& name) override { options_.insert(Traits::Normalize(name)); }
    void OnNamedArgument(const std::wstring& name, const std::wstring& value) override
    {
        namedArguments_[Traits::Normalize(name)].push_back(value);
    }

    std::size_t GetCount() const override { return arguments_.size(); }
    std::wstring GetArgument(std::size_t index) const override { return arguments_[index]; }
    bool HasOption(const std::wstring& name) const override { return options_.contains(Traits::Normalize(name)); }

    std::vector<std::wstring> GetValues(const std::wstring& name) const override
    {
        const auto found = namedArguments_.find(Traits::Normalize(name));
        return found != namedArguments_.end() ? found->second : std::vector<std::wstring>{};
    }

    std::wstring GetValue(const std::wstring& name, const std::wstring& defaultValue) const override
    {
        const auto found = namedArguments_.find(Traits::Normalize(name));
        // The last value wins, and a stored empty value is returned as it is, not replaced by the
        // default.
        return found != namedArguments_.end() && !found->second.empty() ? found->second.back() : defaultValue;
    }

private:
    std::vector<std::wstring> arguments_;
    std::set<std::wstring> options_;
    std::map<std::wstring, std::vector<std::wstring>> namedArguments_;
};

}  // namespace

std::unique_ptr<CommandLine> CreateCommandLine(TokenEnumerator& tokens, CommandLineParser& parser)
{
    std::unique_ptr<CommandLineHandler> line;
    if (parser.IsCaseSensitive()) {
        line = std::make_unique<CommandLineImpl<ParametrizedParser::KeywordTraits>>();
    } else {
        line = std::make_unique<CommandLineImpl<ParametrizedParser::CaseInsensitiveKeywordTraits>>();
    }
    // The loop ends because ParseNext advances the enumerator; if it throws, the partly filled
    // line is destroyed with its unique_ptr.
    while (tokens.HasToken()) {
        parser.ParseNext(tokens, *line);
    }
    return line;
}

}  // namespace Morvane::Common
