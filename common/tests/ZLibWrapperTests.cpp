/*
 * Tests decompression with streams made by external programs, so an error shared by a compressor
 * and decompressor of our own could not hide. Text supplies repeatable input, CompressWith pipes
 * it through perl or gzip, and the result goes to ZLibWrapper. Good streams must give back the
 * text; bad ones must give nothing and log one error. Running these tests needs perl with
 * Compress::Zlib, and gzip.
 */
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/TempDir.h"
#include "common/zlib/ZLibWrapper.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <array>
#include <fstream>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedLogCapture;

namespace {

const std::string DataError = "ZLIB: invalid or incomplete deflate data";

// The output of another compressor than ours: perl's Compress::Zlib (zlib format), or gzip.
std::string CompressWith(const std::vector<std::string>& command, const std::string& text)
{
    // Keeps the input file in existence until the command has finished.
    Morvane::Testing::TempDir dir;
    const auto input = dir.Path() / "input";
    // The temporary stream closes at the end of the statement, so the command sees the complete
    // file.
    std::ofstream(input, std::ios::binary) << text;
    const auto result = RunCommand(command, input);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed command is recorded
    // and the test continues with its output.
    EXPECT_EQ(result.exitCode, 0) << command.front();
    return result.output;
}

// binmode keeps the bytes unaltered, and the undefined $/ makes perl read the whole input at once
// instead of by line.
std::string ZlibCompress(const std::string& text)
{
    return CompressWith({"perl", "-MCompress::Zlib", "-e", "binmode STDIN; binmode STDOUT; local $/; print compress(<STDIN>)"}, text);
}

// A fixed seed gives the same text on each run. The first state is 1103527590; shifted by 16 bits
// it is 16838, and 16838 % 26 = 16 gives 'q'.
std::string Text(std::size_t size)
{
    std::string text;
    unsigned state = 1;
    while (text.size() < size) {
        state = state * 1103515245 + 12345;
        text += static_cast<char>('a' + (state >> 16) % 26);
        if (state % 7 == 0) text += ' ';
    }
    // A round may add a letter and a space, overshooting the size by one.
    text.resize(size);
    return text;
}

}  // namespace

TEST(ZLibWrapper, InflatesStreamsOfAnotherCompressor)
{
    const ZLibWrapper zlib;
    // Short, longer than one input chunk once compressed, and an output of exactly three chunks.
    for (std::size_t size : {std::size_t{5}, std::size_t{200000}, std::size_t{3 * 16384}}) {
        const std::string text = Text(size);
        const std::string compressed = ZlibCompress(text);
        if (size == 200000) {
            // Proves that this size really spans more than one input chunk; better compression
            // would otherwise quietly void the case.
            ASSERT_GT(compressed.size(), 16384u);
        }
        EXPECT_EQ(zlib.Inflate(compressed), text) << size;
        // Bytes after the end of the stream are ignored, not reported.
        EXPECT_EQ(zlib.Inflate(compressed + "trailing bytes"), text) << size;
    }
}

TEST(ZLibWrapper, AcceptsAFixedCharacterArray)
{
    const std::string compressed = ZlibCompress("embedded schema");
    // The unused rest stays zero and follows the stream as trailing bytes, which Inflate has to
    // ignore.
    std::array<char, 64> embedded{};
    // Guards the copy below against writing past the array.
    ASSERT_LE(compressed.size(), embedded.size());
    std::copy(compressed.begin(), compressed.end(), embedded.begin());
    EXPECT_EQ(ZLibWrapper().Inflate(embedded), std::string("embedded schema"));
}

TEST(ZLibWrapper, BadInputGivesNothingAndOneDataErrorLine)
{
    const std::string text = Text(50000);
    const std::string compressed = ZlibCompress(text);
    std::string badTrailer = compressed;
    // XOR with a nonzero constant changes the byte whatever it was, so the checksum cannot match.
    badTrailer.back() = static_cast<char>(badTrailer.back() ^ 0x55);
    // A zlib stream ends in a four-byte checksum, so cutting four bytes leaves the compressed data
    // whole and removes just the check. Even then no partial text may come back.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut off", compressed.substr(0, compressed.size() / 2)},
        {"cut before the trailer", compressed.substr(0, compressed.size() - 4)},
        {"damaged trailer", badTrailer},
        {"gzip member", CompressWith({"gzip", "-c"}, text)},
        {"garbage", "this is not compressed at all"},
    };
    for (const auto& [name, input] : cases) {
        ScopedLogCapture capture;
        EXPECT_FALSE(ZLibWrapper().Inflate(input)) << name;
        // Comparing the full list also rejects a second line for the same failure.
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{DataError}) << name;
        EXPECT_EQ(capture.SeverityOf(DataError), Morvane::Dravik::Logging::Severity::Error);
    }
}

TEST(ZLibWrapper, ErrorTextNamesEachStatus)
{
    // Statuses without a text of their own, here -5 and 0, share "unknown error".
    const std::pair<int, const char*> cases[] = {
        {-6, "ZLIB: version mismatch!"},
        {-4, "ZLIB: out of memory"},
        {-3, "ZLIB: invalid or incomplete deflate data"},
        {-2, "ZLIB: invalid compression level"},
        {-5, "ZLIB: unknown error"},
        {0, "ZLIB: unknown error"},
    };
    for (const auto& [status, text] : cases) {
        ScopedLogCapture capture;
        ZLibWrapper().ErrorText(status);
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{text}) << status;
    }
}
