#pragma once

// Base of the tests that write a dump of a process of the test program (or may): in the
// ThreadSanitizer build its shadow memory is part of that process's writable memory, and a dump
// of it takes many gigabytes (the machine's memory ran out at 11 GB), so they are left out there.
//
//   class CoreDump : public Morvane::Testing::DumpWritingTest {};
//   TEST_F(CoreDump, HoldsTheCrashingThread) { ... }

#include <gtest/gtest.h>

namespace Morvane::Testing {

class DumpWritingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a dump of a ThreadSanitizer process holds its shadow memory";
#endif
    }
};

}  // namespace Morvane::Testing
