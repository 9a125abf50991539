/*
 * Checks that a secret is replaced by its byte count alone, including empty, multi-byte and
 * NUL-containing text.
 */
#include "common/logging/Redacted.h"

#include <gtest/gtest.h>

using Morvane::Dravik::Logging::Redacted;

TEST(Redacted, ShowsOnlyTheSecretsLengthInBytes)
{
    EXPECT_EQ(Redacted("s3cr3"), "<redacted: 5 bytes>");
    EXPECT_EQ(Redacted(""), "<redacted: 0 bytes>");
    EXPECT_EQ(Redacted("\xc3\xa9t\xc3\xa9"), "<redacted: 5 bytes>");  // bytes, not characters
    EXPECT_EQ(Redacted(std::string("a\0b", 3)), "<redacted: 3 bytes>");
}
