/*
 * Checks how DNSEventStorage picks the query name out of an event's properties and turns its
 * UTF-16 bytes into a string, bounded by both the terminator and the given size.
 */
#include "cryptomining/providers/windows/DNSEventStorage.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

// Writes the low byte of each unit first, so "x" becomes 78 00.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

TEST(DNSEventStorageTest, WantsOnlyTheQueryNameOfEvent3008ComparedExactly)
{
    DNSEventStorage storage;
    EXPECT_TRUE(storage.IsSupportedEvent(3008));
    for (std::uint16_t other : {0, 3006, 3009, 3020}) EXPECT_FALSE(storage.IsSupportedEvent(other)) << other;
    EXPECT_TRUE(storage.IsRequiredProperty(u"QueryName"));
    for (std::u16string_view other : {u"queryname", u"QueryNam", u"QueryName ", u"QueryType"})
        EXPECT_FALSE(storage.IsRequiredProperty(other));
}

TEST(DNSEventStorageTest, ReadsTheNameUpToItsTerminatorAndNeverPastItsSize)
{
    struct Case {
        const char* what;
        std::u16string bytes;  // the value as delivered
        std::uint32_t size;    // bytes of it given
        std::wstring name;
    };
    // Literals with an embedded zero are given an explicit length, since the constructor would
    // otherwise stop at the zero. The first has 19 letters and a terminator, 20 units or 40 bytes.
    // A size of 5 holds two whole units and one spare byte, which is ignored, so "pool" gives
    // "po".
    const Case cases[] = {
        {"terminated", std::u16string(u"pool.mining.example\0", 20), 40, L"pool.mining.example"},
        {"unterminated", u"pool", 8, L"pool"},
        {"size shorter than the text", u"pool", 4, L"po"},
        {"odd size", u"pool", 5, L"po"},
        {"empty", std::u16string(u"\0", 1), 2, L""},
        {"text after the terminator", std::u16string(u"ab\0cd", 5), 10, L"ab"},
    };
    for (const Case& c : cases) {
        DNSEventStorage storage;
        const auto bytes = Utf16Bytes(c.bytes);
        EXPECT_EQ(storage.StoreProperty(3008, u"QueryName", bytes.data(), c.size), kStoreComplete) << c.what;
        // An empty name still counts as present, so this holds for the "empty" case too. It also
        // guards the dereference below.
        ASSERT_TRUE(storage.QueryName()) << c.what;
        EXPECT_EQ(*storage.QueryName(), c.name) << c.what;
    }
    DNSEventStorage storage;
    const auto first = Utf16Bytes(u"first");
    const auto second = Utf16Bytes(u"second");
    // Sizes are in bytes: five letters make 10 and six make 12, with no terminator counted.
    storage.StoreProperty(3008, u"QueryName", first.data(), 10);
    storage.StoreProperty(3008, u"QueryName", second.data(), 12);
    EXPECT_EQ(*storage.QueryName(), L"second") << "a later name replaces the earlier one";
}

TEST(DNSEventStorageTest, AnUnexpectedPropertyFailsWithItsLine)
{
    Morvane::Testing::ScopedLogCapture log;
    DNSEventStorage storage;
    const auto bytes = Utf16Bytes(u"x");
    EXPECT_EQ(storage.StoreProperty(3008, u"QueryType", bytes.data(), 2), kStoreFailed);
    // The refused property leaves the name unset, not set to an empty string.
    EXPECT_FALSE(storage.QueryName());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{
                                  "Failed to read ETW DNS Event 3008's property. Unexpected property name: QueryType"});
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
