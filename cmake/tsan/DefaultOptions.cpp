// Built into every program of the ThreadSanitizer build (-DMORVANE_TSAN=ON): the runtime asks for
// its default options before main, and these name the build's suppressions file
// (cmake/tsan/suppressions.txt), so that a test run by hand reads it as ctest's run does.

extern "C" const char* __tsan_default_options()
{
    return "suppressions=" MORVANE_TSAN_SUPPRESSIONS;
}
