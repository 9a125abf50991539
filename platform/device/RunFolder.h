#pragma once

// The folder of the machine's sockets, <machine root>/run, and the check that makes it safe to
// put endpoints in it or trust endpoints found in it: a real directory (not a link), owned by
// the calling user or by root, and writable by nobody else.

#include <cstdint>
#include <filesystem>

namespace Morvane::Platform::Device {

std::filesystem::path RunFolder();

// Creates the folder (mode 0755) when it is missing and checks it. 0, or 5 (access denied)
// when it is not safe, or the error of its creation.
std::uint32_t PrepareRunFolder();

// Checks an existing folder without creating it: 0, 2 when it is missing, 5 when not safe.
std::uint32_t CheckRunFolder();

}  // namespace Morvane::Platform::Device
