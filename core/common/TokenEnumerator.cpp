/*
 * Walks a private copy of a string array with an index that starts at zero and moves forward by
 * one. Reading and advancing both check for a current token first and throw at the end, so callers
 * loop on that same check.
 */
#include "core/common/TokenEnumerator.h"

#include "core/common/Error.h"

#include <vector>

namespace Morvane::Common {

namespace {

constexpr const char* kNoDataMessage = "Failed to get data. No data is available.";

class TokenEnumeratorImpl final : public TokenEnumerator {
public:
    TokenEnumeratorImpl(const wchar_t* const* first, const wchar_t* const* last) : tokens_(first, last) {}

    bool HasToken() const override { return cursor_ < tokens_.size(); }

    std::wstring GetToken() const override
    {
        if (!HasToken()) {
            throw Error::CreateAnsi(MORVANE_ERROR_LOCATION(), kErrorNoMoreData, kNoDataMessage);
        }
        return tokens_[cursor_];
    }

    void Next() override
    {
        if (!HasToken()) {
            throw Error::CreateAnsi(MORVANE_ERROR_LOCATION(), kErrorNoMoreData, kNoDataMessage);
        }
        ++cursor_;
    }

private:
    // Owned copies: the caller's array and strings may go away once the constructor has returned.
    std::vector<std::wstring> tokens_;
    std::size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<TokenEnumerator> MakeTokenEnumerator(const wchar_t* const* first, const wchar_t* const* last)
{
    return std::make_unique<TokenEnumeratorImpl>(first, last);
}

}  // namespace Morvane::Common
