#pragma once

// The failure of the agent core's configuration files (a file name the library does not know, a
// missing value, a file that cannot be read or written). The configuration entries give it as
// code 6 with its text.

#include <exception>
#include <string>
#include <utility>

namespace Zub {

class ConfigParserException : public std::exception {
public:
    explicit ConfigParserException(std::string text) : text_(std::move(text)) {}

    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace Zub
