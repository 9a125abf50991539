/*
 * Makes a Win32 code usable as a std::error_code value, with Win32ErrorText's wide text turned
 * into UTF-8.
 */
#include "platform/errors/Win32ErrorCategory.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Platform {

namespace {

class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override
    {
        return Text::WideToUtf8(Win32ErrorText(static_cast<std::uint32_t>(code)));
    }
};

}  // namespace

const std::error_category& Win32ErrorCategory() noexcept
{
    // Categories compare by address, so there must be one object for all callers.
    static const Win32Category category;
    return category;
}

}  // namespace Morvane::Platform
