/*
 * Resolves the text of a SID to a domain and an account name. LookupAccountBySid checks the form,
 * brings the first letter to upper case, searches the built-in accounts and then the registry
 * table, and fills the caller's buffers. It leaves through Finish on each path, so the returned
 * status and the last error agree. WriteAccount stores entries under the key that FindAccount
 * reads.
 */
#include "platform/accounts/AccountTable.h"

#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include <array>
#include <optional>

namespace Morvane::Platform::Accounts {

namespace {

constexpr std::size_t MaxSubAuthorities = 15;

struct KnownAccount {
    std::wstring_view sid;
    std::wstring_view domain;
    std::wstring_view name;
};

constexpr std::array<KnownAccount, 3> BuiltInAccounts{{
    {L"S-1-5-18", L"NT AUTHORITY", L"SYSTEM"},
    {L"S-1-5-19", L"NT AUTHORITY", L"LOCAL SERVICE"},
    {L"S-1-5-20", L"NT AUTHORITY", L"NETWORK SERVICE"},
}};

std::uint32_t Finish(std::uint32_t status)
{
    SetLastError(status);
    return status;
}

// The SID with an upper-case 'S', as the table's keys and the built-in list spell it.
std::wstring Canonical(std::wstring_view sid)
{
    // The text must not be empty; LookupAccountBySid calls this only after IsSidText has accepted
    // it.
    std::wstring text(sid);
    text[0] = L'S';
    return text;
}

std::optional<std::pair<std::wstring, std::wstring>> FindAccount(const std::wstring& sid)
{
    for (const KnownAccount& account : BuiltInAccounts) {
        if (account.sid == sid) {
            return std::make_pair(std::wstring(account.domain), std::wstring(account.name));
        }
    }
    const std::wstring key = std::wstring(AccountTableKey) + L"\\" + sid;
    auto domain = Registry::GetString(Registry::LocalMachine(), key, L"Domain");
    auto name = Registry::GetString(Registry::LocalMachine(), key, L"Name");
    if (!domain || !name) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*domain), std::move(*name));
}

}  // namespace

bool IsSidText(std::wstring_view text)
{
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text.substr(1, 3) != L"-1-") {
        return false;
    }
    // The identifier authority, then the sub-authorities: decimal numbers separated by '-'.
    std::size_t numbers = 0;
    std::size_t position = 4;
    while (true) {
        const std::size_t start = position;
        std::uint64_t value = 0;
        while (position < text.size() && text[position] >= L'0' && text[position] <= L'9') {
            value = value * 10 + static_cast<std::uint64_t>(text[position] - L'0');
            // Checked after each digit, so the value stays within 48 bits before the next
            // multiplication and 64 bits can't overflow, however long the number.
            if (value > 0xFFFFFFFFFFFFull) {
                return false;
            }
            ++position;
        }
        // An unmoved position means an empty number, as in "S-1-" or "S-1-5--1". The first number
        // may use 48 bits, the later ones only 32.
        if (position == start || (numbers > 0 && value > 0xFFFFFFFFull)) {
            return false;
        }
        ++numbers;
        if (position == text.size()) {
            break;
        }
        if (text[position] != L'-') {
            return false;
        }
        ++position;
    }
    // The count includes the identifier authority: "S-1-5-18" has two numbers and one
    // sub-authority. At least one number was read by now, so the subtraction can't wrap.
    return numbers - 1 <= MaxSubAuthorities;
}

std::uint32_t LookupAccountBySid(std::wstring_view sid, AccountNameBuffers& buffers)
{
    buffers.name.clear();
    buffers.domain.clear();
    if (!IsSidText(sid)) {
        return Finish(Error::InvalidSid);
    }
    auto account = FindAccount(Canonical(sid));
    if (!account) {
        return Finish(Error::NoneMapped);
    }
    auto& [domain, name] = *account;
    // SYSTEM needs a name capacity of 7 and a domain capacity of 13. Both sizes are reported even
    // when only one is short, so one retry is enough.
    if (buffers.nameCapacity < name.size() + 1 || buffers.domainCapacity < domain.size() + 1) {
        buffers.nameCapacity = name.size() + 1;
        buffers.domainCapacity = domain.size() + 1;
        return Finish(Error::InsufficientBuffer);
    }
    // The lengths are taken before the moves empty the strings. A caller that reuses the buffers
    // must set the capacities again: after SYSTEM the name capacity is 6, too small for the same
    // lookup.
    buffers.nameCapacity = name.size();
    buffers.domainCapacity = domain.size();
    buffers.name = std::move(name);
    buffers.domain = std::move(domain);
    return Finish(Error::Success);
}

std::uint32_t WriteAccount(std::wstring_view sid, std::wstring_view domain, std::wstring_view name)
{
    const std::wstring key = std::wstring(AccountTableKey) + L"\\" + std::wstring(sid);
    const std::uint32_t status = Registry::PutString(Registry::LocalMachine(), key, L"Domain", domain);
    // The name is written only once the domain is stored. If it fails for a new entry, the domain
    // stands alone and FindAccount treats the account as unknown.
    return status != Error::Success ? status : Registry::PutString(Registry::LocalMachine(), key, L"Name", name);
}

}  // namespace Morvane::Platform::Accounts
