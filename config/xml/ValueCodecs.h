#pragma once

// Member readers and writers of single values.
//
// A member reader takes the document, the element that holds the value, the member and
// the element name, and returns true when the value was read:
//     bool (const DOMDocument&, const DOMElement&, V&, std::string_view name)
// A member writer appends one child element named `name` holding the value to `parent`:
//     bool (DOMDocument&, DOMElement& parent, const V&, std::string_view name, const NamespaceMap&)
//
// Readers take the element text (GetElementText: the value of the element's only child
// node). Numbers are read as formatted extraction would read them: leading blanks are
// skipped, decimal digits are read up to the first character that cannot continue the
// number and the rest is ignored ("42abc" reads 42); no digits, a value out of range and,
// for unsigned numbers, a minus sign before a non-zero value fail. Dates are year, month
// and day separated by any of ",-./ " (month as a number or an English name); a text that
// gives no valid date fails, with an error line naming the element and why (a date with a time
// zone, "2019-05-07Z", is valid for the schema but not read). Enumerations read one blank-delimited word that must equal
// one of the enumeration's texts exactly.
//
// Writers refuse what would not read back or not validate: text that is not UTF-8 or
// holds a character XML cannot carry (NUL included), a date that is not a day
// (not-a-date-time, infinities), an enumeration value outside its table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include "config/xml/NamespaceMap.h"
#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik {

using XmlDomDocument = xercesc::DOMDocument;
using XmlDomElement = xercesc::DOMElement;

template <class V>
using MemberReader = bool (*)(const XmlDomDocument&, const XmlDomElement&, V&, std::string_view);
template <class V>
using MemberWriter = bool (*)(XmlDomDocument&, XmlDomElement&, const V&, std::string_view, const NamespaceMap&);

// Text of numbers; nullopt when the text does not hold one (see above).
std::optional<std::uint32_t> ParseUnsigned(std::string_view text);
std::optional<std::int32_t> ParseInteger(std::string_view text);

// Appends <name>text</name> to the parent; null when the text cannot be written.
XmlDomElement* AppendTextElement(XmlDomDocument& document, XmlDomElement& parent, std::string_view name,
                                 std::string_view text);

bool ReadString(const XmlDomDocument&, const XmlDomElement&, std::string&, std::string_view);
bool ReadUnsigned(const XmlDomDocument&, const XmlDomElement&, std::uint32_t&, std::string_view);
bool ExtractInteger(const XmlDomDocument&, const XmlDomElement&, std::int32_t&);
bool ReadInteger(const XmlDomDocument&, const XmlDomElement&, std::int32_t&, std::string_view);
// True for the exact texts "true" and "1", false for any other; never fails.
bool ReadBool(const XmlDomDocument&, const XmlDomElement&, bool&, std::string_view);
// Leaves the date unchanged when it fails.
bool ReadDate(const XmlDomDocument&, const XmlDomElement&, boost::gregorian::date&, std::string_view);
bool AppendString(const XmlDomDocument&, const XmlDomElement&, std::vector<std::string>&, std::string_view);

bool WriteString(XmlDomDocument&, XmlDomElement&, const std::string&, std::string_view, const NamespaceMap&);
bool WriteUnsigned(XmlDomDocument&, XmlDomElement&, const std::uint32_t&, std::string_view, const NamespaceMap&);
bool WriteInteger(XmlDomDocument&, XmlDomElement&, const std::int32_t&, std::string_view, const NamespaceMap&);
bool WriteBool(XmlDomDocument&, XmlDomElement&, const bool&, std::string_view, const NamespaceMap&);
// YYYY-MM-DD.
bool WriteDate(XmlDomDocument&, XmlDomElement&, const boost::gregorian::date&, std::string_view, const NamespaceMap&);
bool WriteStringList(XmlDomDocument&, XmlDomElement&, const std::vector<std::string>&, std::string_view,
                     const NamespaceMap&);

// ---- Enumerations ------------------------------------------------------------------
//
// An enumeration is bound by a table of its values and texts, returned by a function
// EnumTexts(E) that argument-dependent lookup finds next to the enumeration:
//     constexpr std::span<const EnumText<FileAccessMask>> EnumTexts(FileAccessMask);

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

template <class E>
concept BoundEnum = std::is_enum_v<E> && requires(E e) {
    { EnumTexts(e) } -> std::convertible_to<std::span<const EnumText<E>>>;
};

// The value's text; "unknown" for a value outside the table.
template <BoundEnum E>
std::string_view EnumToString(E value)
{
    for (const auto& entry : EnumTexts(E{})) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return "unknown";
}

// The value of the first blank-delimited word of the text; nullopt when there is no word or
// it is none of the texts.
std::string_view FirstWord(std::string_view text);

template <BoundEnum E>
std::optional<E> ParseEnum(std::string_view text)
{
    const std::string_view word = FirstWord(text);
    for (const auto& entry : EnumTexts(E{})) {
        if (!word.empty() && entry.text == word) {
            return entry.value;
        }
    }
    return std::nullopt;
}

template <BoundEnum E>
bool ReadEnum(const XmlDomDocument&, const XmlDomElement& element, E& value, std::string_view)
{
    const auto parsed = ParseEnum<E>(GetElementText(element));
    if (parsed) {
        value = *parsed;
    }
    return parsed.has_value();
}

template <BoundEnum E>
bool WriteEnum(XmlDomDocument& document, XmlDomElement& parent, const E& value, std::string_view name,
               const NamespaceMap&)
{
    const std::string_view text = EnumToString(value);
    return text != "unknown" && AppendTextElement(document, parent, name, text) != nullptr;
}

}  // namespace Morvane::Dravik
