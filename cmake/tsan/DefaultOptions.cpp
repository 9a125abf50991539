// Built into every program of the ThreadSanitizer build (-DMORVANE_TSAN=ON): the runtime asks for
// its default suppressions before main, and these are the text of cmake/tsan/suppressions.txt,
// built in when the build is configured (MorvaneTsanSuppressions.inc in the build folder). So a
// test run by hand has them as ctest's run does, and no program reads a file of the source tree
// for them: a user who cannot read the tree (user 65534 starting a program of a checkout in a
// folder of mode 0700) runs it all the same. TSAN_OPTIONS=suppressions=FILE adds to them.

extern "C" const char* __tsan_default_suppressions()
{
    return
#include "MorvaneTsanSuppressions.inc"
        ;
}

// A test may fork a child that starts threads while the program runs others (the injected-thread
// tests' child that asks the thread tracer, which works on a thread of its own); by default the
// runtime ends such a child ("starting new threads after multi-threaded fork is not supported").
// A program that crashes on purpose (the supervised service's test of an end by SIGSEGV) must end
// by the signal, not by the runtime's own handler, which exits with 66. TSAN_OPTIONS given to a
// run still decides.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0:handle_segv=0";
}
