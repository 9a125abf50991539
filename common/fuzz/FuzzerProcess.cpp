// Linked into every libFuzzer program (morvane_fuzzer in cmake/Morvane.cmake), so that each runs
// by hand exactly as its CTest test runs it.
//
// Quiet: libFuzzer calls LLVMFuzzerInitialize once, before the first input; the process logger
// is turned off and the standard C++ streams (std::cout, std::cerr, std::clog and the wide ones)
// drop what is written to them. A run goes at the pace of the code under test, and what it
// prints is libFuzzer's own output and the sanitizers' reports, which are written to the error
// stream below the C++ streams. The test programs that run the same entry points do not link
// this file and keep their output.
//
// Sanitizer options: a program built with MORVANE_FUZZER_ASAN_OPTIONS (morvane_fuzzer ...
// ASAN_OPTIONS ...) starts with those options; ASAN_OPTIONS in the environment still adds to and
// overrides them.

#include <boost/log/core/core.hpp>

#include <iostream>
#include <streambuf>

namespace {

// A stream buffer that drops everything written to it.
template <class Character>
class NullBuffer final : public std::basic_streambuf<Character> {
    using Traits = typename std::basic_streambuf<Character>::traits_type;

protected:
    typename Traits::int_type overflow(typename Traits::int_type character) override { return Traits::not_eof(character); }
    std::streamsize xsputn(const Character*, std::streamsize count) override { return count; }
};

NullBuffer<char> nothing;
NullBuffer<wchar_t> wideNothing;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    boost::log::core::get()->set_logging_enabled(false);
    std::cout.rdbuf(&nothing);
    std::cerr.rdbuf(&nothing);
    std::clog.rdbuf(&nothing);
    std::wcout.rdbuf(&wideNothing);
    std::wcerr.rdbuf(&wideNothing);
    std::wclog.rdbuf(&wideNothing);
    return 0;
}

#ifdef MORVANE_FUZZER_ASAN_OPTIONS
extern "C" const char* __asan_default_options()
{
    return MORVANE_FUZZER_ASAN_OPTIONS;
}
#endif
