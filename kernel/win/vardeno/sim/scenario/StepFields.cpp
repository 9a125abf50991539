/*
 * Reads the fields of one JSON step object by name and turns each wrong type or value into a
 * StepLineError that names the field. The readers reach the object through Take, which records the
 * name in read_ and treats null as absent. The stricter readers build on the looser ones: PathText
 * on Text, Text on OptionalText, and that on OptionalBytesText. CheckAllRead compares the object
 * with read_, so it must come after the last reader, optional fields included.
 */
#include "kernel/win/vardeno/sim/scenario/StepFields.h"

#include <charconv>

namespace Morvane::Platform::DriverSim::Scenario {

using nlohmann::json;

std::string Quoted(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

std::optional<std::string> StepFields::OptionalText(const char* name)
{
    auto text = OptionalBytesText(name);
    // A JSON string can carry a NUL as an escape, and std::string keeps it, so the search covers
    // the whole length.
    if (text && text->find('\0') != std::string::npos) {
        throw StepLineError("field " + Quoted(name) + " must not contain a NUL character");
    }
    return text;
}

std::optional<std::string> StepFields::OptionalBytesText(const char* name)
{
    const json* value = Take(name);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw StepLineError("field " + Quoted(name) + " must be a string");
    }
    return value->get<std::string>();
}

std::string StepFields::Text(const char* name)
{
    auto text = OptionalText(name);
    if (!text) {
        throw StepLineError("missing field " + Quoted(name));
    }
    if (text->empty()) {
        throw StepLineError("field " + Quoted(name) + " must not be empty");
    }
    return *text;
}

std::string StepFields::PathText(const char* name)
{
    std::string text = Text(name);
    CheckNoControlCharacter(name, text);
    return text;
}

std::optional<std::string> StepFields::OptionalPathText(const char* name)
{
    auto text = OptionalText(name);
    if (text) {
        CheckNoControlCharacter(name, *text);
    }
    return text;
}

std::vector<std::string> StepFields::PathList(const char* name)
{
    // An absent list comes back empty and passes. Empty items pass as well, unlike an empty
    // PathText.
    std::vector<std::string> list = TextList(name);
    for (const std::string& item : list) {
        CheckNoControlCharacter(name, item);
    }
    return list;
}

std::optional<std::uint64_t> StepFields::OptionalNumber(const char* name, std::uint64_t max)
{
    const json* value = Take(name);
    if (!value) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    // A parsed -5 or 1.5 is not an unsigned number and ends in the last branch. Text is accepted
    // as well, which lets a step write "0x10" for 16.
    if (value->is_number_unsigned()) {
        number = value->get<std::uint64_t>();
    } else if (value->is_string()) {
        if (!ParseNumberText(value->get<std::string>(), number)) {
            throw StepLineError("field " + Quoted(name) + " is not a number");
        }
    } else {
        throw StepLineError("field " + Quoted(name) + " must be an unsigned integer");
    }
    // OptionalNumberOf passes the largest value of its type as max, so 4294967296 for a 32-bit
    // field is refused here and not cut to 0 by the cast.
    if (number > max) {
        throw StepLineError("field " + Quoted(name) + " must be at most " + std::to_string(max));
    }
    return number;
}

std::optional<bool> StepFields::OptionalFlag(const char* name)
{
    const json* value = Take(name);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw StepLineError("field " + Quoted(name) + " must be true or false");
    }
    return value->get<bool>();
}

const json* StepFields::OptionalObject(const char* name)
{
    // The pointer leads into the step object itself and is valid only as long as that object; it
    // is null when the field is absent.
    const json* value = Take(name);
    if (value && !value->is_object()) {
        throw StepLineError("field " + Quoted(name) + " must be an object");
    }
    return value;
}

std::vector<std::string> StepFields::TextList(const char* name)
{
    const json* value = Take(name);
    std::vector<std::string> list;
    if (!value) {
        return list;
    }
    if (!value->is_array()) {
        throw StepLineError("field " + Quoted(name) + " must be a list of strings");
    }
    for (const json& item : *value) {
        if (!item.is_string()) {
            throw StepLineError("field " + Quoted(name) + " must be a list of strings");
        }
        list.push_back(item.get<std::string>());
        if (list.back().find('\0') != std::string::npos) {
            throw StepLineError("field " + Quoted(name) + " must not contain a NUL character");
        }
    }
    return list;
}

ProcessRef StepFields::Process(const char* name)
{
    const json* value = Take(name);
    if (!value) {
        throw StepLineError("missing field " + Quoted(name));
    }
    ProcessRef target;
    // A string is taken as a name even if it is all digits: "123" names a process, while the
    // number 123 is a pid. An empty string falls through to the error, as do 0 and numbers above
    // 2147483647.
    if (value->is_string() && !value->get<std::string>().empty()) {
        target.name = value->get<std::string>();
        CheckNoControlCharacter(name, target.name);
    } else if (value->is_number_unsigned() && value->get<std::uint64_t>() > 0 &&
               value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        target.pid = value->get<std::uint32_t>();
    } else {
        throw StepLineError("field " + Quoted(name) + " must name a process or give its pid");
    }
    return target;
}

void StepFields::Thread(const char* name, std::optional<std::uint32_t>& id, std::optional<NamedThread>& named)
{
    // Looks without marking the field as read; whichever reader is called below does that through
    // Take. Text without a '#', such as "0x1f4", is left to the number reader.
    const auto found = object_.find(name);
    if (found == object_.end() || !found->is_string() || found->get<std::string>().find('#') == std::string::npos) {
        id = OptionalNumberOf<std::uint32_t>(name);
        return;
    }
    // The value is known to be a string by now, so the optional holds a text; a NUL in it throws.
    const std::string text = *OptionalText(name);
    // The last '#' splits the text, so a process name may contain one itself: "a#b#2" is thread 2
    // of "a#b".
    const auto hash = text.rfind('#');
    std::uint32_t index = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + hash + 1, end, index);
    // Refuses "#1" for its empty name, "app#" for its missing index, "app#2x" for what trails the
    // digits, and "app#0" because threads count from 1.
    if (hash == 0 || error != std::errc() || stop != end || index == 0) {
        throw StepLineError("field " + Quoted(name) + " must be a thread id or \"<process>#k\"");
    }
    CheckNoControlCharacter(name, text);
    named = NamedThread{text.substr(0, hash), index};
}

void StepFields::CheckAllRead() const
{
    // A field that no reader asked for is refused even when its value is null. Has does not mark a
    // field as read, and a nested object needs a CheckAllRead of its own.
    for (const auto& item : object_.items()) {
        if (!read_.count(item.key())) {
            throw StepLineError("unknown field " + Quoted(item.key()));
        }
    }
}

void StepFields::CheckNoControlCharacter(const char* name, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to
        // 0x9F. The pair has to be tested together, since 0xC2 also begins printable characters
        // such as U+00A9, and those bytes alone occur inside others.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte == 0) {
            throw StepLineError("field " + Quoted(name) + " must not contain a NUL character");
        }
        if (byte < 0x20 || byte == 0x7F || c1) {
            throw StepLineError("field " + Quoted(name) + " must not contain a control character");
        }
    }
}

const json* StepFields::Take(const char* name)
{
    // Recorded before the lookup, so a field given as null counts as read and CheckAllRead accepts
    // it.
    read_.insert(name);
    const auto found = object_.find(name);
    return found == object_.end() || found->is_null() ? nullptr : &*found;
}

bool StepFields::ParseNumberText(const std::string& text, std::uint64_t& number)
{
    std::string_view digits(text);
    int base = 10;
    // The prefix is removed because from_chars does not accept it. A bare "0x" is too short to
    // match, is read as decimal and fails at the 'x'. A leading zero does not mean octal: "010" is
    // 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    // The whole text must be used up, so "12a" and "12 " fail, as does a value too large for 64
    // bits.
    return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace Morvane::Platform::DriverSim::Scenario
