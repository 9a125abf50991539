/*
 * Cuts the input at its first NUL byte or at count, whichever comes first, and has the platform
 * decoder replace each bad byte.
 */
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"

#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::UserMode {

bool DecodeUtf8(std::wstring& text, const char* bytes, std::size_t count)
{
    text.clear();
    if (bytes == nullptr) {
        return true;
    }
    std::size_t length = 0;
    // The count is tested before the byte is read, so a full buffer needs no NUL.
    while (length < count && bytes[length] != '\0') {
        ++length;
    }
    return Platform::Text::DecodeUtf8(std::string_view(bytes, length), text, Platform::Text::BadUtf8::ReplaceEachByte);
}

std::wstring DecodeUtf8(std::string_view bytes)
{
    std::wstring text;
    DecodeUtf8(text, bytes.data(), bytes.size());
    return text;
}

}  // namespace Morvane::Kernel::UserMode
