// The parser's fuzz entry point over seeds and a fixed set of random and mutated inputs.

#include "common/testing/FuzzInputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunInput(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Pieces a command line is made of, awkward ones included: escapes, quotes, blanks, symbols,
// abbreviations, commas, bytes that are not UTF-8, control characters.
const char* const Pieces[] = {
    "cmd.exe", " ", "  ", "\"", "\\", "\\\"", "\\\\\"", "\\\\", "/c", "/k", "/C", "-", "--", "/", "//", "//e:",
    ",", "shell32.dll,Control_RunDLL", "-Command", "-com", "-Commandx", "-ExecutionPolicy", "-e", "-File",
    "x", "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xc3", "\t", "\n", "" /* a NUL */, "C:\\Program Files\\",
};

std::string RandomCommandLine(std::mt19937& random)
{
    std::string input(1, static_cast<char>(random() % 256));
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
        const std::string piece = Pieces[random() % std::size(Pieces)];
        input += piece.empty() ? std::string(1, '\0') : piece;
    }
    return input;
}

// No crash, no hang, no text made up: the entry point checks the split against the input.
TEST(CommandLineParserFuzz, SurvivesSeedsRandomAndMutatedInputs)
{
    const std::vector<std::string> seeds = {
        "",
        std::string(1, '\0') + "cmd.exe /c dir x",
        std::string(1, '\1') + "rundll32.exe shell32.dll,Control_RunDLL desk.cpl",
        std::string(1, '\2') + "wscript.exe //e:jscript //job x a.js",
        std::string(1, '\3') + "\"C:\\Program Files\\p.exe\" -ExecutionPolicy Bypass -EncodedCommand AAAA",
        std::string(1, '\4') + "python.exe -W ignore -m pip  install \\\"x\\\\\"",
        "@C:\\Tools\\anything.exe\n  a \"b c\\\" d",
        "@\n\\\\\\\"\"\"\\",
    };
    std::mt19937 random(2112);
    for (const std::string& seed : seeds) {
        EXPECT_EQ(RunInput(seed), 0);
    }
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(RunInput(RandomCommandLine(random)), 0);
    }
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(RunInput(Morvane::Testing::MutatedText(seeds[random() % seeds.size()], random, Pieces)), 0);
    }
}

}  // namespace
