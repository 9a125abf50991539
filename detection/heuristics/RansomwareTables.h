#pragma once

// The names that ransomware gives to what it has encrypted: known extensions (a dot and the
// extension, letter case ignored) and wildcard masks over the whole path, tried in order.
// Built on first use, before the service starts; read-only afterwards.

#include "detection/PathSet.h"

#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

const PathSet& RansomwareExtensions();
const std::vector<std::wstring>& RansomwareExtensionMasks();

}  // namespace Morvane::Dravik::Tervalis::Detection
