/*
 * Builds error records of several kinds, each in one block, and reads them back through a table of
 * functions per kind. A constexpr KindSpec drives both sides: CreateRecord lays out slots and
 * texts from it, and the reading functions compute the same slot index from it. The arguments
 * passed to CreateRecord must therefore follow the spec: the message first if the kind has one,
 * then the values in order. Two records bypass that layout: the Windows-error record, which has no
 * slots, and the static out-of-memory record, which is returned when a block cannot be had.
 */
#include "core/common/ErrorRecordKinds.h"

#include "core/common/ModuleTag.h"
#include "core/common/SystemMessage.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

namespace Morvane::Common {

namespace {

// System takes no slot: its text is looked up from the HRESULT each time the message is asked for.
enum class MessageForm : std::uint8_t { None, Narrow, Wide, System };
enum class ValueForm : std::uint8_t { Narrow, Wide, Integer };

struct ValueSpec {
    const char* name;
    ValueForm form;
};

// What one record kind holds: its message, its named values and the names as GetValueNames lists them.
struct KindSpec {
    MessageForm message;
    // Must name the entries of values in the same order, plus the names answered outside that
    // array. FormatErrorRecord asks only for what is listed here.
    const char* valueNames;
    // The used entries of values. The loops stop here, so the unused entries with their null names
    // are not reached.
    std::size_t valueCount;
    std::array<ValueSpec, 2> values;

    // The message, when stored, sits in slot 0, so value i is in slot MessageSlots() + i. For
    // kFunctionPath "function" is slot 1 and "path" slot 2; for kPathHints "Path" is slot 0 and
    // "Hints" slot 1.
    constexpr std::size_t MessageSlots() const { return message == MessageForm::Narrow || message == MessageForm::Wide ? 1 : 0; }
    constexpr std::size_t SlotCount() const { return MessageSlots() + valueCount; }
};

constexpr const char* kModuleName = "$module";

constexpr KindSpec kPlain{MessageForm::None, "$module", 0, {}};
constexpr KindSpec kNarrowMessage{MessageForm::Narrow, "$module", 0, {}};
constexpr KindSpec kWideMessage{MessageForm::Wide, "$module", 0, {}};
// "code" is listed but has no ValueSpec, because its number lives in the size field;
// GetIntegerValue answers it separately.
constexpr KindSpec kWindowsError{MessageForm::System, "code,$module", 0, {}};
constexpr KindSpec kFunction{MessageForm::Wide, "function,$module", 1, {{{"function", ValueForm::Narrow}}}};
constexpr KindSpec kFunctionPath{
    MessageForm::Wide, "function,path,$module", 2, {{{"function", ValueForm::Narrow}, {"path", ValueForm::Wide}}}};
// The capitals matter: asking this kind for "path" finds nothing.
constexpr KindSpec kPathHints{
    MessageForm::None, "Path,Hints,$module", 2, {{{"Path", ValueForm::Wide}, {"Hints", ValueForm::Integer}}}};
constexpr KindSpec kFunctionFileName{
    MessageForm::Wide, "function,filename,$module", 2, {{{"function", ValueForm::Narrow}, {"filename", ValueForm::Wide}}}};
constexpr KindSpec kSourceTarget{
    MessageForm::Wide, "source,target,$module", 2, {{{"source", ValueForm::Wide}, {"target", ValueForm::Wide}}}};
constexpr KindSpec kPathName{
    MessageForm::Wide, "path,name,$module", 2, {{{"path", ValueForm::Wide}, {"name", ValueForm::Wide}}}};
constexpr KindSpec kErrno{MessageForm::None, "Errno,$module", 1, {{{"Errno", ValueForm::Integer}}}};
constexpr KindSpec kLibrary{MessageForm::None, "path,$module", 1, {{{"path", ValueForm::Narrow}}}};
constexpr KindSpec kLibraryFunction{
    MessageForm::None, "path,function,$module", 2, {{{"path", ValueForm::Narrow}, {"function", ValueForm::Narrow}}}};
// Shares its names with kLibraryFunction, but "function" is a number here. GetTextValue gives null
// for it, so a formatted ordinal 5 appears as 0x5.
constexpr KindSpec kLibraryOrdinal{
    MessageForm::None, "path,function,$module", 2, {{{"path", ValueForm::Narrow}, {"function", ValueForm::Integer}}}};

// Pairs with std::free in Destroy. An allocator put in its place must also return null or memory
// that std::free accepts.
void* DefaultAllocate(std::size_t bytes) noexcept
{
    return std::malloc(bytes);
}

std::atomic<Detail::RecordAllocator> g_allocator{&DefaultAllocate};

// Null on either side matches nothing, so a null name is treated as unknown and does not reach
// strcmp.
bool SameName(const char* a, const char* b) noexcept
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Offset 0 can mean "absent" because it is the start of the fixed part, where no text can lie.
const char* TextAt(const ErrorRecord* record, std::size_t slot) noexcept
{
    const std::uintptr_t offset = record->Slots()[slot];
    return offset == 0 ? nullptr : reinterpret_cast<const char*>(record) + offset;
}

// Frees this block alone, texts included. The record in next is not released here, so whoever
// drops the last reference has to deal with it first.
template <const KindSpec& Kind>
void Destroy(ErrorRecord* record) noexcept
{
    std::free(record);
}

// A plain byte copy is enough because slots hold offsets or numbers, not addresses within the
// block.
template <const KindSpec& Kind>
ErrorRecord* Clone(const ErrorRecord* record) noexcept
{
    // The Windows-error kind keeps its HRESULT in the size field and has a fixed block size.
    const std::size_t bytes = Kind.message == MessageForm::System ? sizeof(ErrorRecord) : record->size;
    auto* copy = static_cast<ErrorRecord*>(g_allocator.load()(bytes));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, record, bytes);
    copy->referenceCount = 1;
    // The copied pointer has no reference counted for it; keeping it would let two records release
    // the same cause.
    copy->next = nullptr;
    return copy;
}

// The one-line form of a system message: no carriage returns, no final line feed, and no final
// full stop unless the text has several lines.
std::wstring TrimSystemMessage(std::wstring text)
{
    std::erase(text, L'\r');
    // The line feed goes first, since the full stop is only last once it is gone: "Access is
    // denied.\r\n" becomes "Access is denied". "A.\r\nB.\r\n" keeps its stops and becomes
    // "A.\nB.".
    if (text.ends_with(L'\n')) {
        text.pop_back();
    }
    if (text.ends_with(L'.') && text.find(L'\n') == std::wstring::npos) {
        text.pop_back();
    }
    return text;
}

// The bit that HRESULT_FROM_NT adds to carry an NTSTATUS in an HRESULT. Clearing it gives the
// status back: 0xD0000022 becomes 0xC0000022.
constexpr std::uint32_t kNtStatusFlag = 0x10000000;

template <const KindSpec& Kind>
void GetMessageText(std::wstring& message, const ErrorRecord* record)
{
    // Cleared first, so a kind without a message, an empty slot or a failed lookup all leave the
    // caller with an empty string.
    message.clear();
    if constexpr (Kind.message == MessageForm::System) {
        const std::uint32_t hresult = record->size;
        const auto text = (hresult & kNtStatusFlag) != 0 ? Detail::LookUpNtStatusMessage(hresult & ~kNtStatusFlag)
                                                         : Detail::LookUpSystemMessage(hresult);
        if (text) {
            message = TrimSystemMessage(*text);
        }
    } else if constexpr (Kind.message == MessageForm::Narrow) {
        if (const char* text = TextAt(record, 0)) {
            // Bytes are widened one by one, not decoded. The step through unsigned char keeps byte
            // 0xE9 as U+00E9; a signed char would be sign-extended to a different character.
            for (; *text != '\0'; ++text) {
                message.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
            }
        }
    } else if constexpr (Kind.message == MessageForm::Wide) {
        if (const char* text = TextAt(record, 0)) {
            message = reinterpret_cast<const wchar_t*>(text);
        }
    }
}

// A result of 0 can also be a stored 0, so it does not prove that the name is unknown.
template <const KindSpec& Kind>
std::uint64_t GetIntegerValue(const ErrorRecord* record, const char* name) noexcept
{
    if constexpr (Kind.message == MessageForm::System) {
        if (SameName(name, "code")) {
            return record->size;
        }
    }
    for (std::size_t i = 0; i < Kind.valueCount; ++i) {
        if (Kind.values[i].form == ValueForm::Integer && SameName(name, Kind.values[i].name)) {
            return record->Slots()[Kind.MessageSlots() + i];
        }
    }
    return 0;
}

template <const KindSpec& Kind>
const char* GetTextValue(const ErrorRecord* record, const char* name) noexcept
{
    // The tag is read at the time of the question and is not stored in the record, so a record
    // made before SetModuleTag answers with the new tag.
    if (SameName(name, kModuleName)) {
        return ModuleTag();
    }
    for (std::size_t i = 0; i < Kind.valueCount; ++i) {
        // The form test matters as much as the name: without it, asking for the text of "Hints"
        // would use a plain number as an offset into the block.
        if (Kind.values[i].form == ValueForm::Narrow && SameName(name, Kind.values[i].name)) {
            return TextAt(record, Kind.MessageSlots() + i);
        }
    }
    return nullptr;
}

template <const KindSpec& Kind>
const wchar_t* GetWideTextValue(const ErrorRecord* record, const char* name) noexcept
{
    for (std::size_t i = 0; i < Kind.valueCount; ++i) {
        if (Kind.values[i].form == ValueForm::Wide && SameName(name, Kind.values[i].name)) {
            // The cast relies on CreateRecord having aligned the offset of each wide text.
            return reinterpret_cast<const wchar_t*>(TextAt(record, Kind.MessageSlots() + i));
        }
    }
    return nullptr;
}

template <const KindSpec& Kind>
const char* GetValueNames() noexcept
{
    return Kind.valueNames;
}

// One constant table per spec, shared by the records of that kind. The initializers are positional
// and must follow the member order of ErrorRecordOperations.
template <const KindSpec& Kind>
constexpr ErrorRecordOperations kOperations{
    &Destroy<Kind>,      &Clone<Kind>,        &GetMessageText<Kind>,   &GetIntegerValue<Kind>,
    &GetTextValue<Kind>, &GetWideTextValue<Kind>, &GetValueNames<Kind>,
};

// One argument of a creating operation: the message or a value, in slot order.
struct Argument {
    const char* narrow = nullptr;
    const wchar_t* wide = nullptr;
    std::uint64_t integer = 0;
    bool isWide = false;
    bool isInteger = false;

    static Argument Narrow(const char* text) { return {text, nullptr, 0, false, false}; }
    static Argument Wide(const wchar_t* text) { return {nullptr, text, 0, true, false}; }
    static Argument Integer(std::uint64_t value) { return {nullptr, nullptr, value, false, true}; }

    // Counts the terminator, so 0 means a number or a null text. An empty text still takes one
    // character and stays distinct from an absent one.
    std::size_t TextBytes() const
    {
        if (isInteger) {
            return 0;
        }
        if (isWide) {
            return wide == nullptr ? 0 : (std::wcslen(wide) + 1) * sizeof(wchar_t);
        }
        return narrow == nullptr ? 0 : std::strlen(narrow) + 1;
    }
};

// Rounds up to the next multiple: with alignment 2, offset 41 becomes 42 and 42 stays.
std::size_t AlignUp(std::size_t offset, std::size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// Static storage must not reach Destroy, which would pass it to std::free. The count starts at 1,
// so balanced adding and releasing does not bring it to 0.
ErrorRecord g_outOfMemory{
    1, kErrorOutOfMemory, nullptr, &kOperations<kPlain>, ErrorLocation{}, static_cast<std::uint32_t>(sizeof(ErrorRecord))};

// Builds the single block of a record: fixed part, slots, then the copied texts (wide texts aligned
// for their character type). The record starts with reference count 0.
template <const KindSpec& Kind>
ErrorRecord* CreateRecord(const ErrorLocation& location, std::uint32_t code, std::initializer_list<Argument> arguments) noexcept
{
    // The System kind keeps an HRESULT in size, where this function writes the block size.
    static_assert(Kind.message != MessageForm::System);
    if (code == kErrorSuccess) {
        return nullptr;
    }
    // First pass: measures the block. It must align and add exactly as the second pass does, or
    // the copies would run past the end. With S = sizeof(ErrorRecord), 8-byte slots and a 2-byte
    // wchar_t, kFunctionPath with "ab", "fn" and "c" puts the message at S+24, the function at
    // S+30 and, after one byte of padding, the path at S+34; the block has S+38 bytes.
    std::size_t bytes = sizeof(ErrorRecord) + Kind.SlotCount() * sizeof(std::uintptr_t);
    for (const Argument& argument : arguments) {
        if (argument.isWide) {
            bytes = AlignUp(bytes, alignof(wchar_t));
        }
        bytes += argument.TextBytes();
    }
    // The size field has 32 bits. A cut-off size would make Clone copy too little, so such a block
    // counts as one that cannot be allocated.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        return Detail::OutOfMemoryRecord();
    }
    auto* record = static_cast<ErrorRecord*>(g_allocator.load()(bytes));
    if (record == nullptr) {
        return Detail::OutOfMemoryRecord();
    }
    // The allocator does not promise zeroed memory, so each field, and each slot below, has to be
    // written.
    record->referenceCount = 0;
    record->code = code;
    record->next = nullptr;
    record->operations = &kOperations<Kind>;
    record->location = location;
    record->size = static_cast<std::uint32_t>(bytes);

    std::size_t offset = sizeof(ErrorRecord) + Kind.SlotCount() * sizeof(std::uintptr_t);
    std::size_t slot = 0;
    char* base = reinterpret_cast<char*>(record);
    for (const Argument& argument : arguments) {
        // The slot index is not checked against the kind, so the list must hold exactly
        // Kind.SlotCount() arguments; one more would write into the text area.
        std::uintptr_t& value = record->Slots()[slot++];
        if (argument.isInteger) {
            // The slot holds the number itself, and nothing is added to the text area.
            value = static_cast<std::uintptr_t>(argument.integer);
            continue;
        }
        if (argument.isWide) {
            offset = AlignUp(offset, alignof(wchar_t));
        }
        const std::size_t textBytes = argument.TextBytes();
        if (textBytes == 0) {
            value = 0;
            continue;
        }
        std::memcpy(base + offset, argument.isWide ? static_cast<const void*>(argument.wide) : argument.narrow, textBytes);
        value = offset;
        offset += textBytes;
    }
    return record;
}

}  // namespace

namespace Detail {

// Needs no memory, so it can be returned after a failed allocation. All callers share this one
// record.
ErrorRecord* OutOfMemoryRecord() noexcept
{
    return &g_outOfMemory;
}

// Returns the previous allocator so that the caller can put it back; null selects the default.
// Existing blocks are unaffected, and Destroy uses std::free whichever allocator is set.
RecordAllocator SetRecordAllocator(RecordAllocator allocator) noexcept
{
    return g_allocator.exchange(allocator != nullptr ? allocator : &DefaultAllocate);
}

ErrorRecord* CreatePlainRecord(const ErrorLocation& location, std::uint32_t code) noexcept
{
    return CreateRecord<kPlain>(location, code, {});
}

// A null message still gives a record; its slot is 0 and the message reads as empty.
ErrorRecord* CreateNarrowMessageRecord(const ErrorLocation& location, std::uint32_t code, const char* message) noexcept
{
    return CreateRecord<kNarrowMessage>(location, code, {Argument::Narrow(message)});
}

ErrorRecord* CreateWideMessageRecord(const ErrorLocation& location, std::uint32_t code, const wchar_t* message) noexcept
{
    return CreateRecord<kWideMessage>(location, code, {Argument::Wide(message)});
}

// Does not go through CreateRecord, as the kind has neither slots nor texts. There is no check for
// success, so an HRESULT of 0 also yields a record.
ErrorRecord* CreateWindowsErrorRecord(const ErrorLocation& location, std::uint32_t hresult) noexcept
{
    auto* record = static_cast<ErrorRecord*>(g_allocator.load()(sizeof(ErrorRecord)));
    if (record == nullptr) {
        return OutOfMemoryRecord();
    }
    record->referenceCount = 0;
    record->code = kErrorWindowsErrorRecord;
    record->next = nullptr;
    record->operations = &kOperations<kWindowsError>;
    record->location = location;
    // From here on size is not a block size, which is why Clone uses sizeof(ErrorRecord) for this
    // kind.
    record->size = hresult;
    return record;
}

}  // namespace Detail

// As in the other Make functions, a failed allocation does not throw: the Error then holds the
// out-of-memory record, and the location, code and texts given here are not kept.
Error MakeFunctionError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                        const char* function) noexcept
{
    return Error(CreateRecord<kFunction>(location, code, {Argument::Wide(message), Argument::Narrow(function)}));
}

Error MakeFunctionPathError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                            const char* function, const wchar_t* path) noexcept
{
    return Error(CreateRecord<kFunctionPath>(
        location, code, {Argument::Wide(message), Argument::Narrow(function), Argument::Wide(path)}));
}

// With no message, the path takes slot 0 and the hints slot 1.
Error MakePathHintsError(const ErrorLocation& location, std::uint32_t code, const wchar_t* path,
                         std::uint64_t hints) noexcept
{
    return Error(CreateRecord<kPathHints>(location, code, {Argument::Wide(path), Argument::Integer(hints)}));
}

Error MakeFunctionFileNameError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                                const char* function, const wchar_t* fileName) noexcept
{
    return Error(CreateRecord<kFunctionFileName>(
        location, code, {Argument::Wide(message), Argument::Narrow(function), Argument::Wide(fileName)}));
}

Error MakeSourceTargetError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                            const wchar_t* source, const wchar_t* target) noexcept
{
    return Error(CreateRecord<kSourceTarget>(
        location, code, {Argument::Wide(message), Argument::Wide(source), Argument::Wide(target)}));
}

Error MakePathNameError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                        const wchar_t* path, const wchar_t* name) noexcept
{
    return Error(
        CreateRecord<kPathName>(location, code, {Argument::Wide(message), Argument::Wide(path), Argument::Wide(name)}));
}

// The number comes from the caller and errno is not read here, so it has to be saved before other
// calls can change it.
Error MakeErrnoError(const ErrorLocation& location, std::uint32_t code, std::uint64_t errnoValue) noexcept
{
    return Error(CreateRecord<kErrno>(location, code, {Argument::Integer(errnoValue)}));
}

// The path is copied as bytes; FormatErrorRecord later decodes it as UTF-8.
Error MakeLibraryError(const ErrorLocation& location, std::uint32_t code, const char* path) noexcept
{
    return Error(CreateRecord<kLibrary>(location, code, {Argument::Narrow(path)}));
}

Error MakeLibraryFunctionError(const ErrorLocation& location, std::uint32_t code, const char* path,
                               const char* function) noexcept
{
    return Error(CreateRecord<kLibraryFunction>(location, code, {Argument::Narrow(path), Argument::Narrow(function)}));
}

Error MakeLibraryOrdinalError(const ErrorLocation& location, std::uint32_t code, const char* path,
                              std::uint64_t ordinal) noexcept
{
    return Error(CreateRecord<kLibraryOrdinal>(location, code, {Argument::Narrow(path), Argument::Integer(ordinal)}));
}

}  // namespace Morvane::Common
