#pragma once

// A parsed command line: the positional tokens in order, the options given and the values of
// each named argument in order.
//
//     auto line = Common::CreateCommandLine(*tokens, *parser);   // "-Path=C:\a create -path=C:\b"
//     line->GetCount();                      // 1: L"create"
//     line->GetValues(L"PATH");              // {L"C:\a", L"C:\b"}: names ignore case when the
//     line->GetValue(L"path", L"");          // L"C:\b"             parser's keywords do

#include "core/common/CommandLineParser.h"
#include "core/common/NonCopyable.h"
#include "core/common/TokenEnumerator.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Common {

class CommandLine : private NonCopyable {
public:
    virtual ~CommandLine() = default;
    // The number of positional tokens.
    virtual std::size_t GetCount() const = 0;
    // The positional token at the index, which must be below GetCount (not checked).
    virtual std::wstring GetArgument(std::size_t index) const = 0;
    virtual bool HasOption(const std::wstring& name) const = 0;
    // Every value given for the name, in command-line order; empty when none.
    virtual std::vector<std::wstring> GetValues(const std::wstring& name) const = 0;
    // The last value given for the name, or the default.
    virtual std::wstring GetValue(const std::wstring& name, const std::wstring& defaultValue) const = 0;
};

// Parses every token left in the enumerator; the names of the result ignore case unless the
// parser is case-sensitive. Parsing stops at the first error, which is passed on.
std::unique_ptr<CommandLine> CreateCommandLine(TokenEnumerator& tokens, CommandLineParser& parser);

}  // namespace Morvane::Common
