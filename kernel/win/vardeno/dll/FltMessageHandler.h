#pragma once

// What the port transport calls on each of its worker threads: once before the first message,
// once per message, and once when the thread's loop ends.

#include "core/common/Error.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Kernel::Usermode::Minifilter {

class FltMessageHandler {
public:
    // Called by each worker thread before its first receive; an error ends that thread.
    virtual Common::Error PrepareMessageHandler() = 0;
    // One message. replyLength is the reply space the driver offers minus the 16-byte reply
    // header; body points at the message body, bodySize bytes long, at the start of an area of
    // kMessageBodyArea bytes that is zero beyond the body. Setting *closeRequested makes the
    // worker stop the pool.
    virtual void HandleMessage(std::uint64_t messageId, std::uint32_t replyLength, std::byte* body,
                               std::uint32_t bodySize, bool* closeRequested) = 0;
    // Called by each worker thread when its loop ends.
    virtual void FinalizeMessageHandler() = 0;
    virtual ~FltMessageHandler() = default;
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
