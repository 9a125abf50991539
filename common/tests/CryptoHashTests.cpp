/*
 * Pins down how digests are built from byte ranges and hexadecimal text, written back as text,
 * copied, moved and hashed. Most tests start from the bytes 1 to 20, whose hexadecimal form is
 * easy to write by hand, and compare the different ways of making the same Sha1Hash. An empty hash
 * is a valid state of its own: it equals a default-made one, prints as nothing and can be copied
 * and assigned. The exact exception texts are part of what is checked.
 */
#include "common/crypto/CryptoHash.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <sstream>
#include <unordered_set>

using namespace Morvane::Dravik::Common;

namespace {

template <class Hash>
std::string Hex(const Hash& hash)
{
    std::ostringstream out;
    WriteHashHex(out, hash);
    return out.str();
}

std::array<std::uint8_t, 20> CountingBytes()
{
    std::array<std::uint8_t, 20> bytes{};
    // Gives 1, 2, ... 20, that is 01 to 14 in hexadecimal, so a byte lost, repeated or out of
    // order shows up in a comparison.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

}  // namespace

TEST(CryptoHash, RangeMustSpanExactlyTheDigestWidth)
{
    // One byte more than a SHA-1 digest, so that the range of 21 below still lies inside the
    // vector.
    const std::vector<std::uint8_t> bytes(21, 7);
    for (std::size_t length : {19u, 21u, 0u}) {
        try {
            Sha1Hash hash(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            ADD_FAILURE() << "no exception for " << length << " bytes";
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), "Length iterated by hash iterators are incorrect.");
        }
    }
    const auto counting = CountingBytes();
    const Sha1Hash hash(counting.begin(), counting.end());
    ASSERT_TRUE(hash.HasValue());
    EXPECT_TRUE(std::equal(counting.begin(), counting.end(), hash.Data()));
}

TEST(CryptoHash, ParsesHexTextOfEitherCase)
{
    const auto parsed = HashFromHexString("0102030405060708090a0B0c0D0e0F1011121314");
    const auto counting = CountingBytes();
    EXPECT_EQ(parsed, Sha1Hash(counting.begin(), counting.end()));
    EXPECT_EQ(HashFromHexString(L"0102030405060708090A0B0C0D0E0F1011121314"), parsed);
}

TEST(CryptoHash, RejectsHexTextOfWrongLengthOrDigits)
{
    const std::string good(40, 'a');
    struct Case {
        std::string text;
        bool lengthError;
    };
    // The first three texts have 39, 41 and 0 characters. The other three keep 40, so that they
    // pass the length check and fail on a bad digit at the start, at the end and in the middle.
    const Case cases[] = {
        {good.substr(1), true},
        {good + "a", true},
        {"", true},
        {"g" + good.substr(1), false},
        {good.substr(1) + "G", false},
        {good.substr(0, 20) + " " + good.substr(21), false},
    };
    for (const auto& c : cases) {
        try {
            HashFromHexString(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const std::length_error& error) {
            EXPECT_TRUE(c.lengthError) << c.text;
            EXPECT_STREQ(error.what(), "string representation of hash has incorrect length");
        } catch (const std::out_of_range& error) {
            EXPECT_FALSE(c.lengthError) << c.text;
            EXPECT_STREQ(error.what(), "hex representation out of range");
        }
    }
}

TEST(CryptoHash, WritesUpperCaseZeroFilledHex)
{
    std::array<std::uint8_t, 32> bytes{};
    // 10 must come out as "0A", which shows the leading zero within a byte. The 29 untouched bytes
    // give 58 zeros, so the text has 2 + 2 + 58 + 2 = 64 characters.
    bytes[0] = 10;
    bytes[1] = 0xAB;
    bytes[31] = 0xFF;
    const Sha256Hash hash(bytes.begin(), bytes.end());
    const std::string text = Hex(hash);
    EXPECT_EQ(text, "0AAB" + std::string(58, '0') + "FF");

    std::wostringstream wide;
    wide << hash;
    EXPECT_EQ(wide.str(), std::wstring(text.begin(), text.end()));
}

TEST(CryptoHash, CopiesDeeplyAndMovesOutItsBytes)
{
    const auto counting = CountingBytes();
    Sha1Hash original(counting.begin(), counting.end());
    Sha1Hash copy = original;
    EXPECT_EQ(copy, original);
    // Equal contents at different addresses: the copy has its own buffer.
    EXPECT_NE(copy.Data(), original.Data());

    Sha1Hash moved = std::move(original);
    EXPECT_EQ(moved, copy);
    EXPECT_FALSE(original.HasValue());  // NOLINT: the moved-from state is part of the contract
    const Sha1Hash copyOfEmpty = original;
    EXPECT_FALSE(copyOfEmpty.HasValue());
    EXPECT_EQ(copyOfEmpty, Sha1Hash());
    EXPECT_NE(copyOfEmpty, copy);
    EXPECT_EQ(Hex(copyOfEmpty), "");

    // Assigning an empty hash must drop the bytes the target held before.
    copy = copyOfEmpty;
    EXPECT_FALSE(copy.HasValue());
}

TEST(CryptoHash, HashesLikeBoostHashRangeOverTheBytes)
{
    const auto counting = CountingBytes();
    const Sha1Hash hash(counting.begin(), counting.end());
    EXPECT_EQ(hash_value(hash), boost::hash_range(counting.begin(), counting.end()));

    // The first two elements are equal and collapse into one; the all-zero digest is the second. A
    // set needs equal hashes to have equal hash values.
    std::unordered_set<Sha1Hash> set{hash, Sha1Hash(hash), HashFromHexString(std::string(40, '0'))};
    EXPECT_EQ(set.size(), 2u);
}
