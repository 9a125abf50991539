#include "detection/heuristics/CachingMIMETypeDetector.h"

#include "common/crypto/HashCalculator.h"
#include "common/crypto/testing/RecordingHashCalculator.h"
#include "detection/heuristics/LibmagicMIMETypeDetector.h"
#include "detection/testing/RecordingMIMETypeDetector.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;

class CachingMIMETypeDetectorTest : public ::testing::Test {
protected:
    // A caching detector of the given capacity over a recording detector that knows "aaaa",
    // "bbbb" and "cccc"; other bytes have no type.
    std::unique_ptr<CachingMIMETypeDetector> Make(std::size_t capacity,
                                                  std::shared_ptr<const Common::HashCalculatorInterface> hashes =
                                                      std::make_shared<Common::HashCalculator>())
    {
        auto owned = std::make_unique<Testing::RecordingMIMETypeDetector>();
        detector = owned.get();
        detector->types = {{"aaaa", "application/pdf"}, {"bbbb", "text/plain"}, {"cccc", "image/png"}};
        return std::make_unique<CachingMIMETypeDetector>(std::move(owned), std::move(hashes), capacity);
    }
    // The buffers given, in order, each with the type it got; then how often the detector was asked.
    std::size_t Ask(CachingMIMETypeDetector& caching, const std::vector<std::pair<std::string, std::string>>& asks)
    {
        for (const auto& [bytes, type] : asks) {
            EXPECT_EQ(caching.DetectMIMEType(bytes), type) << bytes.substr(0, 8);
        }
        return detector->Calls().size();
    }

    Testing::RecordingMIMETypeDetector* detector = nullptr;
};

TEST_F(CachingMIMETypeDetectorTest, BytesClassifiedBeforeKeepTheirTypeAndTheLeastRecentlyUsedGoes)
{
    const auto caching = Make(2);
    // Buffers of one size with other bytes are told apart.
    EXPECT_EQ(Ask(*caching, {{"aaaa", "application/pdf"}, {"bbbb", "text/plain"}, {"aaaa", "application/pdf"}}), 2U);
    // "cccc" drops "bbbb", the least recently used, and not "aaaa".
    EXPECT_EQ(Ask(*caching, {{"cccc", "image/png"}, {"aaaa", "application/pdf"}}), 3U);
    EXPECT_EQ(Ask(*caching, {{"bbbb", "text/plain"}}), 4U);
    EXPECT_EQ(caching->Size(), 2U);
}

TEST_F(CachingMIMETypeDetectorTest, WhatIsNotKept)
{
    const auto caching = Make(8);
    // No type (a failure of the detector) is asked again next time.
    EXPECT_EQ(Ask(*caching, {{"dddd", ""}, {"dddd", ""}}), 2U);
    // An empty buffer goes to the detector.
    EXPECT_EQ(Ask(*caching, {{"", ""}}), 3U);
    // Nor is a buffer larger than the bound.
    const std::string large(CachingMIMETypeDetector::MaxCachedSize + 1, 'a');
    detector->types[large] = "text/plain";
    EXPECT_EQ(Ask(*caching, {{large, "text/plain"}, {large, "text/plain"}}), 5U);
    const std::string bound(CachingMIMETypeDetector::MaxCachedSize, 'a');
    detector->types[bound] = "text/plain";
    EXPECT_EQ(Ask(*caching, {{bound, "text/plain"}, {bound, "text/plain"}}), 6U);
    EXPECT_EQ(caching->Size(), 1U);

    // A capacity of 0 keeps nothing.
    const auto none = Make(0);
    EXPECT_EQ(Ask(*none, {{"aaaa", "application/pdf"}, {"aaaa", "application/pdf"}}), 2U);
    EXPECT_EQ(none->Size(), 0U);
}

TEST_F(CachingMIMETypeDetectorTest, ABufferWhoseDigestFailsGoesToTheDetector)
{
    auto hashes = std::make_shared<Common::Testing::RecordingHashCalculator>();
    hashes->sha256 = boost::none;
    const auto caching = Make(8, hashes);
    EXPECT_EQ(Ask(*caching, {{"aaaa", "application/pdf"}, {"aaaa", "application/pdf"}}), 2U);
    EXPECT_EQ(caching->Size(), 0U);
}

TEST(CachingMIMETypeDetector, GivesLibmagicsTypesForEveryDocumentAskedAgain)
{
    constexpr const char* database = "/usr/share/misc/magic.mgc";
    LibmagicMIMETypeDetector libmagic(database);
    CachingMIMETypeDetector caching(std::make_unique<LibmagicMIMETypeDetector>(database),
                                    std::make_shared<Common::HashCalculator>(), 4);
    const std::vector<std::string> documents{
        "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
        Text(4096),
        Text(4096, 1),
        std::string(4096, '\0'),
        RandomBytes(4096, 7),
        Permutation(4096),
        "{\"name\": \"report\", \"pages\": [1, 2, 3]}\n",
    };
    for (int round = 0; round < 2; ++round) {
        for (const std::string& document : documents) {
            EXPECT_EQ(caching.DetectMIMEType(document), libmagic.DetectMIMEType(document))
                << "round " << round << ": " << document.substr(0, 8);
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
