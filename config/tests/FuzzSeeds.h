#pragma once

// Seed documents of the fuzz entry point: well-formed and valid documents of every kind the
// program reads, and a few malformed ones.

#include <string>
#include <vector>

namespace Morvane::Dravik::Testing {

std::vector<std::string> FuzzSeeds();

}  // namespace Morvane::Dravik::Testing
