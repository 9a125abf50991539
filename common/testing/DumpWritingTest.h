#pragma once

// The tests that write a dump of a whole process of the test program, or read all of such a
// process's memory, are left out of the ThreadSanitizer build: its shadow memory is part of the
// process's writable memory, and a dump of it takes many gigabytes (the machine's memory ran out
// at 11 GB). The other tests of their suites (a dump that cannot be made, one of thread stacks
// only, the crash handler's registration) run there.
//
//   TEST_F(CoreDump, HoldsTheMemoryOfTheProcess)
//   {
//       MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
//       ...
//   }

#include <gtest/gtest.h>

namespace Morvane::Testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kWholeMemoryLeftOut = true;
#else
inline constexpr bool kWholeMemoryLeftOut = false;
#endif
inline constexpr const char* kWholeMemoryLeftOutReason = "a ThreadSanitizer process's memory holds its shadow memory";

}  // namespace Morvane::Testing

#define MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT()                              \
    if (::Morvane::Testing::kWholeMemoryLeftOut) {                                 \
        GTEST_SKIP() << ::Morvane::Testing::kWholeMemoryLeftOutReason;            \
    }                                                                              \
    static_assert(true)
