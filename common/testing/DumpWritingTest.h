#pragma once

// The tests that write a dump of a process of the test program, or read all of such a process's
// memory, are left out of the ThreadSanitizer build: its shadow memory is part of the process's
// writable memory, and a dump of it takes many gigabytes (the machine's memory ran out at 11 GB).
//
//   class CoreDump : public Morvane::Testing::DumpWritingTest {};      // a whole suite
//   if (Morvane::Testing::kWholeMemoryLeftOut) {                        // one test of a fixture
//       GTEST_SKIP() << Morvane::Testing::kWholeMemoryLeftOutReason;
//   }

#include <gtest/gtest.h>

namespace Morvane::Testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kWholeMemoryLeftOut = true;
#else
inline constexpr bool kWholeMemoryLeftOut = false;
#endif
inline constexpr const char* kWholeMemoryLeftOutReason = "a ThreadSanitizer process's memory holds its shadow memory";

class DumpWritingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kWholeMemoryLeftOut) {
            GTEST_SKIP() << kWholeMemoryLeftOutReason;
        }
    }
};

}  // namespace Morvane::Testing
