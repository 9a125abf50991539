/*
 * Checks the lookup of account names by SID. Each test makes its own machine root, writes accounts
 * with WriteAccount and reads them back with LookupAccountBySid, comparing status and buffers. The
 * second test also follows the retry pattern, in which a failed call leaves the needed capacities
 * for the next one.
 */
#include "platform/accounts/AccountTable.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::Accounts {
namespace {

AccountNameBuffers Capacities(std::size_t name, std::size_t domain)
{
    AccountNameBuffers buffers;
    buffers.nameCapacity = name;
    buffers.domainCapacity = domain;
    return buffers;
}

TEST(AccountTable, NamesBuiltInAndTableAccountsAndRefusesTheRest)
{
    Morvane::Testing::ScopedMachineRoot root;
    ASSERT_EQ(WriteAccount(L"S-1-5-21-100-200-300-1001", L"MORVANE-LAB", L"alice"), Error::Success);
    // This write succeeds, yet the first row below still expects NT AUTHORITY and SYSTEM: a table
    // entry must not rename a built-in account.
    ASSERT_EQ(WriteAccount(L"S-1-5-18", L"EVIL", L"root"), Error::Success);
    // A well-formed SID without an account gives NoneMapped, while text that is no SID gives
    // InvalidSid. In the last two rows, 4294967296 is one more than 32 bits hold, and sixteen
    // sub-authorities are one more than a SID may have.
    const struct {
        const wchar_t* sid;
        std::uint32_t status;
        const wchar_t* domain;
        const wchar_t* name;
    } cases[] = {
        {L"S-1-5-18", 0, L"NT AUTHORITY", L"SYSTEM"},
        {L"S-1-5-19", 0, L"NT AUTHORITY", L"LOCAL SERVICE"},
        {L"S-1-5-20", 0, L"NT AUTHORITY", L"NETWORK SERVICE"},
        {L"S-1-5-21-100-200-300-1001", 0, L"MORVANE-LAB", L"alice"},
        {L"s-1-5-21-100-200-300-1001", 0, L"MORVANE-LAB", L"alice"},
        {L"S-1-5-21-100-200-300-1002", Error::NoneMapped, L"", L""},
        {L"S-1-5", Error::NoneMapped, L"", L""},
        {L"", Error::InvalidSid, L"", L""},
        {L"alice", Error::InvalidSid, L"", L""},
        {L"S-1-", Error::InvalidSid, L"", L""},
        {L"S-2-5-18", Error::InvalidSid, L"", L""},
        {L"S-1-5--18", Error::InvalidSid, L"", L""},
        {L"S-1-5-18-", Error::InvalidSid, L"", L""},
        {L"S-1-5-4294967296", Error::InvalidSid, L"", L""},
        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", Error::InvalidSid, L"", L""},
    };
    for (const auto& c : cases) {
        AccountNameBuffers buffers = Capacities(256, 256);
        EXPECT_EQ(LookupAccountBySid(c.sid, buffers), c.status) << "SID '" << c.sid << "'";
        EXPECT_EQ(GetLastError(), c.status) << c.sid;
        EXPECT_EQ(buffers.domain, c.domain) << c.sid;
        EXPECT_EQ(buffers.name, c.name) << c.sid;
    }
}

TEST(AccountTable, BuffersTooSmallGiveTheNeededSizesAndTheRetryFindsTheAccount)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::wstring longDomain(300, L'D');
    const std::wstring longName(280, L'n');
    ASSERT_EQ(WriteAccount(L"S-1-5-21-1-2-3-500", longDomain, longName), Error::Success);

    AccountNameBuffers buffers = Capacities(256, 256);
    ASSERT_EQ(LookupAccountBySid(L"S-1-5-21-1-2-3-500", buffers), Error::InsufficientBuffer);
    // The needed sizes include the terminating NUL: 280 + 1 for the name and 300 + 1 for the
    // domain.
    EXPECT_EQ(buffers.nameCapacity, 281u);
    EXPECT_EQ(buffers.domainCapacity, 301u);
    EXPECT_TRUE(buffers.name.empty());

    ASSERT_EQ(LookupAccountBySid(L"S-1-5-21-1-2-3-500", buffers), Error::Success);
    EXPECT_EQ(buffers.domain, longDomain);
    EXPECT_EQ(buffers.name, longName);
    // On success the capacity becomes the length without the NUL, so 281 went in and 280 comes
    // out.
    EXPECT_EQ(buffers.nameCapacity, 280u);

    AccountNameBuffers exact = Capacities(7, 13);  // "SYSTEM" and "NT AUTHORITY" with their NULs
    EXPECT_EQ(LookupAccountBySid(L"S-1-5-18", exact), Error::Success);
    // Only the name is one character short, but the call fails as a whole and still reports both
    // sizes.
    AccountNameBuffers oneShort = Capacities(6, 13);
    EXPECT_EQ(LookupAccountBySid(L"S-1-5-18", oneShort), Error::InsufficientBuffer);
    EXPECT_EQ(oneShort.nameCapacity, 7u);
    EXPECT_EQ(oneShort.domainCapacity, 13u);
}

}  // namespace
}  // namespace Morvane::Platform::Accounts
