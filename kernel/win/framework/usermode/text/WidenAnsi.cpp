/*
 * Widens bytes to characters of equal value, into a new buffer or a string.
 */
#include "kernel/win/framework/usermode/text/WidenAnsi.h"

#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::UserMode {

std::unique_ptr<wchar_t[]> WidenAnsi(const char* text, std::int32_t length)
{
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t count = length > 0 ? static_cast<std::size_t>(length) : 0;
    auto buffer = std::make_unique<wchar_t[]>(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        // Cast through unsigned char first, so that byte 0xE9 becomes 0x00E9 and is not
        // sign-extended where char is signed.
        buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    buffer[count] = L'\0';
    return buffer;
}

std::wstring WidenAnsi(std::string_view text)
{
    return Platform::Text::WidenBytes(text);
}

}  // namespace Morvane::Kernel::UserMode
