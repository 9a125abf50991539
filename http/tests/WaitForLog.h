#pragma once

#include "common/testing/LogCapture.h"

#include <chrono>
#include <string_view>
#include <thread>

namespace Morvane::Dravik::Http::Tests {

// Waits (bounded at 60 s, for safety only) until the capture holds a message containing the text.
inline bool WaitForLog(const Morvane::Testing::ScopedLogCapture& capture, std::string_view text)
{
    for (int i = 0; i < 6000; ++i) {
        if (capture.ContainsSubstring(text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace Morvane::Dravik::Http::Tests
