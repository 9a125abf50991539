/*
 * Copies a file's stream buffer into a string, in binary mode so that no byte is translated.
 */
#include "common/testing/FileText.h"

#include <fstream>
#include <sstream>

namespace Morvane::Testing {

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace Morvane::Testing
