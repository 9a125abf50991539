#pragma once

// The build number of this library, which names the driver endpoints it talks to: the
// communication port "\VardenoServer10061" and the control device "VardenoControl10061".

#include <cstdint>

namespace Morvane::Kernel::Vardeno::Dll {

inline constexpr std::uint32_t kBuildNumber = 10061;

}  // namespace Morvane::Kernel::Vardeno::Dll
