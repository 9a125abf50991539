#pragma once

// The SHA-1 thumbprints of the maker's own code-signing certificates, which every settings
// update adds to the maker thumbprints of the process information collection. They are a build
// input, not code: the CMake cache variable MORVANE_MAKER_THUMBPRINTS, a list of at most four
// values of 40 hexadecimal digits (written here in upper case), empty by default.
//
//   cmake -DMORVANE_MAKER_THUMBPRINTS="<40 digits>;<40 digits>" ...
//
// Never set it to a test certificate's thumbprint: every image signed with that certificate
// would then pass for the maker's.

#include <span>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection {

std::span<const std::string_view> BuiltInMakerThumbprints();

}  // namespace Morvane::Dravik::Tervalis::Protection
