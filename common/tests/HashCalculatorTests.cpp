/*
 * Hashes buffers and files with MD5, SHA-1 and SHA-256 and compares the results with known digests
 * or with the coreutils tools. Two dispatch helpers pick the calculator method for an algorithm
 * and turn the optional hash into upper-case hex, so one table or loop can cover all three. The
 * remaining tests cover Windows-form paths and the log lines for files that cannot be opened or
 * read, where the calculator returns an empty result.
 */
#include "common/crypto/HashCalculator.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace Morvane::Dravik::Common::HashCalculatorTests {

using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::TempDir;

namespace {

// The marker for an empty result cannot be mistaken for hex digits, so a failed hash fails the
// comparison instead of dereferencing an empty optional.
template <class Hash>
std::string Hex(const boost::optional<Hash>& hash)
{
    if (!hash) {
        return "<none>";
    }
    std::ostringstream out;
    WriteHashHex(out, *hash);
    return out.str();
}

// A further algorithm needs a case in both dispatch helpers, which otherwise return an empty
// string, and a branch in ToolDigest, whose last choice would run sha256sum for it.
enum class Algorithm { Md5, Sha1, Sha256 };

std::string BufferDigest(const HashCalculatorInterface& calculator, Algorithm algorithm, const std::string& data)
{
    switch (algorithm) {
    case Algorithm::Md5: return Hex(calculator.HashBufferMd5(data.data(), data.size()));
    case Algorithm::Sha1: return Hex(calculator.HashBufferSha1(data.data(), data.size()));
    case Algorithm::Sha256: return Hex(calculator.HashBufferSha256(data.data(), data.size()));
    }
    return {};
}

std::string FileDigest(const HashCalculatorInterface& calculator, Algorithm algorithm, const std::filesystem::path& path,
                       std::size_t chunk)
{
    switch (algorithm) {
    case Algorithm::Md5: return Hex(calculator.HashFileMd5(path, chunk));
    case Algorithm::Sha1: return Hex(calculator.HashFileSha1(path, chunk));
    case Algorithm::Sha256: return Hex(calculator.HashFileSha256(path, chunk));
    }
    return {};
}

// The digest that the coreutils tool prints for the file, in upper case.
std::string ToolDigest(Algorithm algorithm, const std::filesystem::path& path)
{
    const char* tool = algorithm == Algorithm::Md5 ? "md5sum" : algorithm == Algorithm::Sha1 ? "sha1sum" : "sha256sum";
    const auto result = RunCommand({tool, path.string()});
    EXPECT_EQ(result.exitCode, 0) << tool;
    // The tool prints the digest, a space and then the file name, so the text up to the first
    // space is the digest. It is lower case, while WriteHashHex writes upper case, hence the
    // conversion.
    std::string digest = result.output.substr(0, result.output.find(' '));
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
    return digest;
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // hash or a tool reads it. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
}

std::string RandomBytes(std::size_t size)
{
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced. Each byte
    // is the low eight bits of one engine output.
    std::mt19937 engine(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(engine());
    }
    return bytes;
}

const Algorithm AllAlgorithms[] = {Algorithm::Md5, Algorithm::Sha1, Algorithm::Sha256};

}  // namespace

TEST(HashCalculator, BufferDigestsMatchPublishedVectors)
{
    struct Case {
        Algorithm algorithm;
        std::string input;
        std::string digest;
    };
    // The last input has 56 bytes. SHA-256 adds one marker byte and an 8-byte length, 65 in all,
    // which no longer fits a 64-byte block, so the padding spills into a second one.
    const Case cases[] = {
        {Algorithm::Md5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {Algorithm::Sha1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {Algorithm::Sha256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {Algorithm::Md5, "", "D41D8CD98F00B204E9800998ECF8427E"},
        {Algorithm::Sha1, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {Algorithm::Sha256, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {Algorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    };
    const HashCalculator calculator;
    for (const auto& c : cases) {
        EXPECT_EQ(BufferDigest(calculator, c.algorithm, c.input), c.digest) << c.input;
    }
}

TEST(HashCalculator, FileDigestsEqualTheCoreutilsToolsForEveryChunkSize)
{
    TempDir dir;
    // An empty file, one of three bytes, one that is an exact multiple of 4096 and 32768, and one
    // that leaves a short last read: 100001 = 3 * 32768 + 1697.
    const std::size_t sizes[] = {0, 3, 65536, 100001};
    // Zero is accepted as a chunk size and must give the same digest as the others; the largest
    // one exceeds all the files, so a single read can hold the whole content.
    const std::size_t chunks[] = {0, 1, 4096, 32768, 1 << 20};
    const Windows::HashCalculator calculator;
    for (std::size_t size : sizes) {
        const auto path = dir.Path() / ("file" + std::to_string(size));
        WriteFile(path, RandomBytes(size));
        for (Algorithm algorithm : AllAlgorithms) {
            // Computed outside the chunk loop because it starts a process, and the digest does not
            // depend on the chunk size.
            const std::string expected = ToolDigest(algorithm, path);
            for (std::size_t chunk : chunks) {
                if (size > 4096 && chunk == 1) {
                    continue;  // a byte at a time is covered by the small files
                }
                EXPECT_EQ(FileDigest(calculator, algorithm, path, chunk), expected) << path << " chunk " << chunk;
            }
        }
    }
}

TEST(HashCalculator, WindowsFormPathReachesTheNativeFile)
{
    Morvane::Testing::ScopedMachineRoot root;
    TempDir dir;
    const auto path = dir.Path() / "image.bin";
    WriteFile(path, "abc");
    std::wstring windowsPath = L"Z:" + path.wstring();
    std::replace(windowsPath.begin(), windowsPath.end(), L'/', L'\\');
    // The digest of "abc" proves that the content was reached through the converted path.
    EXPECT_EQ(Hex(HashCalculator().HashFileSha1(windowsPath, 0)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(HashCalculator, UnopenableFileIsLoggedAndGivesNothing)
{
    TempDir dir;
    // The name contains both characters that the log escapes with an ampersand. The loop below
    // turns "&" (quotes included) into &"&&&".
    const auto missing = dir.Path() / "missing \"&\" file";
    const auto directory = dir.Path();
    const HashCalculator calculator;
    // A directory exists but must be reported with the same message as a missing file.
    for (const auto& path : {missing, directory}) {
        ScopedLogCapture capture;
        EXPECT_FALSE(calculator.HashFileSha256(path, 0));
        EXPECT_FALSE(calculator.HashFileMd5(path, 0));
        EXPECT_FALSE(calculator.HashFileSha1(path, 0));
        std::string quoted;
        for (char c : path.string()) {
            if (c == '"' || c == '&') quoted += '&';
            quoted += c;
        }
        const std::string line = "Failed to calculate hash of \"" + quoted + "\": Could not open file.";
        // One record for each of the three calls; the text does not name the algorithm, so the
        // same line is expected from all of them.
        EXPECT_EQ(capture.Records().size(), 3u);
        EXPECT_EQ(capture.SeverityOf(line), Morvane::Dravik::Logging::Severity::Error) << line;
    }
}

TEST(HashCalculator, ReadErrorNamesTheBytesOfTheLastRead)
{
    // Reading this process's memory file from offset 0 fails with an I/O error.
    ScopedLogCapture capture;
    // The open succeeds here and the first read fails, so this reaches the read message with its
    // byte count rather than "Could not open file."
    EXPECT_FALSE(HashCalculator().HashFileSha1("/proc/self/mem", 0));
    EXPECT_TRUE(capture.Contains("Failed to calculate hash of \"/proc/self/mem\" after reading 0 bytes."));
}

}  // namespace Morvane::Dravik::Common::HashCalculatorTests
