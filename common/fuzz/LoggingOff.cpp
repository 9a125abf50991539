// Linked into the libFuzzer programs whose code logs (morvane_fuzzer ... LOGGING_OFF): libFuzzer
// calls LLVMFuzzerInitialize once, before the first input, and the process logger is turned off,
// so that a run goes at the pace of the code under test rather than of its log lines. The test
// programs that run the same entry points do not link it and keep their log lines.

#include <boost/log/core/core.hpp>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}
