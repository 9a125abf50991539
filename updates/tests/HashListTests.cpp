// Hash texts and the hash list handler.

#include <gtest/gtest.h>

#include <sstream>

#include "updates/HashListHandler.h"

namespace Morvane::Dravik::Tervalis {
namespace {

using Common::HashFromHexString;
using Hash = Common::CryptoHash<160, Common::HeapHashStorage>;

// Forty hex digits carry the 160 bits of the hash, two digits to a byte with the high half first,
// so "a9" has to give 0xA9.
TEST(HashText, ConvertsFortyDigitsOfEitherCaseAndRefusesAnythingElse)
{
    const Hash mixed = HashFromHexString("a9993E364706816aba3e25717850c26c9cd0D89d");
    const std::vector<std::uint8_t> bytes{0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                          0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    // The four-iterator form of std::equal compares the lengths too, so a hash of 19 or 21 bytes
    // fails here.
    EXPECT_TRUE(std::equal(mixed.begin(), mixed.end(), bytes.begin(), bytes.end()));
    std::wostringstream wide;
    wide << mixed;
    EXPECT_EQ(wide.str(), L"A9993E364706816ABA3E25717850C26C9CD0D89D");

    struct Bad {
        std::string text;
        std::string error;
    };
    // The lengths 39 and 41 sit on either side of the accepted 40. The third text has 40
    // characters, so only its last one can be the reason for the refusal.
    for (const auto& [text, error] : std::vector<Bad>{
             {std::string(39, 'A'), "string representation of hash has incorrect length"},
             {std::string(41, 'A'), "string representation of hash has incorrect length"},
             {std::string(39, 'A') + "g", "hex representation out of range"},
         }) {
        try {
            HashFromHexString(text);
            ADD_FAILURE() << text << " converted";
        } catch (const std::length_error& thrown) {
            EXPECT_EQ(thrown.what(), error) << text;
        } catch (const std::out_of_range& thrown) {
            EXPECT_EQ(thrown.what(), error) << text;
        }
    }
}

// One handler lives through all the steps, so their order matters: the same document is applied
// twice with an empty one between, which shows that an update replaces the earlier answers and
// does not add to them.
TEST(HashListHandler, AnswersFromTheLastDocumentWhateverTheLetterCase)
{
    const Hash listed = HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");
    const Hash lowerListed = HashFromHexString("00112233445566778899AABBCCDDEEFF00112233");
    const Hash other = HashFromHexString("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    auto document = std::make_shared<Cfg::HashFilteringList>();
    document->Hash = {"A9993E364706816ABA3E25717850C26C9CD0D89D", "00112233445566778899aabbccddeeff00112233"};

    HashListHandler handler;
    struct Step {
        std::string name;
        std::shared_ptr<Cfg::HashFilteringList> update;  // applied before the questions
        // Tells a step that makes no update from one that passes a null document, as `update` is
        // null in both.
        bool apply;
        bool listedAnswer, lowerAnswer, otherAnswer;
    };
    for (const auto& step : std::vector<Step>{
             {"before the first document", nullptr, false, false, false, false},
             {"a document", document, true, true, true, false},
             {"an empty document", std::make_shared<Cfg::HashFilteringList>(), true, false, false, false},
             {"the document again", document, true, true, true, false},
             {"no document", nullptr, true, false, false, false},
         }) {
        if (step.apply) {
            // The first argument is null at each step, even after a document was applied, so the
            // expected answers can come only from the second.
            handler.Update(nullptr, step.update);
        }
        EXPECT_EQ(handler.Contains(listed), step.listedAnswer) << step.name;
        EXPECT_EQ(handler.Contains(lowerListed), step.lowerAnswer) << step.name;
        EXPECT_EQ(handler.Contains(other), step.otherAnswer) << step.name;
        EXPECT_FALSE(handler.Contains(Hash())) << step.name;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
