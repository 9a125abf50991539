#pragma once

// The tokens of a command line: one per element of the argument vector, as the platform split it
// (no quotes are taken out again, spaces stay inside a token).
//
//     const wchar_t* argv[] = {L"vardeno_control", L"take-control", L"10061"};
//     auto tokens = Common::MakeTokenEnumerator(std::begin(argv), std::end(argv));
//     tokens->Next();                 // skips the program path
//     tokens->GetToken();             // L"take-control"
//
// GetToken and Next on an enumerator that has no current token throw Common::Error 11
// "Failed to get data. No data is available.".

#include "core/common/NonCopyable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Common {

inline constexpr std::uint32_t kErrorNoMoreData = 11;

class TokenEnumerator : private NonCopyable {
public:
    virtual ~TokenEnumerator() = default;
    virtual bool HasToken() const = 0;
    // A copy of the current token.
    virtual std::wstring GetToken() const = 0;
    // Advances by one token.
    virtual void Next() = 0;
};

// Copies the zero-terminated strings from first up to (not including) last; the cursor starts at
// the first of them.
std::unique_ptr<TokenEnumerator> MakeTokenEnumerator(const wchar_t* const* first, const wchar_t* const* last);

}  // namespace Morvane::Common
