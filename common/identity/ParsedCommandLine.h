#pragma once

#include <boost/optional/optional.hpp>

#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

// A command line split by an interpreter rule: the interpreter, the script it runs, the options
// before the script and the arguments after it.
struct ParsedCommandLine {
    std::wstring interpreter;
    boost::optional<std::wstring> script;
    std::vector<std::wstring> options;
    std::vector<std::wstring> arguments;

    friend bool operator==(const ParsedCommandLine&, const ParsedCommandLine&) = default;
};

}  // namespace Morvane::Dravik::Tervalis
