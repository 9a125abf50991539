#pragma once

// How commands and the framework reject a command line. Every kind is a std::runtime_error whose
// text reads "Failed to parse command line: " followed by the kind's text and the name:
//
//     throw NoParameterError(L"<driver build number>");
//     // what(): "Failed to parse command line: Mandatory parameter expected: <driver build number>"
//
// what() is narrow: each UTF-16 unit of the texts keeps only its low byte, so a name beyond
// Latin-1 shows the Latin-1 characters of those bytes (NarrowLowBytes).

#include <stdexcept>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

// The low byte of each UTF-16 unit of the text.
std::string NarrowLowBytes(const std::wstring& text);

class Error : public std::runtime_error {
public:
    Error(const std::wstring& text, const std::wstring& name);
    explicit Error(const std::wstring& text);
};

class DuplicatedParameterError : public Error {
public:
    explicit DuplicatedParameterError(const std::wstring& name) : Error(L"Parameter specified more then once: ", name) {}
};

class InvalidParameterError : public Error {
public:
    explicit InvalidParameterError(const std::wstring& name) : Error(L"Invalid parameter value: ", name) {}
};

class NoParameterError : public Error {
public:
    explicit NoParameterError(const std::wstring& name) : Error(L"Mandatory parameter expected: ", name) {}
};

class NoPrivilegeError : public Error {
public:
    explicit NoPrivilegeError(const std::wstring& name) : Error(L"No required privilege: ", name) {}
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
