/*
 * Wraps the platform's conversions so that bad text throws. Decoding relies on DecodeUtf8 in its
 * Fail mode; encoding checks the wide characters before WideToUtf8 runs. Both failures end in the
 * same exception.
 */
#include "common/encoding/StrictUtf8.h"

#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace Morvane::Dravik::Common {
namespace {

[[noreturn]] void ThrowBadConversion()
{
    throw std::range_error("bad conversion");
}

bool IsScalarValue(wchar_t character)
{
    // Negative values become large unsigned ones, so the upper bound refuses them too.
    const auto value = static_cast<std::uint32_t>(character);
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring wide;
    if (!Platform::Text::DecodeUtf8(text, wide, Platform::Text::BadUtf8::Fail)) {
        ThrowBadConversion();
    }
    return wide;
}

std::string StrictWideToUtf8(std::wstring_view text)
{
    if (!std::all_of(text.begin(), text.end(), IsScalarValue)) {
        ThrowBadConversion();
    }
    return Platform::Text::WideToUtf8(text);
}

}  // namespace Morvane::Dravik::Common
