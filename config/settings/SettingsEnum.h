#pragma once

// Enumerations of the settings and statistics documents.
//
// Each is bound by its text table (EnumTexts, found next to the enumeration) and marked with
// ReadsUnknownWordsAsUnchanged, found the same way:
//
//     constexpr bool ReadsUnknownWordsAsUnchanged(LogSeverityLevel) { return true; }
//
// Their texts are read as the documents require: one blank-delimited word is compared exactly
// with the texts; a match sets the value; a word that matches no text leaves the value as it
// was and the read succeeds (a validating parse has refused such a text already); a text
// without a word fails. A value outside the table formats as "unknown" and cannot be written.

#include <optional>
#include <string>
#include <string_view>

#include "config/xml/Binding.h"

namespace Morvane::Dravik::Tervalis {

template <class E>
concept SettingsEnum = BoundEnum<E> && requires(E e) {
    { ReadsUnknownWordsAsUnchanged(e) } -> std::convertible_to<bool>;
};

// Parses the first word of the text into the value; false when the text holds no word.
template <SettingsEnum E>
bool ParseSettingsEnum(std::string_view text, E& value)
{
    const std::string_view word = FirstWord(text);
    if (word.empty()) {
        return false;
    }
    if (const auto parsed = ParseEnum<E>(word)) {
        value = *parsed;
    }
    return true;
}

// The value's text; "unknown" for a value outside the table.
template <SettingsEnum E>
std::string_view FormatSettingsEnum(E value)
{
    return EnumToString(value);
}

template <SettingsEnum E>
bool ReadSettingsEnum(const XmlDomDocument&, const XmlDomElement& element, E& value, std::string_view)
{
    return ParseSettingsEnum(GetElementText(element), value);
}

template <SettingsEnum E>
bool WriteSettingsEnum(XmlDomDocument& document, XmlDomElement& parent, const E& value, std::string_view name,
                       const NamespaceMap& namespaces)
{
    return WriteEnum(document, parent, value, name, namespaces);
}

}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik {

// Members, optionals and lists of these enumerations read their texts as above.
template <Tervalis::SettingsEnum E>
struct ValueCodec<E> {
    static constexpr MemberReader<E> Read = &Tervalis::ReadSettingsEnum<E>;
    static constexpr MemberWriter<E> Write = &Tervalis::WriteSettingsEnum<E>;
};

}  // namespace Morvane::Dravik
