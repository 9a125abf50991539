/*
 * Formats printf-style text in the Windows dialect from a list of typed arguments, for wide and
 * narrow output alike. FormatAll copies plain text and hands each conversion to ParseConversion,
 * which may itself take arguments for a width or precision given as a star. The value's argument
 * is taken next, and numbers go through the C library with a rebuilt format, while text is cut and
 * padded here. Formatter holds the one position in the argument list, so the order of these steps
 * decides which argument is used. Output is appended to, and a conversion that cannot be done ends
 * the formatting.
 */
#include "kernel/win/framework/usermode/diagnostics/PrintfFormat.h"

#include "kernel/win/framework/usermode/system/MachineAccess.h"
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"
#include "kernel/win/framework/usermode/text/WidenAnsi.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

using Shared::Diagnostics::TraceArgument;
using Shared::Diagnostics::TraceArguments;

// How many bits of an integer argument count. Default is 32 bits; Long64 and Pointer both use all
// 64.
enum class Size : std::uint8_t { Default, Byte, Short, Long64, Pointer };
// Natural follows the output's own character type until a modifier or a capital S or C chooses
// otherwise.
enum class Width : std::uint8_t { Natural, Narrow, Wide };

// One parsed conversion. An absent width or precision differs from 0: a precision of 0 cuts text
// to nothing, an absent one leaves it whole.
struct Conversion {
    std::string flags;
    std::optional<int> width;
    std::optional<int> precision;
    Size size = Size::Default;
    Width textWidth = Width::Natural;
    char type = 0;
};

template <typename Char>
bool IsDigit(Char c)
{
    return c >= Char('0') && c <= Char('9');
}

// Meant for the ASCII that number formatting yields; argument text goes through AppendText
// instead.
void Append(std::wstring& output, std::string_view ascii)
{
    output += WidenAnsi(ascii);
}

void Append(std::string& output, std::string_view ascii)
{
    output += ascii;
}

// Text in the output's own form: narrow output is UTF-8.
void AppendText(std::wstring& output, std::wstring_view text)
{
    output += text;
}

void AppendText(std::string& output, std::wstring_view text)
{
    output += System::ToUtf8(text);
}

std::wstring WideOf(const char* text)
{
    return DecodeUtf8(std::string_view(text));
}

class Formatter {
public:
    explicit Formatter(TraceArguments arguments) : arguments_(arguments) {}

    // Returns null once the list is used up, and stays there. A taken argument is not given back,
    // even if it turns out to have the wrong kind.
    const TraceArgument* NextArgument()
    {
        return next_ < arguments_.size() ? &arguments_[next_++] : nullptr;
    }

    // Serves the star in a width or precision. An argument that is no integer gives nothing, which
    // makes the whole conversion fail.
    std::optional<int> TakeIntegerArgument()
    {
        const TraceArgument* argument = NextArgument();
        if (argument == nullptr) {
            return std::nullopt;
        }
        switch (argument->GetKind()) {
        case TraceArgument::Kind::Signed:
            return static_cast<int>(argument->Signed());
        case TraceArgument::Kind::Unsigned:
            return static_cast<int>(argument->Unsigned());
        default:
            return std::nullopt;
        }
    }

private:
    TraceArguments arguments_;
    std::size_t next_ = 0;
};

// Lets an integer conversion accept an argument of another kind: a negative number is
// sign-extended, 3.9 becomes 3, and text yields its address.
std::uint64_t RawBits(const TraceArgument& argument)
{
    switch (argument.GetKind()) {
    case TraceArgument::Kind::Signed:
        return static_cast<std::uint64_t>(argument.Signed());
    case TraceArgument::Kind::Unsigned:
        return argument.Unsigned();
    case TraceArgument::Kind::Floating:
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(argument.Floating()));
    default:
        return argument.Address();
    }
}

// The printf format of one conversion for the C library, with the value widened to 64 bits.
std::string NarrowSpecification(const Conversion& conversion, const char* length, char type)
{
    // Puts the parts back in the order printf requires. Flag -, width 8, precision 3, length ll
    // and type d give %-8.3lld.
    std::string conversionFormat = "%" + conversion.flags;
    if (conversion.width) {
        conversionFormat += std::to_string(*conversion.width);
    }
    if (conversion.precision) {
        conversionFormat += "." + std::to_string(*conversion.precision);
    }
    return conversionFormat + length + type;
}

// Cuts the value to the size the format names, then widens it again so that one ll format serves
// all sizes. An argument of -1 prints as 255 with %hhu, as 65535 with %hu and as 4294967295 with
// %u.
std::string FormatInteger(const Conversion& conversion, const TraceArgument& argument)
{
    const std::uint64_t bits = RawBits(argument);
    const bool isSigned = conversion.type == 'd' || conversion.type == 'i';
    long long signedValue = 0;
    unsigned long long unsignedValue = 0;
    switch (conversion.size) {
    case Size::Byte:
        signedValue = static_cast<std::int8_t>(bits);
        unsignedValue = static_cast<std::uint8_t>(bits);
        break;
    case Size::Short:
        signedValue = static_cast<std::int16_t>(bits);
        unsignedValue = static_cast<std::uint16_t>(bits);
        break;
    case Size::Default:
        // A signed conversion extends the sign from bit 31, so 0xFFFFFFFF prints as -1 with %d.
        signedValue = static_cast<std::int32_t>(bits);
        unsignedValue = static_cast<std::uint32_t>(bits);
        break;
    case Size::Long64:
    case Size::Pointer:
        signedValue = static_cast<long long>(bits);
        unsignedValue = bits;
        break;
    }
    const std::string conversionFormat = NarrowSpecification(conversion, "ll", conversion.type);
    char buffer[128];
    // The variable passed must match the conversion's signedness, since snprintf reads it by the
    // format alone.
    if (isSigned) {
        std::snprintf(buffer, sizeof buffer, conversionFormat.c_str(), signedValue);
    } else {
        std::snprintf(buffer, sizeof buffer, conversionFormat.c_str(), unsignedValue);
    }
    return buffer;
}

std::string FormatFloating(const Conversion& conversion, const TraceArgument& argument)
{
    double value = 0;
    switch (argument.GetKind()) {
    case TraceArgument::Kind::Floating:
        value = argument.Floating();
        break;
    case TraceArgument::Kind::Signed:
        value = static_cast<double>(argument.Signed());
        break;
    default:
        // An unsigned argument is converted by value, so 5 with %.1f prints as 5.0.
        value = static_cast<double>(RawBits(argument));
        break;
    }
    const std::string conversionFormat = NarrowSpecification(conversion, "", conversion.type);
    // The first call only measures. The length has no small bound, as 1e300 with %f needs more
    // than 300 characters.
    const int length = std::snprintf(nullptr, 0, conversionFormat.c_str(), value);
    if (length < 0) {
        return {};
    }
    // One more character leaves room for the terminator snprintf writes; the resize below removes
    // it again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), conversionFormat.c_str(), value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The width is a minimum, so longer text is left whole. Width 6 turns abc into three spaces and
// abc, or abc and three spaces with the - flag. Fill is always spaces, also with the 0 flag.
std::wstring Padded(std::wstring text, const Conversion& conversion)
{
    if (conversion.width && text.size() < static_cast<std::size_t>(*conversion.width)) {
        const std::size_t fill = static_cast<std::size_t>(*conversion.width) - text.size();
        if (conversion.flags.find('-') != std::string::npos) {
            text.append(fill, L' ');
        } else {
            text.insert(0, fill, L' ');
        }
    }
    return text;
}

// The text of a %s or %c conversion as wide characters; nothing when the argument cannot be shown.
template <typename Char>
std::optional<std::wstring> TextOf(const Conversion& conversion, const TraceArgument& argument)
{
    // Affects only the c conversion below; for s, the kind of the argument tells how its text is
    // read.
    const bool narrow = conversion.textWidth == Width::Narrow ||
                        (conversion.textWidth == Width::Natural && std::is_same_v<Char, char>);
    if (conversion.type == 'c') {
        if (argument.GetKind() != TraceArgument::Kind::Signed && argument.GetKind() != TraceArgument::Kind::Unsigned) {
            return std::nullopt;
        }
        const std::uint64_t bits = RawBits(argument);
        // A narrow character keeps the low byte only: 0x141 becomes 0x41, the letter A.
        return std::wstring(1, narrow ? static_cast<wchar_t>(static_cast<unsigned char>(bits)) : static_cast<wchar_t>(bits));
    }
    std::wstring text;
    switch (argument.GetKind()) {
    case TraceArgument::Kind::NarrowText:
        if (argument.NarrowText() == nullptr) {
            text = L"(null)";
        } else {
            text = WideOf(argument.NarrowText());
        }
        break;
    case TraceArgument::Kind::WideText:
        text = argument.WideText() == nullptr ? L"(null)" : argument.WideText();
        break;
    default:
        // A zero passed for a text pointer shows as (null); another number is not followed as an
        // address and fails the conversion.
        if (RawBits(argument) != 0) {
            return std::nullopt;
        }
        text = L"(null)";
        break;
    }
    // Precision is an upper limit counted in wide characters, applied before the padding: %5.2s of
    // abc gives three spaces and ab.
    if (conversion.precision && text.size() > static_cast<std::size_t>(*conversion.precision)) {
        text.resize(static_cast<std::size_t>(*conversion.precision));
    }
    return text;
}

// Reads one conversion after its '%'; position ends behind the conversion character.
template <typename Char>
std::optional<Conversion> ParseConversion(std::basic_string_view<Char> format, std::size_t& position, Formatter& formatter)
{
    Conversion conversion;
    // Reading past the end yields 0, which matches no flag, digit or modifier, so the tests below
    // need no bounds checks.
    auto peek = [&](std::size_t ahead = 0) -> Char {
        return position + ahead < format.size() ? format[position + ahead] : Char(0);
    };
    while (true) {
        const Char c = peek();
        if (c == Char('-') || c == Char('+') || c == Char(' ') || c == Char('#') || c == Char('0')) {
            conversion.flags.push_back(static_cast<char>(c));
            ++position;
        } else {
            break;
        }
    }
    if (peek() == Char('*')) {
        ++position;
        // Taken before the precision and the value, as printf orders them: %*.*f uses 8, 2 and
        // 3.14159 in turn and gives 3.14 padded to 8 characters.
        conversion.width = formatter.TakeIntegerArgument();
        if (!conversion.width) {
            return std::nullopt;
        }
        // As in C, a negative width from an argument means left alignment: -8 becomes the - flag
        // and width 8.
        if (*conversion.width < 0) {
            conversion.flags.push_back('-');
            conversion.width = -*conversion.width;
        }
    } else if (IsDigit(peek())) {
        int width = 0;
        while (IsDigit(peek())) {
            width = width * 10 + static_cast<int>(peek() - Char('0'));
            ++position;
        }
        conversion.width = width;
    }
    if (peek() == Char('.')) {
        ++position;
        if (peek() == Char('*')) {
            ++position;
            conversion.precision = formatter.TakeIntegerArgument();
            if (!conversion.precision) {
                return std::nullopt;
            }
            // As in C, a negative precision from an argument counts as none given.
            if (*conversion.precision < 0) {
                conversion.precision.reset();
            }
        } else {
            // A point without digits means precision 0.
            int precision = 0;
            while (IsDigit(peek())) {
                precision = precision * 10 + static_cast<int>(peek() - Char('0'));
                ++position;
            }
            conversion.precision = precision;
        }
    }
    // Length modifiers.
    if (peek() == Char('I') && peek(1) == Char('6') && peek(2) == Char('4')) {
        // I64 and I32 have to be tested before the plain I, which would otherwise match first and
        // leave the digits to be read as the type.
        conversion.size = Size::Long64;
        position += 3;
    } else if (peek() == Char('I') && peek(1) == Char('3') && peek(2) == Char('2')) {
        // Default is already 32 bits, so the modifier is only stepped over.
        position += 3;
    } else if (peek() == Char('I')) {
        conversion.size = Size::Pointer;
        ++position;
    } else if (peek() == Char('h') && peek(1) == Char('h')) {
        // Two letters are tested before one, here and for ll, or the second would be taken for the
        // type.
        conversion.size = Size::Byte;
        position += 2;
    } else if (peek() == Char('h')) {
        conversion.size = Size::Short;
        // One h serves both uses: 16 bits for integers and narrow characters for text.
        conversion.textWidth = Width::Narrow;
        ++position;
    } else if (peek() == Char('l') && peek(1) == Char('l')) {
        conversion.size = Size::Long64;
        position += 2;
    } else if (peek() == Char('l') || peek() == Char('w')) {
        // A Windows long has 32 bits.
        conversion.textWidth = Width::Wide;
        ++position;
    } else if (peek() == Char('z') || peek() == Char('j') || peek() == Char('t')) {
        conversion.size = Size::Pointer;
        ++position;
    } else if (peek() == Char('L')) {
        ++position;
    }
    const Char type = peek();
    // The format ended inside the conversion, as with a lone % at the end.
    if (type == Char(0)) {
        return std::nullopt;
    }
    ++position;
    conversion.type = static_cast<char>(type);
    if (type == Char('S') || type == Char('C')) {
        // The other width than the format's own, unless a modifier chose one.
        if (conversion.textWidth == Width::Natural) {
            // Reduced to plain s or c below, so later code looks at textWidth only: %S in a wide
            // format becomes a narrow s.
            conversion.textWidth = std::is_same_v<Char, char> ? Width::Wide : Width::Narrow;
        }
        conversion.type = type == Char('S') ? 's' : 'c';
    }
    return conversion;
}

template <typename Char>
bool FormatAll(std::basic_string<Char>& output, const Char* format, TraceArguments arguments)
{
    // A null format counts as done and leaves the output as it was.
    if (format == nullptr) {
        return true;
    }
    const std::basic_string_view<Char> text(format);
    Formatter formatter(arguments);
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t percent = text.find(Char('%'), position);
        // No conversion is left: the rest is copied and surplus arguments are ignored.
        if (percent == std::basic_string_view<Char>::npos) {
            output.append(text.substr(position));
            return true;
        }
        output.append(text.substr(position, percent - position));
        position = percent + 1;
        // A doubled percent sign prints one and takes no argument.
        if (position < text.size() && text[position] == Char('%')) {
            output.push_back(Char('%'));
            ++position;
            continue;
        }
        // Ends the formatting on a bad conversion. The format is copied unchanged from its percent
        // sign on, and text already produced stays: "a %d b %d" with the single argument 1 gives
        // "a 1 b %d" and false.
        auto failed = [&] {
            output.append(text.substr(percent));
            return false;
        };
        const std::optional<Conversion> conversion = ParseConversion(text, position, formatter);
        if (!conversion) {
            return failed();
        }
        // Must follow ParseConversion, which has by then taken the arguments of any stars.
        const TraceArgument* argument = formatter.NextArgument();
        if (argument == nullptr) {
            return failed();
        }
        switch (conversion->type) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            Append(output, FormatInteger(*conversion, *argument));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            Append(output, FormatFloating(*conversion, *argument));
            break;
        case 'p': {
            char buffer[32];
            // Always 16 upper-case hex digits whatever flags, width or precision say: 0x7FFE
            // prints as 0000000000007FFE.
            std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(RawBits(*argument)));
            Append(output, buffer);
            break;
        }
        case 's':
        case 'c': {
            if constexpr (std::is_same_v<Char, char>) {
                // Narrow text into narrow output keeps its bytes.
                if (conversion->type == 's' && argument->GetKind() == TraceArgument::Kind::NarrowText &&
                    argument->NarrowText() != nullptr && conversion->textWidth != Width::Wide) {
                    std::string bytes(argument->NarrowText());
                    // Precision and width count bytes on this path, not characters as in TextOf
                    // and Padded.
                    if (conversion->precision && bytes.size() > static_cast<std::size_t>(*conversion->precision)) {
                        bytes.resize(static_cast<std::size_t>(*conversion->precision));
                    }
                    const std::size_t width = conversion->width ? static_cast<std::size_t>(*conversion->width) : 0;
                    // The comparison keeps the unsigned subtraction from wrapping when the text is
                    // already wider than the field.
                    const std::string fill(width > bytes.size() ? width - bytes.size() : 0, ' ');
                    output += conversion->flags.find('-') != std::string::npos ? bytes + fill : fill + bytes;
                    break;
                }
            }
            const auto shown = TextOf<Char>(*conversion, *argument);
            if (!shown) {
                return failed();
            }
            // Padding is done on the wide text, before AppendText turns it into UTF-8 for narrow
            // output, so the width counts wide characters.
            AppendText(output, Padded(*shown, *conversion));
            break;
        }
        default:
            // An unknown type stops the formatting, since what its argument should look like is
            // not known.
            return failed();
        }
    }
    return true;
}

}  // namespace

bool FormatPrintf(std::wstring& output, const wchar_t* format, TraceArguments arguments)
{
    return FormatAll(output, format, arguments);
}

bool FormatPrintf(std::string& output, const char* format, TraceArguments arguments)
{
    return FormatAll(output, format, arguments);
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
