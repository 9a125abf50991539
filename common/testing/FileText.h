#pragma once

// Test helper: the whole content of a file as bytes in a string (empty when it cannot be read).

#include <filesystem>
#include <string>

namespace Morvane::Testing {

std::string ReadFileText(const std::filesystem::path& path);

}  // namespace Morvane::Testing
