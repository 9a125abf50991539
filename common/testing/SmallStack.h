#pragma once

// Runs a piece of a test on a thread of its own whose stack is small, so that code which
// recurses once per character of its input crashes the test program instead of passing on the
// main thread's 8 MiB. An exception thrown by the body is thrown again by the caller.
//
//   RunOnSmallStack([&] { EXPECT_FALSE(pattern.Matches(std::wstring(32767, L'a'))); });

#include <cstddef>
#include <functional>

namespace Morvane::Testing {

inline constexpr std::size_t SmallStackBytes = 256 * 1024;

void RunOnSmallStack(const std::function<void()>& body, std::size_t stackBytes = SmallStackBytes);

}  // namespace Morvane::Testing
