/*
 * Pins down the Base64 functions from both sides: known pairs of bytes and text, round trips over
 * many lengths, and texts that must be refused. The strict decoders report a refusal as an empty
 * optional, while DecodeBase64 is lenient about the fill and throws. The last test reaches the
 * same differences through the alphabet and fill options of one decoder.
 */
#include "common/encoding/Base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>

using namespace Morvane::Dravik::Common;

namespace {

// One row serves four checks, encoding and decoding in each alphabet. For the bytes FB FF the
// six-bit groups are 62, 63 and 60, written "+/8=" in the standard form and "-_8" in the URL form.
struct EncodingCase {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10, and bytes that meet the two characters where the alphabets differ.
const EncodingCase EncodingCases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
    {std::string("\x01\x00\x01", 3), "AQAB", "AQAB"},
};

TEST(Base64, EncodesTheStandardAndTheUrlForms)
{
    for (const auto& c : EncodingCases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(Base64UrlEncode(c.bytes), c.url) << c.url;
        EXPECT_EQ(Base64Decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(Base64UrlDecode(c.url), c.bytes) << c.url;
    }
}

TEST(Base64, UrlDecodingTakesTheFillWhenItIsThere)
{
    // The encoder leaves the fill out, yet the decoder accepts the complete fill as well.
    EXPECT_EQ(Base64UrlDecode("Zg=="), "f");
    EXPECT_EQ(Base64UrlDecode("-_8="), "\xfb\xff");
}

TEST(Base64, RefusesTextsNoEncoderWrites)
{
    // The refusals cover missing, short, misplaced and lone fill, white space, a line end and the
    // other alphabet. "Zm9vY" leaves one character over, whose six bits cannot make a byte.
    const char* const standard[] = {"Zg", "Zg=", "Z===", "====", "Zg=a", "Zm9v Zg==", "Zm9v\n", "-_8=", "Zm9vY", "=Zm9"};
    for (const char* text : standard) {
        EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
    }
    // Here "Zg" would be valid, but "Zg=" has only part of its fill, and "AQAB=" has fill after a
    // group that is already complete.
    const char* const url[] = {"Z", "Zm9vY", "+/8", "Zg=", "Z===", "Zg=a", "Zm 9", "AQAB="};
    for (const char* text : url) {
        EXPECT_EQ(Base64UrlDecode(text), std::nullopt) << text;
    }
    // The length is given so that the zero byte reaches the decoder instead of ending the text.
    EXPECT_EQ(Base64UrlDecode(std::string("A\0BC", 4)), std::nullopt);
}

TEST(Base64, EveryLengthAndByteValueComesBack)
{
    // A fixed seed, so that a failure comes back with the same bytes on the next run.
    std::mt19937 random(4648);
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        const std::string standard = Base64Encode(bytes);
        const std::string url = Base64UrlEncode(bytes);
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(Base64Decode(standard), bytes) << length;
        EXPECT_EQ(Base64UrlDecode(url), bytes) << length;
        // Added after the checks, so the empty input is tested first. The first 256 bytes take the
        // values 0 to 255 in turn, and random ones follow up to a length of 299.
        bytes += static_cast<char>(length < 256 ? length : random());
    }
}

}  // namespace

TEST(EncodeBase64, AppendsTheStandardFormToWhatTheTextHolds)
{
    const struct {
        std::string bytes;
        std::string appended;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"C:\\a.exe", "QzpcYS5leGU="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        // Text put there beforehand shows that the encoder appends and does not overwrite.
        std::string text = "held:";
        EncodeBase64(c.bytes, text);
        EXPECT_EQ(text, "held:" + c.appended) << c.appended;
    }
    // The same call with a span of bytes in place of a string.
    const std::uint8_t bytes[] = {0x01, 0x00, 0x01};
    std::string text;
    EncodeBase64(std::span<const std::uint8_t>(bytes), text);
    EXPECT_EQ(text, "AQAB");
}

TEST(DecodeBase64, DropsTheEndFillTakesAnInsideFillAsZeroAndThrowsOnStrangers)
{
    // "Zg=======" loses its fill and leaves "Zg", 12 bits of which the first 8 make "f". In "A=AA"
    // the inner "=" counts as zero, which gives four zero groups and so three zero bytes.
    const struct {
        std::string text;
        std::optional<std::string> bytes;  // nothing: throws
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zm9v", "foo"},
        {"QzpcYS5leGU=", "C:\\a.exe"},
        {"QzpcYS5leGU", "C:\\a.exe"},
        {"Zg=======", "f"},                        // any number of "=" at the end
        {"====", ""},
        {"A=AA", std::string("\x00\x00\x00", 3)},  // "=" inside is 0
        {"Zm9=v", std::nullopt},                    // five characters once nothing is dropped
        {"Z", std::nullopt},                        // remainder of 1
        {"Zm9vY", std::nullopt},
        {"Zm9vY===", std::nullopt},                 // remainder of 1 after the fill is dropped
        {"-_8", std::nullopt},                      // URL alphabet
        {"+/8", "\xfb\xff"},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.bytes) {
            EXPECT_EQ(DecodeBase64(c.text), *c.bytes) << c.text;
            continue;
        }
        try {
            DecodeBase64(c.text);
            // Reached only when nothing was thrown, which would otherwise let a wrongly accepted
            // text pass unnoticed.
            ADD_FAILURE() << c.text << " decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "attempt to decode a value not in base64 char set") << c.text;
        }
    }
}

TEST(Base64Decode, TheAlphabetAndTheFillAreOptionsOfTheOneDecoder)
{
    using Alphabet = Base64Alphabet;
    using Fill = Base64Fill;
    // The rows set the fill rules apart: Required wants it complete, Optional takes it complete or
    // absent but not in part, and Tolerant also takes too much of it or an "=" inside. A character
    // of the other alphabet is refused even under Tolerant.
    const struct {
        std::string text;
        Alphabet alphabet;
        Fill fill;
        std::optional<std::string> bytes;
    } cases[] = {
        {"Zg==", Alphabet::Standard, Fill::Required, "f"},
        {"Zg", Alphabet::Standard, Fill::Required, std::nullopt},
        {"Zg", Alphabet::Standard, Fill::Optional, "f"},
        {"Zg=", Alphabet::Standard, Fill::Optional, std::nullopt},
        {"+/8=", Alphabet::Url, Fill::Required, std::nullopt},
        {"-_8=", Alphabet::Url, Fill::Required, "\xfb\xff"},
        {"-_8==", Alphabet::Url, Fill::Tolerant, "\xfb\xff"},
        {"A=AA", Alphabet::Url, Fill::Tolerant, std::string("\x00\x00\x00", 3)},
        {"A=AA", Alphabet::Standard, Fill::Optional, std::nullopt},
        {"+/8", Alphabet::Url, Fill::Tolerant, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Decode(c.text, c.alphabet, c.fill), c.bytes) << c.text;
    }
}
