/*
 * Turns the arguments of one registry command into calls on the registry store and prints the
 * outcome as text. RunReg answers a request for usage first; otherwise Parse checks the command
 * line into an Options, and Query, Add or Delete works from that. A step that cannot go on throws
 * a Failure, often through Check, which turns a status code into a message; RunReg catches it,
 * writes it to the error stream and returns 1. Image and DisplayData are the two directions of
 * value data: typed text to stored bytes, and stored bytes to printed text.
 */
#include "platform/tools/reg/RegCommand.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/ControlEscaping.h"
#include "platform/text/TextConversion.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <set>
#include <ostream>

namespace Morvane::Platform::Tools {

namespace {

using namespace Morvane::Platform::Registry;
using Text::Utf8ToWide;
using Text::WideToUtf8;

// Names and data as a person reads them: control characters escaped as the log does, so that a
// name holding a line break cannot fake a line of the listing.
std::string Shown(std::wstring_view text)
{
    return Text::EscapeControlCharacters(text);
}

// Pairs a type number with its printed name; TypeOf reads the pairs from name to number,
// NameOfType from number to name.
struct TypeName {
    std::uint32_t type;
    const char* name;
};

// A type without a row here is still listed, by its number, but cannot be given to /t. Link and
// DwordBigEndian have rows for listings only, since TypeOf passes them over.
constexpr TypeName kTypes[] = {
    {ValueType::None, "REG_NONE"},           {ValueType::String, "REG_SZ"},
    {ValueType::ExpandString, "REG_EXPAND_SZ"}, {ValueType::Binary, "REG_BINARY"},
    {ValueType::Dword, "REG_DWORD"},         {ValueType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {ValueType::Link, "REG_LINK"},           {ValueType::MultiString, "REG_MULTI_SZ"},
    {ValueType::Qword, "REG_QWORD"},
};

// A failure that ends the command with exit status 1.
struct Failure {
    // RunReg puts "ERROR: " before this text and a line break after it, so it needs neither.
    std::string message;
};

// The checked command line. The optional fields keep a switch that was not given apart from one
// given with empty text: without any valueName or /va, Delete removes the whole key, while an
// empty valueName means the (Default) value.
struct Options {
    std::string command;
    // The key as typed, with its root name and any final backslash; Delete shows it in its
    // questions.
    std::wstring keyText;
    Root root = Root::LocalMachine;
    // The path below the root, without a backslash at either end; empty when only the root was
    // named.
    std::wstring subKey;
    std::optional<std::wstring> valueName;  // "" for /ve
    bool allValues = false;                 // /va
    // In upper case, because TypeOf compares exactly. Whether such a type exists is found out in
    // Add, not in Parse.
    std::optional<std::string> typeName;
    std::optional<std::wstring> data;
    // Two characters, a backslash and a zero, not a null character.
    std::wstring separator = L"\\0";
    bool force = false;
    bool recurse = false;
};

// Changes ASCII letters only, so the bytes of UTF-8 sequences stay as they are and the result does
// not depend on the locale.
std::string Upper(std::string text)
{
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Takes the most specific text at hand: the store's own problem, then fixed wording for a missing
// key or a corrupt database, then the system's message for the code, and last the general error
// text.
std::string StatusMessage(std::uint32_t status, Root root)
{
    if (std::string problem = LastStoreProblem(); !problem.empty()) {
        return problem;  // names the file of the store that caused the failure
    }
    switch (status) {
    case Error::FileNotFound:
    case Error::PathNotFound:
        return "The system was unable to find the specified registry key or value.";
    case Error::BadDatabase:
        return "The configuration registry database is corrupt. (" + HiveFile(root).string() + ")";
    default:
        break;
    }
    if (auto message = SystemErrorMessage(status)) {
        return WideToUtf8(*message);
    }
    return WideToUtf8(Win32ErrorText(status));
}

// Lets callers write registry calls one after another: any status but Success leaves the command
// by exception. A status with a meaning of its own, such as NoMoreItems or a FileNotFound that
// just means no match, has to be sorted out before this is called.
void Check(std::uint32_t status, Root root)
{
    if (status != Error::Success) {
        throw Failure{StatusMessage(status, root)};
    }
}

constexpr const char* kQueryUsage =
    "REG QUERY KEY [/v NAME | /ve] [/s]\n"
    "\n"
    "  KEY   HKLM\\SubKey, HKEY_LOCAL_MACHINE\\SubKey (also HKCU, HKCR, HKU)\n"
    "  /v    the value NAME (with /s, searched for in every key below KEY too)\n"
    "  /ve   the (Default) value\n"
    "  /s    the keys below KEY and their values too\n";
constexpr const char* kAddUsage =
    "REG ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "\n"
    "  KEY   HKLM\\SubKey, HKEY_LOCAL_MACHINE\\SubKey (also HKCU, HKCR, HKU)\n"
    "  /v    the value NAME\n"
    "  /ve   the (Default) value (also when neither /v nor /ve is given)\n"
    "  /t    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_DWORD_LITTLE_ENDIAN,\n"
    "        REG_QWORD, REG_BINARY or REG_NONE\n"
    "  /s    the one character that separates the strings of REG_MULTI_SZ data (default \\0)\n"
    "  /d    the data: text, a number (decimal or 0x...) or hexadecimal digits for REG_BINARY;\n"
    "        REG_DWORD needs it, REG_QWORD without it is 0\n"
    "  /f    overwrite an existing value without asking\n";
constexpr const char* kDeleteUsage =
    "REG DELETE KEY [/v NAME | /ve | /va] [/f]\n"
    "\n"
    "  KEY   HKLM\\SubKey, HKEY_LOCAL_MACHINE\\SubKey (also HKCU, HKCR, HKU)\n"
    "  /v    delete the value NAME\n"
    "  /ve   delete the (Default) value\n"
    "  /va   delete every value of the key\n"
    "        (with none of them, the key and everything below it is deleted)\n"
    "  /f    delete without asking\n";

bool IsHelpSwitch(const std::string& argument)
{
    const std::string upper = Upper(argument);
    return upper == "/?" || upper == "-?" || upper == "/H" || upper == "-H";
}

// The usage asked for by "reg /?" or "reg OPERATION /?" (also /h and -h); nothing otherwise.
std::optional<std::string> RequestedUsage(const std::vector<std::string>& arguments)
{
    // A help switch counts only alone or right after the operation. In "reg add KEY /?" it is the
    // third argument, so the line goes on to Parse, which refuses it as an unknown option.
    if (arguments.size() == 1 && IsHelpSwitch(arguments[0])) {
        return std::string("REG QUERY | ADD | DELETE ...\n\n") + kQueryUsage + "\n" + kAddUsage + "\n" + kDeleteUsage;
    }
    if (arguments.size() == 2 && IsHelpSwitch(arguments[1])) {
        const std::string command = Upper(arguments[0]);
        if (command == "QUERY") {
            return kQueryUsage;
        }
        if (command == "ADD") {
            return kAddUsage;
        }
        if (command == "DELETE") {
            return kDeleteUsage;
        }
    }
    return std::nullopt;
}

// Reads the operation, the key and then the switches, and throws at the first thing that does not
// fit. It opens no key, so a command line refused here has changed nothing. Type names and data
// are just carried along; Add interprets them.
Options Parse(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2) {
        throw Failure{"Invalid syntax.\nType \"reg query KEY [/v NAME | /ve] [/s]\", \"reg add KEY [/v NAME | /ve] [/t TYPE] "
                      "[/s SEPARATOR] [/d DATA] [/f]\" or \"reg delete KEY [/v NAME | /ve | /va] [/f]\"."};
    }
    // Two byte strings that are not UTF-8 could otherwise decode to one name.
    for (const auto& argument : arguments) {
        if (!Text::IsValidUtf8(argument)) {
            throw Failure{"Invalid syntax."};
        }
    }
    Options options;
    options.command = Upper(arguments[0]);
    if (options.command != "QUERY" && options.command != "ADD" && options.command != "DELETE") {
        throw Failure{"Invalid syntax: unknown operation \"" + arguments[0] + "\"."};
    }
    options.keyText = Utf8ToWide(arguments[1]);
    // Without a backslash find gives npos, and substr(0, npos) is the whole text, so a root alone
    // such as HKLM is accepted here. Add and the deletion of a key refuse the empty subKey
    // themselves.
    const auto slash = options.keyText.find(L'\\');
    const std::wstring rootText = options.keyText.substr(0, slash);
    const auto root = ParseRootName(rootText);
    if (!root) {
        throw Failure{"Invalid key name."};
    }
    options.root = *root;
    options.subKey = slash == std::wstring::npos ? std::wstring() : options.keyText.substr(slash + 1);
    // One backslash may end the name; a doubled one, at the end or inside, is refused, as the
    // Windows tool refuses it.
    if (options.keyText.find(L"\\\\") != std::wstring::npos) {
        throw Failure{"Invalid key name."};
    }
    if (!options.subKey.empty() && options.subKey.back() == L'\\') {
        options.subKey.pop_back();
    }

    // Returns the argument after the switch and moves the caller's index onto it, so that the loop
    // goes on behind the value. The value is taken as it stands, even when it looks like a switch:
    // /d /f stores the text /f.
    const auto needValue = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= arguments.size()) {
            throw Failure{"Invalid syntax: " + arguments[i] + " needs a value."};
        }
        return arguments[++i];
    };
    std::set<std::string> seen;  // a switch given twice is refused, not "the last one wins"
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const std::string option = Upper(argument);
        if (option.empty() || (option[0] != '/' && option[0] != '-')) {
            throw Failure{"Invalid syntax: unexpected argument \"" + argument + "\"."};
        }
        // The leading character is dropped, so /f and -f are one switch and giving both counts as
        // a duplicate.
        const std::string name = option.substr(1);
        if (!seen.insert(name).second) {
            throw Failure{"Invalid syntax."};
        }
        // The operation decides what a switch means: /s takes a separator for ADD, is a plain flag
        // for QUERY and is unknown for DELETE.
        const bool isAdd = options.command == "ADD";
        if (name == "V") {
            options.valueName = Utf8ToWide(needValue(i));
        } else if (name == "VE") {
            // The same as /v with an empty name; a set but empty optional tells it from no switch
            // at all.
            options.valueName = std::wstring();
        } else if (name == "VA" && options.command == "DELETE") {
            options.allValues = true;
        } else if (name == "T" && isAdd) {
            options.typeName = Upper(needValue(i));
        } else if (name == "D" && isAdd) {
            options.data = Utf8ToWide(needValue(i));
        } else if (name == "S" && isAdd) {
            options.separator = Utf8ToWide(needValue(i));
            // This holds for a separator given by the user; the default has two characters.
            // Refusing an empty one matters to Image, whose splitting loop moves on by the
            // separator's length and would not end with a length of zero.
            if (options.separator.size() != 1) {
                throw Failure{"Invalid syntax: the separator of /s is one character."};
            }
        } else if (name == "S" && options.command == "QUERY") {
            options.recurse = true;
        } else if (name == "F" && options.command != "QUERY") {
            options.force = true;
        } else {
            throw Failure{"Invalid syntax: unknown option \"" + argument + "\"."};
        }
    }
    // /v, /ve and /va each name what the command works on: only one of them may be given.
    if (seen.count("V") + seen.count("VE") + seen.count("VA") > 1) {
        throw Failure{"Invalid syntax."};
    }
    return options;
}

// Reads the whole text as a number from 0 to maximum, decimal or, after 0x, hexadecimal. A sign, a
// space or any other character that is no digit of the base is refused. typeName serves the
// message only.
std::uint64_t ParseUnsigned(const std::wstring& text, std::uint64_t maximum, const char* typeName)
{
    // Prepared up front because empty text, a wrong character and a number that is too large all
    // throw the same message.
    const Failure invalid{std::string("Invalid value for ") + typeName + ": \"" + Shown(text) +
                          "\" (a decimal number or 0x followed by hexadecimal digits)."};
    if (text.empty()) {
        throw invalid;
    }
    std::uint64_t value = 0;
    std::size_t pos = 0;
    unsigned base = 10;
    // More than two characters are asked for, so that 0x alone stays decimal and fails at its x
    // instead of reading as 0.
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        pos = 2;
    }
    for (; pos < text.size(); ++pos) {
        const wchar_t c = text[pos];
        unsigned digit = 0;
        if (c >= L'0' && c <= L'9') {
            digit = static_cast<unsigned>(c - L'0');
        } else if (base == 16 && c >= L'a' && c <= L'f') {
            digit = static_cast<unsigned>(c - L'a' + 10);
        } else if (base == 16 && c >= L'A' && c <= L'F') {
            digit = static_cast<unsigned>(c - L'A' + 10);
        } else {
            throw invalid;
        }
        // Tested before multiplying, so value cannot wrap even at the 64-bit limit. With maximum
        // 255 and base 16, FF passes, because (255 - 15) / 16 is 15 and value is 15; a third digit
        // finds value at 255 and is refused. The subtraction needs a maximum of at least 15, which
        // all callers give.
        if (value > (maximum - digit) / base) {
            throw invalid;
        }
        value = value * base + digit;
    }
    return value;
}

// An odd number of digits reads as if a 0 came first ("abc" is 0a bc), as the Windows tool reads it.
std::vector<std::uint8_t> ParseHex(const std::wstring& digits)
{
    const std::wstring text = digits.size() % 2 != 0 ? L"0" + digits : digits;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The pair 1F is passed on as 0x1F, so ParseUnsigned checks the digits and a failure
        // message shows the pair, not the whole data. Data that itself starts with 0x is refused,
        // because the x is no digit. Empty data gives no bytes.
        bytes.push_back(static_cast<std::uint8_t>(ParseUnsigned(L"0x" + text.substr(i, 2), 0xFF, "REG_BINARY")));
    }
    return bytes;
}

// Expects the upper-case name that Parse stored. Link and DwordBigEndian are refused although
// kTypes has them, so this command can list such values but not write them.
std::uint32_t TypeOf(const std::string& name)
{
    if (name == "REG_DWORD_LITTLE_ENDIAN") {
        return ValueType::Dword;  // another name of the same type
    }
    for (const auto& entry : kTypes) {
        if (name == entry.name && entry.type != ValueType::Link && entry.type != ValueType::DwordBigEndian) {
            return entry.type;
        }
    }
    throw Failure{"Invalid type \"" + name + "\": use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                  "REG_DWORD_LITTLE_ENDIAN, REG_QWORD, REG_BINARY or REG_NONE."};
}

// A type without a row is shown by its number, 100 as REG_0x64, so an unknown type does not stop a
// listing.
std::string NameOfType(std::uint32_t type)
{
    for (const auto& entry : kTypes) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "REG_0x%x", type);
    return text;
}

// Makes the bytes to store from the text of /d and throws when the text does not fit the type. The
// separator matters for MultiString only.
std::vector<std::uint8_t> Image(std::uint32_t type, const std::wstring& data, const std::wstring& separator)
{
    switch (type) {
    case ValueType::String:
    case ValueType::ExpandString:
    case ValueType::None:  // text, as the Windows tool stores it, not hexadecimal digits
        return StringImage(data);
    case ValueType::MultiString: {
        // Has to come before the split, which would turn a lone separator into one empty string
        // that the check below refuses.
        if (data == separator) {
            return MultiStringImage({L""});  // a lone separator is one empty string
        }
        std::vector<std::wstring> texts;
        std::size_t start = 0;
        // The loop ends when nothing follows the last separator, so one at the end adds no empty
        // string: a\0b and a\0b\0 both give a and b. A leading or doubled separator does leave an
        // empty string, which is refused below. Empty data gives an empty list.
        while (start < data.size()) {
            const auto end = data.find(separator, start);
            texts.push_back(data.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
            if (end == std::wstring::npos) {
                break;
            }
            start = end + separator.size();
        }
        // A REG_MULTI_SZ ends at its first empty string, so one in the middle would hide the
        // strings after it from a reader.
        for (const auto& text : texts) {
            if (text.empty()) {
                throw Failure{"Invalid value for REG_MULTI_SZ: empty strings cannot be stored."};
            }
        }
        return MultiStringImage(texts);
    }
    case ValueType::Dword:
        // The maximum keeps the narrowing cast from losing bits. Empty text, given as /d "",
        // counts as 0.
        return DwordImage(static_cast<std::uint32_t>(data.empty() ? 0 : ParseUnsigned(data, 0xFFFFFFFFu, "REG_DWORD")));
    case ValueType::Qword:
        return QwordImage(data.empty() ? 0 : ParseUnsigned(data, ~std::uint64_t{0}, "REG_QWORD"));
    default:
        // Reached by Binary, the one type accepted by TypeOf that has no case above.
        return ParseHex(data);
    }
}

// Two digits a byte, high half first and nothing between them: the bytes 10 and 255 give 0AFF, a
// form that ParseHex reads back.
std::string Hex(const std::vector<std::uint8_t>& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// Gives the printed form of stored bytes. They need not fit their type: a Dword that is not 4
// bytes long or a Qword that is not 8 leaves the switch and is printed as plain hexadecimal, so no
// byte past the end is read.
std::string DisplayData(std::uint32_t type, const std::vector<std::uint8_t>& data)
{
    char text[40];
    switch (type) {
    case ValueType::String:
    case ValueType::ExpandString:
        return Shown(TextOfImage(data));
    case ValueType::MultiString: {
        std::string out;
        for (const auto& item : TextsOfImage(data)) {
            out += (out.empty() ? "" : "\\0") + Shown(item);
        }
        return out;
    }
    case ValueType::Dword:
        if (data.size() == 4) {
            // The lowest byte comes first: the bytes 10 27 00 00 print as 0x2710. The last byte is
            // made unsigned before its shift, because as an int a byte of 0x80 or more would be
            // shifted into the sign bit.
            std::snprintf(text, sizeof text, "0x%x",
                          static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24));
            return text;
        }
        break;
    case ValueType::Qword:
        if (data.size() == 8) {
            std::uint64_t value = 0;
            for (int i = 0; i < 8; ++i) {
                // Widened to 64 bits before the shift, which goes up to 56 and would be too far
                // for an int.
                value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
            }
            std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
            return text;
        }
        break;
    // Binary data and types without a case end here, and so does REG_NONE, which Image stores as
    // text but a listing shows as hexadecimal.
    default:
        break;
    }
    return Hex(data);
}

void PrintValue(std::ostream& out, const std::wstring& name, std::uint32_t type, const std::vector<std::uint8_t>& data)
{
    out << "    " << (name.empty() ? std::string("(Default)") : Shown(name)) << "    " << NameOfType(type) << "    "
        << DisplayData(type, data) << "\n";
}

// Only y or yes, in any case, is consent. End of input is a no, so a command whose input is closed
// neither overwrites nor deletes unless /f was given. The flush makes the question visible before
// the read waits.
bool Confirm(std::ostream& out, std::istream& in, const std::string& question)
{
    out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) {
        return false;
    }
    answer = Upper(answer);
    return answer == "Y" || answer == "YES";
}

// One value copied out of its key, so that printing needs no further call to the store.
struct Value {
    std::wstring name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Collects the values by rising index until the store reports NoMoreItems. Any other failure
// throws, so the caller gets the full list or none and does not print half a key.
std::vector<Value> ValuesOf(const Key& key, Root root)
{
    std::vector<Value> values;
    for (std::uint32_t i = 0;; ++i) {
        Value value;
        const auto status = EnumValue(key, i, value.name, &value.type, &value.data);
        if (status == Error::NoMoreItems) {
            return values;
        }
        Check(status, root);
        values.push_back(std::move(value));
    }
}

// The same loop for the direct children. The names are relative to the key, so callers put the
// parent's path in front.
std::vector<std::wstring> SubKeysOf(const Key& key, Root root)
{
    std::vector<std::wstring> children;
    for (std::uint32_t i = 0;; ++i) {
        std::wstring child;
        const auto status = EnumKey(key, i, child);
        if (status == Error::NoMoreItems) {
            return children;
        }
        Check(status, root);
        children.push_back(std::move(child));
    }
}

// Visits every key below the key in pre-order with its full name, from a list of pending paths
// rather than by recursion, so that no depth of keys can exhaust the stack.
template <typename Visit>
void ForEachKeyBelow(const Key& top, const std::wstring& name, Root root, Visit visit)
{
    const auto children = SubKeysOf(top, root);
    // Paths are taken from the back, so children go in reversed to be visited in the order the
    // store lists them. With children A and B, and A1 below A, the list holds B, A; A is visited,
    // A\A1 goes on top of B, and the order is A, A\A1, B.
    std::vector<std::wstring> pending(children.rbegin(), children.rend());  // paths below top
    while (!pending.empty()) {
        const std::wstring relative = std::move(pending.back());
        pending.pop_back();
        Key sub;
        // Opened by its path from top rather than through its parent, so the pending list holds
        // strings and no open keys. A key that was listed but cannot be opened ends the whole walk
        // with a Failure.
        Check(OpenKey(top, relative, Access::Read, sub), root);
        visit(sub, name + L"\\" + relative);
        const auto below = SubKeysOf(sub, root);
        for (auto c = below.rbegin(); c != below.rend(); ++c) {
            pending.push_back(relative + L"\\" + *c);
        }
    }
}

// How a key appears in a listing.
enum class KeyLine {
    Asked,     // the key asked for: left out when it has no values
    Listed,    // a subkey listed without /s: its name only
    Recursed,  // a key below, with /s: always named, and a blank line after it
};

// The listing's layout: a key's name, its values and a blank line after them.
void PrintKey(std::ostream& out, const std::wstring& name, const std::vector<Value>& values, KeyLine line)
{
    if (values.empty() && line == KeyLine::Asked) {
        return;
    }
    out << Shown(name) << "\n";
    for (const auto& value : values) {
        PrintValue(out, value.name, value.type, value.data);
    }
    // A Listed key comes without values, so the names of subkeys follow each other with no blank
    // line between them.
    if (!values.empty() || line == KeyLine::Recursed) {
        out << "\n";
    }
}

// reg query KEY /v NAME (or /ve): without /s the value of the key, where a missing (Default) is
// shown as not set; with /s a search of the key and every key below it, with the number found.
int QueryValueOf(const Options& options, const Key& key, const std::wstring& name, std::ostream& out)
{
    // Query calls this only when valueName is set.
    const std::wstring& valueName = *options.valueName;
    Value value{valueName, 0, {}};
    const auto status = QueryValue(key, valueName, value.type, value.data);
    if (!options.recurse) {
        // A missing (Default) is an answer with exit status 0, while a missing value with a name
        // goes to Check and fails.
        const bool defaultNotSet = status == Error::FileNotFound && valueName.empty();
        if (!defaultNotSet) {
            Check(status, options.root);
        }
        // Written after the check, so a failed query without /s prints nothing on the output
        // stream.
        out << "\n" << Shown(name) << "\n";
        if (defaultNotSet) {
            out << "    (Default)    REG_SZ    (value not set)\n\n";
            return 0;
        }
        PrintValue(out, valueName, value.type, value.data);
        out << "\n";
        return 0;
    }
    // In a search a key without the value is just no match; any other error still ends the
    // command.
    if (status != Error::FileNotFound) {
        Check(status, options.root);
    }
    out << "\n";
    std::size_t matches = 0;
    if (status == Error::Success) {
        PrintKey(out, name, {value}, KeyLine::Recursed);
        ++matches;
    }
    ForEachKeyBelow(key, name, options.root, [&](const Key& sub, const std::wstring& subName) {
        Value found{valueName, 0, {}};
        const auto subStatus = QueryValue(sub, valueName, found.type, found.data);
        if (subStatus == Error::FileNotFound) {
            return;
        }
        Check(subStatus, options.root);
        PrintKey(out, subName, {found}, KeyLine::Recursed);
        ++matches;
    });
    out << "End of search: " << matches << " match(es) found.\n";
    return matches == 0 ? 1 : 0;  // as the value asked for without /s: not found is a failure
}

// Prints a named value, the key with everything below it, or the key with the names of its direct
// subkeys. The key is opened before any output, so a missing key gives the error alone.
int Query(const Options& options, std::ostream& out)
{
    Key key;
    Check(OpenKey(Predefined(options.root), options.subKey, Access::Read, key), options.root);
    // Listings show the root as RootName gives it, not as it was typed.
    const std::wstring name = RootName(options.root) + (options.subKey.empty() ? L"" : L"\\" + options.subKey);
    if (options.valueName) {
        return QueryValueOf(options, key, name, out);
    }
    out << "\n";
    PrintKey(out, name, ValuesOf(key, options.root), KeyLine::Asked);
    if (options.recurse) {
        ForEachKeyBelow(key, name, options.root, [&](const Key& sub, const std::wstring& subName) {
            PrintKey(out, subName, ValuesOf(sub, options.root), KeyLine::Recursed);
        });
        return 0;
    }
    // The children are not opened, so one that cannot be read is still listed by name.
    for (const auto& child : SubKeysOf(key, options.root)) {
        PrintKey(out, name + L"\\" + child, {}, KeyLine::Listed);
    }
    return 0;
}

// Settles type and data first, then creates or opens the key, asks before an overwrite and sets
// the value. The question comes only when the value exists, which means the key did too, so a
// canceled command has not added a key.
int Add(const Options& options, std::ostream& out, std::istream& in)
{
    if (options.subKey.empty()) {
        throw Failure{"Invalid key name."};
    }
    // Without /v the command sets the key's (Default) value, as the Windows tool does: with no
    // /t and no /d, to an empty REG_SZ.
    const std::uint32_t type = options.typeName ? TypeOf(*options.typeName) : ValueType::String;
    // As the Windows tool does: a DWORD needs its /d, a QWORD without /d is 0.
    if (type == ValueType::Dword && !options.data) {
        // typeName is set here: the default type is REG_SZ, so only /t can have made it a DWORD.
        throw Failure{"Invalid syntax: " + *options.typeName + " needs /d."};
    }
    // A missing /d becomes text that Image can read: 0 for a QWORD, otherwise empty text, which
    // gives an empty string, no strings for REG_MULTI_SZ or no bytes for REG_BINARY.
    const std::wstring data = options.data.value_or(type == ValueType::Qword ? L"0" : L"");
    const std::vector<std::uint8_t> image = Image(type, data, options.separator);  // bad data fails before any change
    Key key;
    Check(CreateKey(Predefined(options.root), options.subKey, Access::AllAccess, key), options.root);
    const std::wstring valueName = options.valueName.value_or(L"");
    std::uint32_t existingType = 0;
    std::vector<std::uint8_t> existing;
    // With /f the value is not looked up at all. Without it, the question is asked only if the
    // lookup succeeds; otherwise the command goes straight on to SetValue, whose status is
    // checked.
    if (!options.force && QueryValue(key, valueName, existingType, existing) == Error::Success &&
        !Confirm(out, in, "Value " + (valueName.empty() ? std::string("(Default)") : Shown(valueName)) + " exists, overwrite")) {
        throw Failure{"The operation was canceled by the user."};
    }
    Check(SetValue(key, valueName, type, image), options.root);
    out << "The operation completed successfully.\n";
    return 0;
}

// Works on values when /v, /ve or /va was given, and otherwise on the key with everything below
// it. Both branches open the key before asking, so a missing key fails without a question. A
// missing value shows up after the answer, when DeleteValue is checked.
int Delete(const Options& options, std::ostream& out, std::istream& in)
{
    if (options.valueName || options.allValues) {
        Key key;
        Check(OpenKey(Predefined(options.root), options.subKey, Access::AllAccess, key), options.root);
        // Without allValues this branch was entered because valueName is set, so it can be read
        // here.
        const std::string what = options.allValues ? "Delete all values under the registry key " + Shown(options.keyText)
                                                   : "Delete the registry value " +
                                                         (options.valueName->empty() ? std::string("(Default)") : Shown(*options.valueName));
        if (!options.force && !Confirm(out, in, what)) {
            throw Failure{"The operation was canceled by the user."};
        }
        if (options.allValues) {
            std::wstring name;
            // Index 0 is read each time because a deletion moves the remaining values down.
            // Counting up would skip some: of A, B and C, index 1 is C once A is gone. A failed
            // deletion throws, so the loop cannot stay on one value.
            while (EnumValue(key, 0, name) == Error::Success) {
                Check(DeleteValue(key, name), options.root);
            }
        } else {
            Check(DeleteValue(key, *options.valueName), options.root);
        }
    } else {
        // An empty path would make the root itself the target of DeleteTree.
        if (options.subKey.empty()) {
            throw Failure{"Invalid key name."};
        }
        Key key;
        // Opened only to learn whether the key is there and can be read, then closed before the
        // question, so that this command does not hold it open while the tree is deleted.
        Check(OpenKey(Predefined(options.root), options.subKey, Access::Read, key), options.root);
        key.Close();
        if (!options.force && !Confirm(out, in, "Permanently delete the registry key " + Shown(options.keyText))) {
            throw Failure{"The operation was canceled by the user."};
        }
        Check(DeleteTree(Predefined(options.root), options.subKey), options.root);
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

// Runs one command and returns 0 or 1. Usage has to be looked for before Parse, which would refuse
// "reg /?" for having too few arguments. Listings, questions and success messages go to out, the
// warning and errors to err.
int RunReg(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, std::istream& in)
{
    try {
        if (const auto usage = RequestedUsage(arguments)) {
            out << *usage;
            return 0;
        }
        const Options options = Parse(arguments);
        // A store this user cannot even look into (another user's) is no warning: the command
        // itself is refused with access denied.
        if (CheckStoreTrusted(options.root) == Error::AccessDenied && !LastStoreProblem().empty()) {
            // The command still runs after the warning, and the exit status comes from the command
            // alone.
            err << "WARNING: " << LastStoreProblem() << "\n";
        }
        if (options.command == "QUERY") {
            return Query(options, out);
        }
        if (options.command == "ADD") {
            return Add(options, out, in);
        }
        // Parse lets three operations through, so DELETE is what remains.
        return Delete(options, out, in);
    } catch (const Failure& failure) {
        err << "ERROR: " << failure.message << "\n";
    } catch (const std::exception& exception) {
        // Takes in standard exceptions such as std::bad_alloc, so that they too end in an ERROR
        // line and status 1.
        err << "ERROR: " << exception.what() << "\n";
    }
    return 1;
}

}  // namespace Morvane::Platform::Tools
