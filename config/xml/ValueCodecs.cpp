/*
 * Converts between the text of XML elements and C++ values. Readers fetch the element text and
 * pass it to a strict or lenient parser, storing a result only once it is accepted; writers format
 * the value and end in AppendTextElement, which builds the child element. The number scanner is
 * shared by the signed and unsigned parsers, which add their own rules for sign and range. Apart
 * from the log line for a refused date, failures are told by the return value alone.
 */
#include "config/xml/ValueCodecs.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/date_time/gregorian/parsers.hpp>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Sign and magnitude are kept apart so that the caller can judge "-0" and the lowest 32-bit
// integer, whose magnitude does not fit a positive int32_t.
struct Digits {
    bool negative = false;
    std::uint64_t value = 0;
};

// Optional blanks, an optional sign, then at least one digit; the rest is ignored.
// nullopt when there is no digit or the value passes the limit.
std::optional<Digits> ScanNumber(std::string_view text, std::uint64_t limit)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    Digits digits;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        digits.negative = text[i] == '-';
        ++i;
    }
    const std::size_t first = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The limit is tested after each digit. Both callers pass limits below 2^33, so value
        // times ten plus nine cannot overflow 64 bits before the test.
        digits.value = digits.value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (digits.value > limit) {
            return std::nullopt;
        }
    }
    // No digit was consumed: the text was empty, blank, a lone sign or began with something else.
    if (i == first) {
        return std::nullopt;
    }
    return digits;
}

}  // namespace

std::optional<std::uint32_t> ParseUnsigned(std::string_view text)
{
    const auto digits = ScanNumber(text, std::numeric_limits<std::uint32_t>::max());
    // "-0" is accepted as 0, while "-5" is refused and not wrapped to a large number.
    if (!digits || (digits->negative && digits->value != 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(digits->value);
}

std::optional<std::int32_t> ParseInteger(std::string_view text)
{
    // The scan admits 2147483648, the magnitude of the lowest int32_t. The check below then
    // refuses it without a minus sign, so "-2147483648" reads and "2147483648" fails.
    const std::uint64_t magnitude = std::uint64_t{1} << 31;
    const auto digits = ScanNumber(text, magnitude);
    if (!digits || (!digits->negative && digits->value == magnitude)) {
        return std::nullopt;
    }
    // Negating in 64 bits avoids the overflow that 2147483648 would cause in 32.
    const auto value = static_cast<std::int64_t>(digits->value);
    return static_cast<std::int32_t>(digits->negative ? -value : value);
}

// The result is a view into the given text, so it is valid only as long as that text lives. For "
// read write" it is "read"; for blank text it is empty.
std::string_view FirstWord(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size() && IsBlank(text[begin])) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < text.size() && !IsBlank(text[end])) {
        ++end;
    }
    return text.substr(begin, end - begin);
}

XmlDomElement* AppendTextElement(XmlDomDocument& document, XmlDomElement& parent, std::string_view name,
                                 std::string_view text)
{
    // The text is converted before any element is created, so refused text leaves the document
    // untouched.
    const auto content = ToXmlText(text);
    if (!content) {
        return nullptr;
    }
    XmlDomElement* element = document.createElement(XmlChars(XmlName(name)));
    if (element == nullptr) {
        return nullptr;
    }
    element->setTextContent(XmlChars(*content));
    // Attached last, once its content is set. The document owns the element, so the returned
    // pointer must not be deleted.
    parent.appendChild(element);
    return element;
}

bool ReadString(const XmlDomDocument&, const XmlDomElement& element, std::string& value, std::string_view)
{
    value = GetElementText(element);
    return true;
}

bool ReadUnsigned(const XmlDomDocument&, const XmlDomElement& element, std::uint32_t& value, std::string_view)
{
    // On failure the caller's value stays as it was, so a default set beforehand survives.
    const auto parsed = ParseUnsigned(GetElementText(element));
    if (parsed) {
        value = *parsed;
    }
    return parsed.has_value();
}

bool ExtractInteger(const XmlDomDocument&, const XmlDomElement& element, std::int32_t& value)
{
    const auto parsed = ParseInteger(GetElementText(element));
    if (parsed) {
        value = *parsed;
    }
    return parsed.has_value();
}

// Adds the unused name parameter that the MemberReader signature requires; the work is in
// ExtractInteger.
bool ReadInteger(const XmlDomDocument& document, const XmlDomElement& element, std::int32_t& value, std::string_view)
{
    return ExtractInteger(document, element, value);
}

bool ReadBool(const XmlDomDocument&, const XmlDomElement& element, bool& value, std::string_view)
{
    const std::string text = GetElementText(element);
    // The comparison is exact, so "TRUE" gives false, as does any misspelling, and the caller gets
    // no sign of it.
    value = text == "true" || text == "1";
    return true;
}

namespace {

// A date as XML Schema writes it with a time zone: "2019-05-07Z", "2019-05-07+02:00".
bool HasTimeZone(std::string_view text)
{
    const auto digits = [&](std::size_t at, std::size_t count) {
        return at + count <= text.size() &&
               std::all_of(text.begin() + at, text.begin() + at + count, [](char c) { return c >= '0' && c <= '9'; });
    };
    // The search starts at 1 so that a leading minus is not taken for the separator after the
    // year. In "2019-05-07+02:00" the dashes are at 4 and 7, so day is 7.
    std::size_t day = text.find('-', 1);
    day = day == std::string_view::npos ? day : text.find('-', day + 1);
    if (day == std::string_view::npos || !digits(day + 1, 2)) {
        return false;
    }
    // The two day digits were checked above, so this start is within the text. With day at 7 the
    // zone is "+02:00", its hours at 11 and its minutes at 14, which are day + 4 and day + 7.
    const std::string_view zone = text.substr(day + 3);
    return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(day + 4, 2) &&
                           zone[3] == ':' && digits(day + 7, 2));
}

}  // namespace

bool ReadDate(const XmlDomDocument&, const XmlDomElement& element, boost::gregorian::date& value, std::string_view)
{
    const std::string text = GetElementText(element);
    // Shared by both failure paths. The time zone test merely chooses the wording of the log line;
    // it plays no part in whether the date is accepted.
    const auto refuse = [&] {
        LOG_ERROR << "Element \"" << Common::Windows::EscapedUtf8(Logging::ToWide(ElementPath(element).c_str()))
                  << "\" holds \"" << Common::Windows::EscapedUtf8(Logging::ToWide(text.c_str()))
                  << "\", which is not read as a date: "
                  << (HasTimeZone(text) ? "a date with a time zone is not supported" : "it names no valid day");
        return false;
    };
    try {
        const boost::gregorian::date parsed = boost::gregorian::from_string(text);
        // Not-a-date-time and the infinities are dates to Boost but name no day, so they are
        // refused before value is touched.
        if (parsed.is_special()) {
            return refuse();
        }
        value = parsed;
        return true;
    } catch (const std::exception&) {
        // Boost throws for text it cannot split into fields as well as for days that do not exist,
        // such as 30 February; both become an ordinary failed read.
        return refuse();
    }
}

// Adds one entry per call, so calling it for each repeated element collects them in call order,
// duplicates and empty texts included.
bool AppendString(const XmlDomDocument& document, const XmlDomElement& element, std::vector<std::string>& values,
                  std::string_view name)
{
    std::string value;
    ReadString(document, element, value, name);
    values.push_back(std::move(value));
    return true;
}

bool WriteString(XmlDomDocument& document, XmlDomElement& parent, const std::string& value, std::string_view name,
                 const NamespaceMap&)
{
    return AppendTextElement(document, parent, name, value) != nullptr;
}

bool WriteUnsigned(XmlDomDocument& document, XmlDomElement& parent, const std::uint32_t& value, std::string_view name,
                   const NamespaceMap&)
{
    return AppendTextElement(document, parent, name, std::to_string(value)) != nullptr;
}

bool WriteInteger(XmlDomDocument& document, XmlDomElement& parent, const std::int32_t& value, std::string_view name,
                  const NamespaceMap&)
{
    return AppendTextElement(document, parent, name, std::to_string(value)) != nullptr;
}

// Writes the words and not "1" or "0"; ReadBool accepts "true" and takes "false" as any other
// text.
bool WriteBool(XmlDomDocument& document, XmlDomElement& parent, const bool& value, std::string_view name,
               const NamespaceMap&)
{
    return AppendTextElement(document, parent, name, value ? "true" : "false") != nullptr;
}

bool WriteDate(XmlDomDocument& document, XmlDomElement& parent, const boost::gregorian::date& value,
               std::string_view name, const NamespaceMap&)
{
    // Special values have no year, month or day to split, so they must be refused before
    // year_month_day is called.
    if (value.is_special()) {
        return false;
    }
    const auto ymd = value.year_month_day();
    // Pads month and day, so 7 May 2019 becomes "2019-05-07". The year needs no padding, since
    // Boost's Gregorian years start at 1400.
    const auto twoDigits = [](unsigned value) { return std::string(value < 10 ? "0" : "") + std::to_string(value); };
    const std::string text = std::to_string(static_cast<unsigned>(ymd.year)) + "-" +
                             twoDigits(static_cast<unsigned>(ymd.month)) + "-" +
                             twoDigits(static_cast<unsigned>(ymd.day));
    return AppendTextElement(document, parent, name, text) != nullptr;
}

bool WriteStringList(XmlDomDocument& document, XmlDomElement& parent, const std::vector<std::string>& values,
                     std::string_view name, const NamespaceMap& namespaces)
{
    // An empty list writes nothing and succeeds. When one value fails, the elements appended
    // before it remain in parent, so a caller that needs all or nothing must discard them itself.
    for (const auto& value : values) {
        if (!WriteString(document, parent, value, name, namespaces)) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Dravik
