#pragma once

// Reading the input blocks of product requests and building answers without output.

#include "contracts/vardeno/RequestBlocks.h"
#include "contracts/vardeno/WireFields.h"
#include "platform/device/ControlDeviceServer.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace Morvane::Platform::DriverSim {

// The input as the block, or null when its size is not exactly the block's.
template <class Block>
const Block* BlockOf(std::span<const std::byte> input) noexcept
{
    static_assert(alignof(Block) == 1, "request blocks are packed");
    return input.size() == sizeof(Block) ? reinterpret_cast<const Block*>(input.data()) : nullptr;
}

using Kernel::Vardeno::Dll::TerminatedText;

inline Device::ControlAnswer StatusOnly(std::uint32_t status)
{
    return Device::ControlAnswer{status, 0, {}};
}

}  // namespace Morvane::Platform::DriverSim
