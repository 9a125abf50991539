#pragma once

// The product version of this build: the CMake project version as four numbers
// ("1.0.0.0"). It is the version of the running program's own module, and the one that reports
// and the backend give for the product.

#include <string_view>

#ifndef MORVANE_PRODUCT_VERSION
#error "MORVANE_PRODUCT_VERSION comes from common/CMakeLists.txt"
#endif

namespace Morvane::Dravik::Common {

inline constexpr std::string_view ProductVersion = MORVANE_PRODUCT_VERSION;
inline constexpr std::wstring_view ProductVersionWide = L"" MORVANE_PRODUCT_VERSION;

}  // namespace Morvane::Dravik::Common
