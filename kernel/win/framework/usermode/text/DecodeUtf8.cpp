#include "kernel/win/framework/usermode/text/DecodeUtf8.h"

namespace Morvane::Kernel::UserMode {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

struct SequenceForm {
    std::size_t length;
    unsigned char payloadMask;
    char32_t smallest;  // below it the form is overlong
};

// The form that a lead byte announces; length 0 for a byte that cannot lead.
SequenceForm FormOf(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0) {
        return {2, 0x1F, 0x80};
    }
    if ((lead & 0xF0) == 0xE0) {
        return {3, 0x0F, 0x800};
    }
    if ((lead & 0xF8) == 0xF0) {
        return {4, 0x07, 0x10000};
    }
    return {0, 0, 0};
}

}  // namespace

bool DecodeUtf8(std::wstring& text, const char* bytes, std::size_t count)
{
    text.clear();
    bool wellFormed = true;
    if (bytes == nullptr) {
        return true;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t position = 0;
    while (position < count && data[position] != 0) {
        const unsigned char lead = data[position];
        if (lead < 0x80) {
            text.push_back(static_cast<wchar_t>(lead));
            ++position;
            continue;
        }
        const SequenceForm form = FormOf(lead);
        bool complete = form.length != 0;
        for (std::size_t i = 1; complete && i < form.length; ++i) {
            // A NUL byte is no continuation byte, so the walk never passes the terminator.
            complete = position + i < count && IsContinuation(data[position + i]);
        }
        if (!complete) {
            text.push_back(kReplacement);
            wellFormed = false;
            ++position;
            continue;
        }
        char32_t value = lead & form.payloadMask;
        for (std::size_t i = 1; i < form.length; ++i) {
            value = (value << 6) | (data[position + i] & 0x3F);
        }
        position += form.length;
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        if (value < form.smallest || surrogate || value > 0x10FFFF) {
            text.push_back(kReplacement);
            wellFormed = false;
            continue;
        }
        text.push_back(static_cast<wchar_t>(value));
    }
    return wellFormed;
}

std::wstring DecodeUtf8(std::string_view bytes)
{
    std::wstring text;
    DecodeUtf8(text, bytes.data(), bytes.size());
    return text;
}

}  // namespace Morvane::Kernel::UserMode
