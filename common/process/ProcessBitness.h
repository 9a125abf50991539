#pragma once

#include <boost/optional/optional.hpp>

#include <cstdint>

namespace Morvane::Dravik::Common::Windows {

// Whether the process runs a 32-bit program on this 64-bit system; empty when the process
// cannot be opened or its image cannot be read. Logs nothing.
boost::optional<bool> IsProcessWow64(std::uint32_t pid);

}  // namespace Morvane::Dravik::Common::Windows
