/*
 * Writes the bytes to a temporary file, runs a Python script on it and parses the output: the size
 * first, then one word per pixel. When the script fails, only the failure text is set.
 */
#include "common/testing/PngCheck.h"

#include "common/testing/RunCommand.h"
#include "common/testing/TempDir.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Morvane::Testing {

CheckedPng CheckPng(const std::vector<std::uint8_t>& bytes)
{
    TempDir dir;
    const auto file = dir.Path() / "icon.png";
    // The stream is a temporary, closed at the end of this statement, so the script finds the
    // whole file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const CommandResult result = RunCommandCapturingErrors({"python3", MORVANE_PNG_CHECK_SCRIPT, file.string()});
    CheckedPng png;
    if (result.exitCode != 0) {
        png.failure = result.errors.empty() ? "png_check.py did not run" : result.errors;
        return png;
    }
    std::istringstream lines(result.output);
    char separator = 0;
    lines >> png.width >> separator >> png.height;
    std::string word;
    while (lines >> word) png.pixels.push_back(word);
    return png;
}

std::string RgbaWord(std::uint32_t argb)
{
    char text[9];
    // Alpha moves from the top byte to the end: 0x80FF0000 gives FF000080.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                  argb >> 24);
    return text;
}

}  // namespace Morvane::Testing
