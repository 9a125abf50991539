#include "common/encoding/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace Morvane::Dravik::Common;

namespace {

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
    EXPECT_EQ(Base64UrlDecode("Zg=="), "f");
    EXPECT_EQ(Base64UrlDecode("-_8="), "\xfb\xff");
}

TEST(Base64, RefusesTextsNoEncoderWrites)
{
    const char* const standard[] = {"Zg", "Zg=", "Z===", "====", "Zg=a", "Zm9v Zg==", "Zm9v\n", "-_8=", "Zm9vY", "=Zm9"};
    for (const char* text : standard) {
        EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
    }
    const char* const url[] = {"Z", "Zm9vY", "+/8", "Zg=", "Z===", "Zg=a", "Zm 9", "AQAB="};
    for (const char* text : url) {
        EXPECT_EQ(Base64UrlDecode(text), std::nullopt) << text;
    }
    EXPECT_EQ(Base64UrlDecode(std::string("A\0BC", 4)), std::nullopt);
}

TEST(Base64, EveryLengthAndByteValueComesBack)
{
    std::mt19937 random(4648);
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        const std::string standard = Base64Encode(bytes);
        const std::string url = Base64UrlEncode(bytes);
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(Base64Decode(standard), bytes) << length;
        EXPECT_EQ(Base64UrlDecode(url), bytes) << length;
        bytes += static_cast<char>(length < 256 ? length : random());
    }
}

}  // namespace
