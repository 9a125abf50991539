#pragma once

// Test support: a driver whose product requests are recorded before they reach the stand-in's
// minifilter (or an answer the test gives instead).

#include "kernel/win/vardeno/sim/ControlDevices.h"

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

struct SentRequest {
    std::uint32_t code = 0;
    std::vector<std::byte> input;
    std::uint32_t outputCapacity = 0;
};

class RecordingProductHandler final : public Platform::DriverSim::ProductRequestHandlerInterface {
public:
    using Answer = std::function<std::optional<Platform::Device::ControlAnswer>(const SentRequest&)>;

    explicit RecordingProductHandler(Platform::DriverSim::ProductRequestHandlerInterface* next) : next_(next) {}

    Platform::Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                                         std::uint32_t outputCapacity,
                                                         const Platform::Device::PeerCredentials& peer) override;

    // Answers in place of the engine while it returns an answer.
    void SetAnswer(Answer answer);
    std::vector<SentRequest> Requests() const;
    std::vector<SentRequest> Requests(std::uint32_t code) const;
    void Clear();

private:
    Platform::DriverSim::ProductRequestHandlerInterface* next_;
    mutable std::mutex lock_;
    Answer answer_;
    std::vector<SentRequest> requests_;
};

// A request's input as its block.
template <class Block>
Block BlockOf(const SentRequest& request)
{
    Block block;
    if (request.input.size() == sizeof(Block)) {
        std::memcpy(&block, request.input.data(), sizeof(Block));
    }
    return block;
}

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
