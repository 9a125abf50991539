#pragma once

// Test helper: what the code under test writes to std::wcout, std::wcerr, std::cout and
// std::cerr, each kept apart, for the life of the object.

#include <iostream>
#include <sstream>
#include <string>

namespace Morvane::Testing {

class CapturedConsole {
public:
    CapturedConsole()
        : wideOut_(std::wcout.rdbuf(wideOutText_.rdbuf())), wideError_(std::wcerr.rdbuf(wideErrorText_.rdbuf())),
          out_(std::cout.rdbuf(outText_.rdbuf())), error_(std::cerr.rdbuf(errorText_.rdbuf()))
    {
    }
    ~CapturedConsole()
    {
        std::wcout.rdbuf(wideOut_);
        std::wcerr.rdbuf(wideError_);
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(error_);
    }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::wstring WideOut() const { return wideOutText_.str(); }
    std::wstring WideError() const { return wideErrorText_.str(); }
    std::string Out() const { return outText_.str(); }
    std::string Error() const { return errorText_.str(); }

private:
    std::wostringstream wideOutText_;
    std::wostringstream wideErrorText_;
    std::ostringstream outText_;
    std::ostringstream errorText_;
    std::wstreambuf* wideOut_;
    std::wstreambuf* wideError_;
    std::streambuf* out_;
    std::streambuf* error_;
};

}  // namespace Morvane::Testing
