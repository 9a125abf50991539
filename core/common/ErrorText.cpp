/*
 * Renders an error chain as text using only the operations table of each record, so a new kind
 * needs no change here. FormatError walks from the first record through its causes, and
 * FormatErrorRecord writes one of them: header and message, location, then the values that
 * GetValueNames lists. Each value passes through ValueText, which finds out its type by trying the
 * getters in turn.
 */
#include "core/common/ErrorText.h"

#include "platform/text/TextConversion.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace Morvane::Common {

namespace {

using Platform::Text::WidenBytes;

std::wstring Hexadecimal(std::uint64_t value)
{
    // Room for "0x", 16 digits and the terminator, 19 characters at most.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return WidenBytes(std::string_view(text));
}

std::wstring Decimal(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return WidenBytes(std::string_view(text));
}

// Continuation lines of a message or value carry the "| " prefix of the other lines.
std::wstring Indented(const std::wstring& text)
{
    // "a\nb" becomes "a\n| b".
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        result.push_back(c);
        if (c == L'\n') {
            result.append(L"| ");
        }
    }
    return result;
}

// The integer getter comes last because it cannot say "unknown": it answers 0. A text value that
// is absent therefore shows as 0x0.
std::wstring ValueText(const ErrorRecord& record, const char* name)
{
    const ErrorRecordOperations& operations = *record.operations;
    if (const wchar_t* wide = operations.GetWideTextValue(&record, name)) {
        return wide;
    }
    if (const char* narrow = operations.GetTextValue(&record, name)) {
        std::wstring decoded;
        Platform::Text::DecodeUtf8(narrow, decoded, Platform::Text::BadUtf8::ReplaceEachByte);
        return decoded;
    }
    return Hexadecimal(operations.GetIntegerValue(&record, name));
}

}  // namespace

std::wstring FormatErrorRecord(const Error& error, bool first)
{
    const ErrorRecord* record = error.Record();
    if (record == nullptr) {
        return {};
    }
    std::wstring text = first ? L"Error " : L"\n| error ";
    text += Hexadecimal(record->code);

    std::wstring message;
    record->operations->GetMessageText(message, record);
    if (!message.empty()) {
        text += L": ";
        text += Indented(message);
    }

    const ErrorLocation& location = record->location;
    text += L"\n| line: ";
    text += Hexadecimal(location.siteIdentifier);
    if (location.file != nullptr) {
        text += L"\n| file: ";
        text += WidenBytes(std::string_view(location.file));
        text += L":";
        text += Decimal(location.line);
    }
    if (location.function != nullptr) {
        text += L"\n| function: ";
        text += WidenBytes(std::string_view(location.function));
    }

    const char* names = record->operations->GetValueNames();
    if (names == nullptr || *names == '\0') {
        return text;
    }
    std::string_view rest(names);
    while (true) {
        const std::size_t comma = rest.find(',');
        // Copied because the getters need a terminated string, and the view runs on into the
        // following names. At the last name comma is npos, and substr takes the whole rest.
        const std::string name(rest.substr(0, comma));
        text += L"\n| ";
        text += WidenBytes(std::string_view(name));
        text += L": ";
        text += Indented(ValueText(*record, name.c_str()));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return text;
}

std::wstring FormatError(const Error& error)
{
    if (error.Code() == kErrorSuccess) {
        return L"Success";
    }
    std::wstring text = FormatErrorRecord(error, true);
    for (Error cause = error.Next(); !cause.IsEmpty() && cause.Code() != kErrorSuccess; cause = cause.Next()) {
        // Gives the bare "|" line between records; the header of the next record brings its own
        // line feed.
        text += L"\n|";
        text += FormatErrorRecord(cause, false);
    }
    return text;
}

}  // namespace Morvane::Common
