/*
 * Records each product request, then answers it with the test's own function or, if that is unset
 * or gives nothing, passes it to the next handler. One lock guards the requests and the answer
 * function.
 */
#include "kernel/win/vardeno/dll/tests/RecordingProductHandler.h"

namespace Morvane::Kernel::Vardeno::Dll::Testing {

Platform::Device::ControlAnswer RecordingProductHandler::HandleProductRequest(
    std::uint32_t requestCode, std::span<const std::byte> input, std::uint32_t outputCapacity,
    const Platform::Device::PeerCredentials& peer)
{
    SentRequest request{requestCode, {input.begin(), input.end()}, outputCapacity};
    Answer answer;
    {
        std::lock_guard lock(lock_);
        requests_.push_back(request);
        answer = answer_;
    }
    // Called on a copy and outside the lock, so the answer function may itself call Requests or
    // SetAnswer without a deadlock.
    if (answer) {
        if (auto given = answer(request)) {
            return *given;
        }
    }
    return next_->HandleProductRequest(requestCode, input, outputCapacity, peer);
}

void RecordingProductHandler::SetAnswer(Answer answer)
{
    std::lock_guard lock(lock_);
    answer_ = std::move(answer);
}

std::vector<SentRequest> RecordingProductHandler::Requests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::vector<SentRequest> RecordingProductHandler::Requests(std::uint32_t code) const
{
    std::vector<SentRequest> matching;
    // Walks a snapshot; the lock is not recursive and must not be held here.
    for (const SentRequest& request : Requests()) {
        if (request.code == code) {
            matching.push_back(request);
        }
    }
    return matching;
}

void RecordingProductHandler::Clear()
{
    std::lock_guard lock(lock_);
    requests_.clear();
}

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
