/*
 * Checks how a model text is split at its first line feed into a numbered module dictionary and
 * the model itself, and how the packed form is expanded into the same two parts or refused as a
 * whole.
 */
#include <gtest/gtest.h>

#include "common/encoding/Base64.h"
#include "common/zlib/ZLibWrapper.h"
#include "detection/ml/ModelPackage.h"
#include "detection/tests/MlModelDocuments.h"

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

TEST(ModelPackage, TheFirstLineNumbersTheNamesAndTheRestIsTheModelText)
{
    const ModelPackage package = SplitModelPackage(u"a.dll,b.dll,a.dll,,c\u00E9.dll\ntree\nx=\u0141");
    const ModuleDictionary expected{{u"a.dll", 2}, {u"b.dll", 1}, {u"", 3}, {u"c\u00E9.dll", 4}};
    EXPECT_EQ(package.dictionary, expected);
    EXPECT_EQ(package.modelText, "tree\nx=\x41");  // each unit narrowed to its low byte
}

TEST(ModelPackage, ATextWithoutLineFeedIsBothTheListAndTheModelText)
{
    const ModelPackage package = SplitModelPackage(u"a.dll,b.dll");
    EXPECT_EQ(package.dictionary, (ModuleDictionary{{u"a.dll", 0}, {u"b.dll", 1}}));
    EXPECT_EQ(package.modelText, "a.dll,b.dll");
}

TEST(ModelPackage, ExpandsBase64OfZlibOfUtf8AndRefusesAnythingElse)
{
    const ZLibWrapper inflater;
    const auto package = ExpandModelPackage(Testing::PackModel("k\xC3\xA9.dll,x.dll", "tree"), inflater);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->dictionary, (ModuleDictionary{{u"k\u00E9.dll", 0}, {u"x.dll", 1}}));
    EXPECT_EQ(package->modelText, "tree");

    // The '=' padding is optional: the same package must expand with it stripped.
    std::string unpadded = Testing::PackModel("a.dll", "tree");
    while (unpadded.ends_with('=')) {
        unpadded.pop_back();
    }
    EXPECT_TRUE(ExpandModelPackage(unpadded, inflater));

    // Each input fails one layer deeper: characters outside the Base64 alphabet, then Base64 that
    // holds no zlib data, then a byte 0xFF, which never occurs in UTF-8.
    EXPECT_FALSE(ExpandModelPackage("not base64!", inflater));
    EXPECT_FALSE(ExpandModelPackage(Common::Base64Encode("not zlib"), inflater));
    EXPECT_FALSE(ExpandModelPackage(Testing::PackBytes("a\xFF.dll\ntree"), inflater));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
