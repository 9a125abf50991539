/*
 * Converts between UTF-8, wide text and UTF-16 by way of single code points: a decoder takes one
 * from the input and advances the position, and an appender writes it in the target form. Both
 * decoders advance by at least one unit per call, so the loops around them end. They must be
 * called with the position inside the text, which those loop conditions ensure. Faulty input turns
 * into the replacement character on either side, in the decoders or in Sanitize.
 */
#include "platform/text/TextConversion.h"

namespace Morvane::Platform::Text {

namespace {

bool IsSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

char32_t Sanitize(char32_t c)
{
    return (IsSurrogate(c) || c > 0x10FFFF) ? ReplacementCharacter : c;
}

// Decodes one code point at text[pos], advancing pos; sets valid to false on bad input. A
// sequence cut short advances past its lead and the continuation bytes it had, or past its lead
// only when eachByte is set.
char32_t DecodeOne(std::string_view text, std::size_t& pos, bool& valid, bool eachByte = false)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte gives the length and the top bits of the value; minimum is the smallest value
    // that needs this length. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // A stray continuation byte or a lead from 0xF8 up is one fault of one byte.
        ++pos;
        valid = false;
        return ReplacementCharacter;
    }
    std::size_t i = 1;
    for (; i < length; ++i) {
        // The bounds test has to come first, since the text may end inside a sequence.
        if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
            break;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    if (i < length) {
        // For E2 82 followed by b, i is 2 here. Skipping both bytes gives one replacement;
        // skipping one makes 82 the next lead, which is a fault of its own and gives a second.
        pos += eachByte ? 1 : i;  // skip the broken sequence, resynchronise at the next lead byte
        // The flag is only ever cleared, never set back to true, so a caller can pass one variable
        // through a whole loop and read the verdict at the end.
        valid = false;
        return ReplacementCharacter;
    }
    pos += length;
    // Complete sequences can still be wrong: C0 80 decodes to 0, below the minimum of 0x80, and ED
    // A0 80 decodes to the surrogate 0xD800. Each is consumed whole and gives one replacement.
    if (value < minimum || IsSurrogate(value) || value > 0x10FFFF) {
        valid = false;
        return ReplacementCharacter;
    }
    return value;
}

void AppendUtf8(std::string& out, char32_t c)
{
    c = Sanitize(c);
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c)
{
    c = Sanitize(c);
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The remaining 20 bits are split into two halves of ten. 0x1F600 becomes 0xF600, whose
        // halves 0x3D and 0x200 give the pair D83D DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// Decodes one code point of UTF-16 at text[pos], advancing pos; lone surrogates give U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, std::size_t& pos)
{
    const char32_t unit = text[pos++];
    if (unit >= 0xD800 && unit <= 0xDBFF && pos < text.size()) {
        const char32_t low = text[pos];
        // The second unit is consumed only if it completes the pair; otherwise it is decoded by
        // itself on the next call.
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++pos;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return IsSurrogate(unit) ? ReplacementCharacter : unit;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring out;
    DecodeUtf8(text, out);
    return out;
}

std::string WideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

std::u16string WideToUtf16(std::wstring_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        AppendUtf16(out, static_cast<char32_t>(c));
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        out += static_cast<wchar_t>(DecodeUtf16(text, pos));
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    bool valid = true;
    for (std::size_t pos = 0; pos < text.size();) {
        AppendUtf16(out, DecodeOne(text, pos, valid));
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        AppendUtf8(out, DecodeUtf16(text, pos));
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    bool valid = true;
    for (std::size_t pos = 0; pos < text.size() && valid;) {
        DecodeOne(text, pos, valid);
    }
    return valid;
}

bool DecodeUtf8(std::string_view bytes, std::wstring& text, BadUtf8 bad)
{
    text.clear();
    // Each decoded character uses at least one byte, so this capacity is enough.
    text.reserve(bytes.size());
    bool valid = true;
    for (std::size_t pos = 0; pos < bytes.size();) {
        text += static_cast<wchar_t>(DecodeOne(bytes, pos, valid, bad == BadUtf8::ReplaceEachByte));
        if (!valid && bad == BadUtf8::Fail) {
            // Drops the good characters decoded before the fault as well.
            text.clear();
            return false;
        }
    }
    return valid;
}

std::wstring WidenBytes(std::string_view bytes)
{
    std::wstring wide;
    wide.reserve(bytes.size());
    for (char c : bytes) {
        // Without the unsigned step a signed char such as 0xE9 would be sign-extended to a huge
        // value.
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::size_t Utf16Length(std::wstring_view text)
{
    std::size_t length = 0;
    for (wchar_t c : text) {
        // Surrogates and values above 0x10FFFF count as one unit, because WideToUtf16 replaces
        // each with U+FFFD.
        length += (static_cast<char32_t>(c) >= 0x10000 && static_cast<char32_t>(c) <= 0x10FFFF) ? 2 : 1;
    }
    return length;
}

std::vector<std::uint8_t> ToUtf16LeBytes(std::u16string_view text, bool terminate)
{
    std::vector<std::uint8_t> out;
    out.reserve(2 * (text.size() + 1));
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text, bool terminate)
{
    // The explicit view selects the UTF-16 overload; the temporary string behind it lives until
    // that call has returned.
    return ToUtf16LeBytes(std::u16string_view(WideToUtf16(text)), terminate);
}

std::u16string Utf16FromLeBytes(const std::uint8_t* data, std::size_t size)
{
    std::u16string out;
    out.reserve(size / 2);
    // Writing the test as i + 1 < size avoids the wrap-around that size - 1 would have for an
    // empty image, and it leaves out an odd last byte.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        out += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    return out;
}

std::wstring FromUtf16LeBytes(const std::uint8_t* data, std::size_t size)
{
    // Going through whole UTF-16 units first lets surrogate pairs be joined into one wide
    // character.
    return Utf16ToWide(Utf16FromLeBytes(data, size));
}

}  // namespace Morvane::Platform::Text
