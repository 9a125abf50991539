/*
 * Checks how backup archives are recognised by extension and first bytes, using files built byte
 * by byte. The helpers assemble a header block whose checksum fits, and the tests then damage
 * copies of it. Signatures are stored lowest byte first, the header checksum highest byte first.
 * Because that checksum comes from the function under test, a separate test recomputes its table
 * from the start value.
 */
#include "protection/decisions/ArchiveHeaderChecksum.h"
#include "protection/decisions/BackupArchive.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/SharedOpen.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace Morvane::Dravik::Tervalis::Protection::Windows;
namespace Fs = Morvane::Platform::Fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes LittleEndian(std::uint32_t value)
{
    // The casts keep the low eight bits of each shift, so the order does not depend on the
    // machine: 0x11223344 gives 44 33 22 11 here and 11 22 33 44 in BigEndian.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes BigEndian(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A ".wynx" header block: the marker, bytes 1 to 3 as given, some content after byte 8, and the
// checksum made with our own function over the block with bytes 4 to 7 zero.
Bytes HeaderBlock(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3)
{
    Bytes block(BackupArchiveHeaderSize, 0);
    block[0] = BackupArchiveHeaderMarker;
    block[1] = byte1;
    block[2] = byte2;
    block[3] = byte3;
    for (std::size_t i = 8; i < block.size(); ++i) {
        // The fill varies from byte to byte (byte 8 is 59, byte 9 is 66), so the block cannot pass
        // for a zero block.
        block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const Bytes sum = BigEndian(ArchiveHeaderChecksum(block));
    std::copy(sum.begin(), sum.end(), block.begin() + 4);
    return block;
}

Bytes WithByte(Bytes bytes, std::size_t index, std::uint8_t value)
{
    // The block was taken by value, so the caller's good block stays intact for further cases. The
    // index must lie inside it, as operator[] does not check.
    bytes[index] = value;
    return bytes;
}

class BackupArchiveTest : public ::testing::Test {
protected:
    // Writes the fixture under C:\Backups and gives its Windows path.
    std::wstring Fixture(const std::wstring& name, const Bytes& content)
    {
        const std::wstring path = L"C:\\Backups\\" + name;
        const auto native = Fs::ToNativePath(path);
        std::filesystem::create_directories(native->parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the code under test opens the path.
        std::ofstream(*native, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return path;
    }

    Morvane::Testing::ScopedMachineRoot root;
};

}  // namespace

TEST(ArchiveHeaderChecksumTest, TheTableIsTheXorshiftSequenceItsCommentDescribes)
{
    std::uint32_t x = 0x4D6F7276u;
    const auto& table = ArchiveHeaderChecksumTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The state is stepped before it is compared, so entry 0 is the first successor of the
        // start value, not the start value itself.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        EXPECT_EQ(table[i], x) << "entry " << i;
    }
    EXPECT_EQ(ArchiveHeaderChecksum({}), ArchiveHeaderChecksumInitialValue);
}

TEST(ArchiveHeaderChecksumTest, EveryChangedByteOfABlockChangesTheChecksum)
{
    const Bytes block = HeaderBlock(0, 0, 0);
    const std::uint32_t sum = ArchiveHeaderChecksum(block);
    // Both sums cover the finished block, stored checksum included. The places tried are the first
    // byte, the first after the checksum, a middle one and byte 4095; bytes 4 to 7 are left out.
    for (const std::size_t index : {std::size_t{0}, std::size_t{8}, std::size_t{2047}, std::size_t{4095}}) {
        EXPECT_NE(ArchiveHeaderChecksum(WithByte(block, index, block[index] ^ 0x01)), sum) << "byte " << index;
    }
}

TEST_F(BackupArchiveTest, FilesAreJudgedByExtensionAndFirstBytes)
{
    const Bytes good = HeaderBlock(0xAB, 0x00, 0xCD);
    Bytes swappedSum = good;
    // Reversing the four stored bytes turns the big-endian sum into a little-endian one and leaves
    // the rest of the block as it was.
    std::swap(swappedSum[4], swappedSum[7]);
    std::swap(swappedSum[5], swappedSum[6]);
    Bytes notMarkedNotZero(BackupArchiveHeaderSize, 0);
    notMarkedNotZero[100] = 1;

    struct Case {
        const char* name;
        std::wstring file;
        std::optional<Bytes> content;  // absent: no file is written
        bool archive;
    };
    // Absent files tell the two routes apart: a name that must be read gives false, one judged by
    // its extension alone gives true. The extension match is case-sensitive, hence true for
    // "missing.WYN". HeaderBlock(0, 0x01, 0) sums the block with byte 2 already set, so its
    // refusal is due to that byte and not to a bad checksum.
    const std::vector<Case> cases = {
        {"first signature", L"a.wyn", LittleEndian(BackupArchiveSignature::First), true},
        {"second signature", L"b.wyna", LittleEndian(BackupArchiveSignature::Second), true},
        {"third signature with more bytes", L"c.oqa", [] {
             Bytes bytes = LittleEndian(BackupArchiveSignature::Third);
             bytes.resize(64, 0x5A);
             return bytes;
         }(), true},
        {"signature written big-endian", L"d.wyn", BigEndian(BackupArchiveSignature::First), false},
        {"no signature", L"e.oqa", Bytes{1, 2, 3, 4}, false},
        {"three bytes", L"f.wyn", Bytes{0xB4, 0x6E, 0x68}, false},
        {"missing archive", L"missing.wyna", std::nullopt, false},
        {"capital extension, never read", L"missing.WYN", std::nullopt, true},
        {"other extension, never read", L"missing.txt", std::nullopt, true},
        {"no extension, never read", L"missing", std::nullopt, true},
        {"zero block", L"g.wynx", Bytes(BackupArchiveHeaderSize, 0), true},
        {"short zero block", L"h.wynx", Bytes(BackupArchiveHeaderSize - 1, 0), false},
        {"unmarked block not all zero", L"i.wynx", notMarkedNotZero, false},
        {"header with bytes 1 and 3 set", L"j.wynx", good, true},
        {"header with byte 2 set", L"k.wynx", HeaderBlock(0, 0x01, 0), false},
        {"wrong checksum", L"l.wynx", WithByte(good, 7, good[7] ^ 0x10), false},
        {"content changed after the checksum", L"m.wynx", WithByte(good, 4000, good[4000] ^ 0x10), false},
        {"checksum stored little-endian", L"n.wynx", swappedSum, false},
        {"signature file under the header extension", L"o.wynx", LittleEndian(BackupArchiveSignature::First), false},
    };
    for (const Case& c : cases) {
        const std::wstring path = c.content ? Fixture(c.file, *c.content) : L"C:\\Backups\\" + c.file;
        EXPECT_EQ(IsBackupArchive(path), c.archive) << c.name;
    }
}

TEST_F(BackupArchiveTest, ReadFileStartReadsExactlyTheBytesAskedForAndSharesTheFile)
{
    const std::wstring path = Fixture(L"data.bin", Bytes{1, 2, 3, 4, 5, 6});
    // Another reader holds the file, sharing reading: reading its start asks for no more.
    const auto holder = Fs::OpenForReading(path, Fs::FileShare::Read | Fs::FileShare::Write);
    ASSERT_TRUE(holder.Valid());

    std::array<std::uint8_t, 4> four{};
    EXPECT_TRUE(ReadFileStart(path, four));
    EXPECT_EQ(four, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    std::array<std::uint8_t, 7> seven{};
    // The file has six bytes, so a request for seven fails as a whole instead of passing as a
    // short read. An absent file and a directory also give false.
    EXPECT_FALSE(ReadFileStart(path, seven));
    EXPECT_FALSE(ReadFileStart(L"C:\\Backups\\absent.bin", four));
    EXPECT_FALSE(ReadFileStart(L"C:\\Backups", four));
}
