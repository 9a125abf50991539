/*
 * Turns strings and numbers into the byte images the registry stores and back, and wraps key
 * opening around typed reads and writes. The Get calls taking a parent open the sub-key through
 * InSubKey and hand over to the overload for an open key, which checks the stored type before
 * decoding. The Put calls build the image first and store it through IntoSubKey, which creates the
 * key when needed. Reads fold every failure into an empty optional, while writes pass on the
 * registry status.
 */
#include "platform/registry/RegistryValues.h"

#include "platform/text/TextConversion.h"

namespace Morvane::Platform::Registry {

namespace {

// Takes the bytes out by shifting, lowest first, so the image is the same whatever the host's byte
// order: 0x12345678 becomes 78 56 34 12.
template <class Number>
std::vector<std::uint8_t> LittleEndian(Number value)
{
    std::vector<std::uint8_t> out(sizeof(Number));
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

// The inverse of LittleEndian. The size must match as well as the type, because the store keeps
// type and data separately: a REG_DWORD holding 3 or 8 bytes reads as absent, not as a shortened
// or padded number.
template <class Number>
std::optional<Number> NumberOf(const Key& key, std::wstring_view valueName, std::uint32_t wantedType)
{
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (QueryValue(key, valueName, type, data) != Error::Success || type != wantedType || data.size() != sizeof(Number)) {
        return std::nullopt;
    }
    Number value = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
        // The byte is widened before the shift; left as an int, it could not be shifted by the 56
        // bits a Qword's last byte needs.
        value |= static_cast<Number>(data[i]) << (8 * i);
    }
    return value;
}

// Result is named by the caller, and read must return something that converts to optional<Result>.
// The key closes when this returns, so the result must not depend on the open key.
template <class Result, class Read>
std::optional<Result> InSubKey(const Key& parent, std::wstring_view subKey, Read&& read)
{
    Key key;
    if (OpenKey(parent, subKey, Access::Read, key) != Error::Success) {
        return std::nullopt;
    }
    return read(key);
}

// A key created here stays even when write then fails; the status returned is that of the first
// step that failed.
template <class Write>
std::uint32_t IntoSubKey(const Key& parent, std::wstring_view subKey, Write&& write)
{
    Key key;
    if (const auto status = CreateKey(parent, subKey, Access::Write, key); status != Error::Success) {
        return status;
    }
    return write(key);
}

}  // namespace

std::vector<std::uint8_t> StringImage(std::wstring_view text)
{
    return Text::ToUtf16LeBytes(text, true);
}

// The list {"a", "bc"} gives 4 + 6 + 2 = 12 bytes, and an empty list just the 2 closing zeros. An
// empty string inside the list looks like the end to TextsOfImage.
std::vector<std::uint8_t> MultiStringImage(const std::vector<std::wstring>& texts)
{
    std::vector<std::uint8_t> out;
    for (const auto& text : texts) {
        const auto image = StringImage(text);
        out.insert(out.end(), image.begin(), image.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> DwordImage(std::uint32_t value)
{
    return LittleEndian(value);
}

std::vector<std::uint8_t> QwordImage(std::uint64_t value)
{
    return LittleEndian(value);
}

std::wstring TextOfImage(const std::vector<std::uint8_t>& image)
{
    std::u16string units = Text::Utf16FromLeBytes(image.data(), image.size());
    const auto nul = units.find(u'\0');
    if (nul != std::u16string::npos) {
        units.resize(nul);
    }
    return Text::Utf16ToWide(units);
}

// Walks the units from one NUL to the next: for a NUL b c NUL NUL, start goes 0, 2, 5, and the NUL
// found at 5 itself ends the list with "a" and "bc".
std::vector<std::wstring> TextsOfImage(const std::vector<std::uint8_t>& image)
{
    const std::u16string units = Text::Utf16FromLeBytes(image.data(), image.size());
    std::vector<std::wstring> texts;
    std::size_t start = 0;
    while (start < units.size()) {
        auto nul = units.find(u'\0', start);
        // A last string without its NUL is still taken. start then ends up one past the size,
        // which the loop's less-than test allows for.
        if (nul == std::u16string::npos) {
            nul = units.size();
        }
        if (nul == start) {
            break;  // the empty string ends the list
        }
        texts.push_back(Text::Utf16ToWide(std::u16string_view(units).substr(start, nul - start)));
        start = nul + 1;
    }
    return texts;
}

std::uint32_t SetValue(const Key& key, std::wstring_view valueName, std::uint32_t type, const std::vector<std::uint8_t>& image)
{
    return SetValue(key, valueName, type, image.data(), static_cast<std::uint32_t>(image.size()));
}

std::optional<std::wstring> GetString(const Key& key, std::wstring_view valueName)
{
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (QueryValue(key, valueName, type, data) != Error::Success ||
        (type != ValueType::String && type != ValueType::ExpandString)) {
        return std::nullopt;
    }
    return TextOfImage(data);
}

std::optional<std::uint32_t> GetDword(const Key& key, std::wstring_view valueName)
{
    return NumberOf<std::uint32_t>(key, valueName, ValueType::Dword);
}

std::optional<std::uint64_t> GetQword(const Key& key, std::wstring_view valueName)
{
    return NumberOf<std::uint64_t>(key, valueName, ValueType::Qword);
}

std::optional<std::wstring> GetString(const Key& parent, std::wstring_view subKey, std::wstring_view valueName)
{
    return InSubKey<std::wstring>(parent, subKey, [&](const Key& key) { return GetString(key, valueName); });
}

std::optional<std::uint32_t> GetDword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName)
{
    return InSubKey<std::uint32_t>(parent, subKey, [&](const Key& key) { return GetDword(key, valueName); });
}

std::optional<std::uint64_t> GetQword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName)
{
    return InSubKey<std::uint64_t>(parent, subKey, [&](const Key& key) { return GetQword(key, valueName); });
}

std::uint32_t PutString(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::wstring_view text,
                        std::uint32_t type)
{
    return IntoSubKey(parent, subKey, [&](const Key& key) { return SetValue(key, valueName, type, StringImage(text)); });
}

std::uint32_t PutDword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::uint32_t value)
{
    return IntoSubKey(parent, subKey, [&](const Key& key) { return SetValue(key, valueName, ValueType::Dword, DwordImage(value)); });
}

std::uint32_t PutQword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::uint64_t value)
{
    return IntoSubKey(parent, subKey, [&](const Key& key) { return SetValue(key, valueName, ValueType::Qword, QwordImage(value)); });
}

}  // namespace Morvane::Platform::Registry
