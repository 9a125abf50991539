#pragma once

// A parser of command-line tokens and the handler that hears what it finds: positional tokens,
// options ("-name", "/name") and named arguments ("-name=value", "/name:value"). A parser is
// made by CreateParametrizedParser (ParametrizedParser.h); CreateCommandLine (CommandLine.h)
// runs it over every token.

#include "core/common/NonCopyable.h"
#include "core/common/TokenEnumerator.h"

#include <cstdint>
#include <string>

namespace Morvane::Common {

// The code of a prefixed token that the parser's keywords do not accept.
inline constexpr std::uint32_t kErrorCommandLineNotParsed = 10;

class CommandLineArgumentHandler : private NonCopyable {
public:
    virtual ~CommandLineArgumentHandler() = default;
    virtual void OnArgument(const std::wstring& token) = 0;
    virtual void OnOption(const std::wstring& name) = 0;
    virtual void OnNamedArgument(const std::wstring& name, const std::wstring& value) = 0;
};

class CommandLineParser : private NonCopyable {
public:
    virtual ~CommandLineParser() = default;
    // Parses the current token into the handler and advances the enumerator. A prefixed token
    // whose name is no keyword throws Common::Error 10 "Failed to parse command line.".
    virtual void ParseNext(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) = 0;
    // Whether option and argument names are compared exactly (true) or ignoring case.
    virtual bool IsCaseSensitive() const = 0;
};

}  // namespace Morvane::Common
