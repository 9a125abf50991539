/*
 * Turns scenario text, one JSON object per line, into a list of typed steps, or stops at the first
 * bad line with its number and reason. ParseScenario cuts the text into lines, ParseScenarioLine
 * parses the JSON, and ReadStepObject looks the verb up in the StepKinds table, which says who may
 * act and which reader fills the step. The readers take their values through a Fields object that
 * remembers each name asked for, so CheckAllRead must run last to refuse what is left over.
 * Helpers report a malformed line by throwing LineError, which ParseScenarioLine turns into an
 * error text. Once all lines are read, MarkParents makes a last backward pass over the whole
 * script.
 */
#include "platform/driver_sim/scenario/ScenarioParser.h"

#include "common/encoding/Base64.h"
#include "platform/driver_sim/scenario/ContentCipher.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using nlohmann::json;

// A malformed line; its message is the reason.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a start step runs when it names no program and nothing makes it the stand-in's own.
const std::string kDefaultProgram = "/usr/bin/sleep";
// Used only when the step gives neither "program" nor "arguments"; with the default program this
// is a sleep of 3600 seconds, one hour.
const std::vector<std::string> kDefaultArguments = {"3600"};

std::string Quoted(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

// The fields of one step object: reads them by name, and refuses the fields nobody read.
class Fields {
public:
    // Keeps a reference, not a copy: the JSON object must outlive this reader and the pointers
    // that Take and OptionalObject hand out.
    explicit Fields(const json& object) : object_(object) {}

    // Looks without marking the field as read, and is true for a field whose value is null, while
    // Take treats null as absent. So {"process": null} counts as given in ReadActor and then fails
    // there as a missing field.
    bool Has(const char* name) const { return object_.contains(name); }

    // A text: a NUL in it is refused, as it would end the text where a system call reads it.
    std::optional<std::string> OptionalText(const char* name)
    {
        auto text = OptionalBytesText(name);
        if (text && text->find('\0') != std::string::npos) {
            throw LineError("field " + Quoted(name) + " must not contain a NUL character");
        }
        return text;
    }

    // A text whose bytes go into a file as they are, a NUL among them.
    std::optional<std::string> OptionalBytesText(const char* name)
    {
        // Take has already marked the name as read, so a field of the wrong type is reported for
        // its type and not as unknown.
        const json* value = Take(name);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            throw LineError("field " + Quoted(name) + " must be a string");
        }
        return value->get<std::string>();
    }

    // A required text: an absent or null field is "missing", while "" has a message of its own, so
    // the writer of the scenario can tell the two apart.
    std::string Text(const char* name)
    {
        auto text = OptionalText(name);
        if (!text) {
            throw LineError("missing field " + Quoted(name));
        }
        if (text->empty()) {
            throw LineError("field " + Quoted(name) + " must not be empty");
        }
        return *text;
    }

    // A path, a program or a device name, or the name of a process or connection: what the system
    // calls see must be what was written, and a name is shown in reports and the log, so neither a
    // NUL (which ends the name there) nor another control character (a line break would forge a
    // report line) may be in it.
    std::string PathText(const char* name)
    {
        std::string text = Text(name);
        CheckNoControlCharacter(name, text);
        return text;
    }

    // An empty text passes here, unlike in PathText. The start step relies on that: it refuses an
    // empty "program" itself and takes an empty "parent" as no parent.
    std::optional<std::string> OptionalPathText(const char* name)
    {
        auto text = OptionalText(name);
        if (text) {
            CheckNoControlCharacter(name, *text);
        }
        return text;
    }

    // Each item follows the rule of PathText on control characters, but an empty item is accepted,
    // and so is an absent list, which comes back empty.
    std::vector<std::string> PathList(const char* name)
    {
        std::vector<std::string> list = TextList(name);
        for (const std::string& item : list) {
            CheckNoControlCharacter(name, item);
        }
        return list;
    }

    // Accepts a JSON unsigned integer or a string of digits, because JSON has no hexadecimal
    // numbers: 31, "31" and "0x1F" all give 31. Negative numbers and fractions are refused, and so
    // is an integer too large for 64 bits, which the JSON library stores as a floating-point
    // number.
    std::optional<std::uint64_t> OptionalNumber(const char* name, std::uint64_t max)
    {
        const json* value = Take(name);
        if (!value) {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        if (value->is_number_unsigned()) {
            number = value->get<std::uint64_t>();
        } else if (value->is_string()) {
            if (!ParseNumberText(value->get<std::string>(), number)) {
                throw LineError("field " + Quoted(name) + " is not a number");
            }
        } else {
            throw LineError("field " + Quoted(name) + " must be an unsigned integer");
        }
        // The limit is tested on the full 64-bit value, before a caller narrows it.
        if (number > max) {
            throw LineError("field " + Quoted(name) + " must be at most " + std::to_string(max));
        }
        return number;
    }

    // Passes the largest value of T as the limit, so the cast below cannot cut the number: for a
    // 16-bit T, 65535 is accepted and 65536 is refused instead of becoming 0.
    template <class T>
    std::optional<T> OptionalNumberOf(const char* name)
    {
        const auto number = OptionalNumber(name, std::numeric_limits<T>::max());
        return number ? std::optional<T>(static_cast<T>(*number)) : std::nullopt;
    }

    // The fallback stands in only for an absent or null field; a value that is malformed or too
    // large still throws.
    template <class T>
    T NumberOf(const char* name, T fallback)
    {
        return OptionalNumberOf<T>(name).value_or(fallback);
    }

    // Asks only that the field is given: 0 is a valid value here, so a caller that cannot take 0
    // must test for it, as ReadActor does for "pid".
    template <class T>
    T RequiredNumberOf(const char* name)
    {
        const auto number = OptionalNumberOf<T>(name);
        if (!number) {
            throw LineError("missing field " + Quoted(name));
        }
        return *number;
    }

    // Only JSON true and false count, not 0, 1 or "true". The empty result lets a step such as
    // replace keep "not given" apart from false.
    std::optional<bool> OptionalFlag(const char* name)
    {
        const json* value = Take(name);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_boolean()) {
            throw LineError("field " + Quoted(name) + " must be true or false");
        }
        return value->get<bool>();
    }

    // A nested object, read with Fields of its own.
    const json* OptionalObject(const char* name)
    {
        const json* value = Take(name);
        if (value && !value->is_object()) {
            throw LineError("field " + Quoted(name) + " must be an object");
        }
        // Marking the outer name as read says nothing about the fields inside, so whoever reads
        // the nested object must call CheckAllRead on its own Fields, as ReadCopySource does.
        return value;
    }

    // An absent list and [] both come back empty; a caller that must tell them apart asks Has, as
    // the start step does for "arguments".
    std::vector<std::string> TextList(const char* name)
    {
        const json* value = Take(name);
        std::vector<std::string> list;
        if (!value) {
            return list;
        }
        if (!value->is_array()) {
            throw LineError("field " + Quoted(name) + " must be a list of strings");
        }
        for (const json& item : *value) {
            if (!item.is_string()) {
                throw LineError("field " + Quoted(name) + " must be a list of strings");
            }
            list.push_back(item.get<std::string>());
            if (list.back().find('\0') != std::string::npos) {
                throw LineError("field " + Quoted(name) + " must not contain a NUL character");
            }
        }
        return list;
    }

    // A process named by a string or a pid given as a number.
    ProcessRef Process(const char* name)
    {
        const json* value = Take(name);
        if (!value) {
            throw LineError("missing field " + Quoted(name));
        }
        ProcessRef target;
        // The JSON type decides: "1234" is a process named 1234, while 1234 is a pid. An empty
        // string matches neither branch and ends in the error below. Pids run from 1 to
        // 2147483647, the positive range of a signed 32-bit pid.
        if (value->is_string() && !value->get<std::string>().empty()) {
            target.name = value->get<std::string>();
            CheckNoControlCharacter(name, target.name);
        } else if (value->is_number_unsigned() && value->get<std::uint64_t>() > 0 &&
                   value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            target.pid = value->get<std::uint32_t>();
        } else {
            throw LineError("field " + Quoted(name) + " must name a process or give its pid");
        }
        return target;
    }

    // A thread by id, or by name as "<process>#k" (k from 1).
    void Thread(const char* name, std::optional<std::uint32_t>& id, std::optional<NamedThread>& named)
    {
        // Looks at the value without Take, as the form is not known yet; both paths below then
        // read the field by name, which marks it. Without a '#' it is an optional number, so an
        // absent thread leaves both results empty and "0x10" is thread id 16.
        const auto found = object_.find(name);
        if (found == object_.end() || !found->is_string() || found->get<std::string>().find('#') == std::string::npos) {
            id = OptionalNumberOf<std::uint32_t>(name);
            return;
        }
        const std::string text = *OptionalText(name);
        // The last '#' separates the index, so a process name may hold one itself: "a#b#2" is
        // thread 2 of process "a#b".
        const auto hash = text.rfind('#');
        std::uint32_t index = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data() + hash + 1, end, index);
        // Refuses an empty process name ("#1"), a missing index ("p#"), trailing characters
        // ("p#2x"), an index too large for 32 bits, and index 0, since threads count from 1.
        if (hash == 0 || error != std::errc() || stop != end || index == 0) {
            throw LineError("field " + Quoted(name) + " must be a thread id or \"<process>#k\"");
        }
        CheckNoControlCharacter(name, text);
        named = NamedThread{text.substr(0, hash), index};
    }

    // Refuses fields that were not read.
    void CheckAllRead() const
    {
        // Without this a misspelt optional field would silently get its default. It also catches a
        // field that is known elsewhere but was not read for this step, such as "stride" beside
        // "random". It has to follow every read, or it would refuse fields still to come.
        for (const auto& item : object_.items()) {
            if (!read_.count(item.key())) {
                throw LineError("unknown field " + Quoted(item.key()));
            }
        }
    }

private:
    static void CheckNoControlCharacter(const char* name, std::string_view text)
    {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // As plain char may be signed, a byte from 0x80 up could be negative and pass for one
            // below 0x20; the cast keeps other UTF-8 text acceptable.
            const auto byte = static_cast<unsigned char>(text[i]);
            // The control characters U+0080 to U+009F are two bytes in UTF-8, 0xC2 and then 0x80
            // to 0x9F. Both bytes must be tested: U+0085 (C2 85) is a line break and is refused,
            // while C3 85 is an ordinary letter and C2 A0 a no-break space, and both pass.
            const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            // For names read by Process this is the one test for NUL, as they do not come through
            // OptionalText.
            if (byte == 0) {
                throw LineError("field " + Quoted(name) + " must not contain a NUL character");
            }
            if (byte < 0x20 || byte == 0x7F || c1) {
                throw LineError("field " + Quoted(name) + " must not contain a control character");
            }
        }
    }

    // The common way to a field's value. The name is noted even when the field is absent, which
    // does no harm, since CheckAllRead goes through the fields the object has. Null counts as
    // absent; otherwise the pointer leads into the object itself.
    const json* Take(const char* name)
    {
        read_.insert(name);
        const auto found = object_.find(name);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    // Reads decimal digits, or hexadecimal ones after 0x or 0X, and demands that the whole text is
    // used. A leading zero does not mean octal: "010" is 10. Signs, blanks and values beyond 64
    // bits fail.
    static bool ParseNumberText(const std::string& text, std::uint64_t& number)
    {
        std::string_view digits(text);
        int base = 10;
        // More than two characters are needed for the prefix to count. "0x" alone is therefore
        // read as decimal, stops at the 'x' and is refused.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        if (digits.empty()) {
            return false;
        }
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
        return error == std::errc() && end == digits.data() + digits.size();
    }

    const json& object_;
    // The names asked for so far, whether or not the object holds them; CheckAllRead compares the
    // object's own names with these.
    std::set<std::string, std::less<>> read_;
};

// Reads two hexadecimal digits per byte, in the order written: a key beginning "0a1f" has the
// first bytes 0x0A and 0x1F. Testing the length first keeps every pair inside the text.
std::vector<std::uint8_t> ParseKey(const std::string& hex)
{
    if (hex.size() != kContentKeySize * 2) {
        throw LineError("field \"key\" must hold 64 hexadecimal digits");
    }
    std::vector<std::uint8_t> key(kContentKeySize);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The end must be tested as well as the error: for "1g" the conversion succeeds with 1 and
        // merely stops early. This also refuses a "0x" prefix within the 64 characters.
        const auto [end, error] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
        if (error != std::errc() || end != hex.data() + 2 * i + 2) {
            throw LineError("field \"key\" must hold 64 hexadecimal digits");
        }
    }
    return key;
}

// Strict base64 (RFC 4648, standard alphabet, with padding, no line breaks or blanks).
std::vector<std::uint8_t> DecodeBase64(std::string_view text)
{
    const auto bytes = Morvane::Dravik::Common::Base64Decode(text);
    if (!bytes) {
        throw LineError("field \"base64\" is not base64 text");
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// "copyFrom": {"path": "...", "offset": N, "length": N}
void ReadCopySource(const json& object, DataSource& data)
{
    Fields fields(object);
    data.kind = DataSource::Kind::CopyFrom;
    data.copyPath = fields.PathText("path");
    data.copyOffset = fields.NumberOf<std::uint64_t>("offset", 0);
    // Stays empty when not given, which is different from a length of 0.
    data.length = fields.OptionalNumber("length", kMaxStepBytes);
    // The step's own CheckAllRead sees only the name "copyFrom", so unknown fields in the nested
    // object have to be refused here.
    fields.CheckAllRead();
}

// An enciphered range may be enciphered in part: "span" bytes out of every "stride".
void ReadPattern(Fields& fields, DataSource& data)
{
    // With a stride of 4096 and a span of 1024, 1024 bytes out of every 4096 are enciphered. With
    // neither field given, the data source keeps its defaults.
    const auto stride = fields.OptionalNumber("stride", kMaxStepBytes);
    const auto span = fields.OptionalNumber("span", kMaxStepBytes);
    if (!stride && !span) {
        return;
    }
    if (!stride || !span) {
        throw LineError("give both \"stride\" and \"span\"");
    }
    // A span equal to the stride is allowed. A stride of 0 needs no test of its own, because a
    // span of at least 1 is already larger than it.
    if (*span == 0 || *span > *stride) {
        throw LineError("field \"span\" must be at least 1 and at most \"stride\"");
    }
    data.stride = *stride;
    data.span = *span;
}

// The data source of a step: exactly one of "text", "base64", "random", "encipher" and
// "copyFrom", or none.
std::optional<DataSource> ReadData(Fields& fields)
{
    // Counted before anything is read, so that two sources get a message that says so; otherwise
    // the first would win and the second would be called an unknown field. Has counts a null
    // source too.
    int given = 0;
    for (const char* name : {"text", "base64", "random", "encipher", "copyFrom"}) {
        given += int(fields.Has(name));
    }
    if (given > 1) {
        throw LineError("give only one of \"text\", \"base64\", \"random\", \"encipher\" and \"copyFrom\"");
    }
    DataSource data;
    // At most one of the five names is present by now, so the order of these branches does not
    // affect the result.
    if (auto text = fields.OptionalBytesText("text")) {
        data.kind = DataSource::Kind::Text;
        data.text = std::move(*text);
    } else if (auto base64 = fields.OptionalText("base64")) {
        data.kind = DataSource::Kind::Bytes;
        data.bytes = DecodeBase64(*base64);
        // The limit applies to the decoded bytes, not to the longer base64 text.
        if (data.bytes.size() > kMaxStepBytes) {
            throw LineError("field \"base64\" holds more than " + std::to_string(kMaxStepBytes) + " bytes");
        }
    } else if (auto count = fields.OptionalNumber("random", kMaxStepBytes)) {
        data.kind = DataSource::Kind::Random;
        data.length = *count;
    } else if (auto encipher = fields.OptionalFlag("encipher")) {
        // False is refused rather than taken as "no data", which would leave a create or overwrite
        // step quietly without content.
        if (!*encipher) {
            throw LineError("field \"encipher\" can only be true");
        }
        data.kind = DataSource::Kind::Encipher;
        // "length", "key", "stride" and "span" are read only in this branch. Beside another source
        // they stay unread, and CheckAllRead refuses them.
        data.length = fields.OptionalNumber("length", kMaxStepBytes);
        const auto key = fields.OptionalText("key");
        if (key) {
            data.key = ParseKey(*key);
        }
        ReadPattern(fields, data);
    } else if (const json* source = fields.OptionalObject("copyFrom")) {
        ReadCopySource(*source, data);
    } else {
        return std::nullopt;
    }
    return data;
}

// For the write step, which makes no sense without bytes; create and overwrite call ReadData
// directly and accept that there is no source.
DataSource RequiredData(Fields& fields)
{
    auto data = ReadData(fields);
    if (!data) {
        throw LineError("missing what to write: \"text\", \"base64\", \"random\", \"encipher\" or \"copyFrom\"");
    }
    return *data;
}

// How many bytes the data writes at most; an encipherment without a length stops at the file's end.
std::uint64_t WrittenLength(const DataSource& data)
{
    switch (data.kind) {
    case DataSource::Kind::Text:
        return data.text.size();
    case DataSource::Kind::Bytes:
        return data.bytes.size();
    default:
        // A random source has its length set from the count. An encipherment or copy that gave
        // none counts as 0 here, so CheckFileEnd then judges its offset alone.
        return data.length.value_or(0);
    }
}

// Refuses a change that would end beyond the largest file a scenario may make.
void CheckFileEnd(const char* what, std::uint64_t offset, std::uint64_t length)
{
    // Written as a subtraction because offset + length could wrap around 64 bits and look small.
    // The first test must come first, as it keeps the subtraction from going below zero. With a
    // limit of 100 and an offset of 90, a length of 10 passes and 11 is refused.
    if (offset > kMaxScenarioFileSize || length > kMaxScenarioFileSize - offset) {
        throw LineError(std::string("the ") + what + " would end beyond " + std::to_string(kMaxScenarioFileSize) +
                        " bytes, the largest file a scenario may make");
    }
}

// Reads who acts, or returns nothing when no actor field is there; ReadStepObject decides whether
// that is an error and whether a connection is allowed for the verb.
std::optional<Actor> ReadActor(Fields& fields)
{
    const int given = int(fields.Has("process")) + int(fields.Has("pid")) + int(fields.Has("connection"));
    if (given > 1) {
        throw LineError("give only one of \"process\", \"pid\" and \"connection\"");
    }
    Actor actor;
    if (fields.Has("process")) {
        actor.kind = Actor::Kind::Process;
        actor.name = fields.PathText("process");
    } else if (fields.Has("pid")) {
        actor.kind = Actor::Kind::Pid;
        actor.pid = fields.RequiredNumberOf<std::uint32_t>("pid");
        // The number reader accepts any 32-bit value, so 0 and values above 2147483647, which no
        // signed 32-bit pid can hold, are refused here.
        if (actor.pid == 0 || actor.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            throw LineError("field \"pid\" must be a process id");
        }
    } else if (fields.Has("connection")) {
        actor.kind = Actor::Kind::Connection;
        actor.name = fields.PathText("connection");
    } else {
        return std::nullopt;
    }
    return actor;
}

// Who may perform a step. ReadStepObject applies the rule before the step's reader runs, so the
// readers need not look at the actor.
enum class ActorRule {
    None,            // the step names no actor
    LocalProcess,    // a process, started or by pid
    ProcessOrRemote  // also a network connection
};

// One entry of the verb table. The reader takes the fields particular to its verb; "do", "flags"
// and the actor are read by ReadStepObject, which also calls CheckAllRead afterwards.
struct StepKind {
    ActorRule actor;
    std::function<StepAction(Fields&)> read;
};

// Gives the family as Windows numbers it, IPv4 when the field is absent. IPv6 is 23 there but 10
// on Linux, so the host's own AF_INET6 constant cannot take its place.
std::uint16_t AddressFamily(const std::optional<std::string>& family)
{
    if (!family || *family == "ipv4") {
        return 2;
    }
    if (*family == "ipv6") {
        return 23;
    }
    throw LineError("field \"family\" must be \"ipv4\" or \"ipv6\"");
}

// Reads only the fields that the chosen operation uses. One that belongs to another operation,
// such as "newName" with "set-value", stays unread and is refused as unknown.
AskRegistryStep ReadRegistry(Fields& fields)
{
    static const std::map<std::string, AskRegistryStep::Operation, std::less<>> operations = {
        {"create-key", AskRegistryStep::Operation::CreateKey},
        {"open-key", AskRegistryStep::Operation::OpenKey},
        {"delete-key", AskRegistryStep::Operation::DeleteKey},
        {"rename-key", AskRegistryStep::Operation::RenameKey},
        {"set-value", AskRegistryStep::Operation::SetValue},
        {"delete-value", AskRegistryStep::Operation::DeleteValue},
    };
    using Operation = AskRegistryStep::Operation;
    AskRegistryStep step;
    const std::string operation = fields.Text("operation");
    const auto found = operations.find(operation);
    if (found == operations.end()) {
        throw LineError("unknown registry operation " + Quoted(operation));
    }
    step.operation = found->second;
    step.key = fields.PathText("key");
    if (step.operation == Operation::CreateKey || step.operation == Operation::OpenKey) {
        step.desiredAccess = fields.NumberOf<std::uint32_t>("access", 0);
    }
    if (step.operation == Operation::RenameKey) {
        step.newName = fields.PathText("newName");
    }
    if (step.operation == Operation::SetValue || step.operation == Operation::DeleteValue) {
        // The name of the value, not its data. An absent name and an empty one give the same step.
        step.valueName = fields.OptionalText("value").value_or("");
    }
    if (step.operation == Operation::SetValue) {
        step.valueType = fields.NumberOf<std::uint32_t>("type", 0);
        step.dataSize = fields.NumberOf<std::uint32_t>("size", 0);
    }
    return step;
}

// The table of all verbs, built on the first call and kept for the life of the program, so the
// returned reference stays valid. A new verb needs an entry here, and its reader must ask for
// every field the verb accepts, since CheckAllRead refuses the rest.
const std::map<std::string, StepKind, std::less<>>& StepKinds()
{
    static const std::map<std::string, StepKind, std::less<>> kinds = {
        {"start", {ActorRule::None, [](Fields& f) -> StepAction {
             StartStep step;
             // This names the process being started, not an actor. The entry's rule is
             // ActorRule::None so that ReadActor does not take the field; stop does the same.
             step.process = f.PathText("process");
             const auto program = f.OptionalPathText("program");
             step.program = program.value_or(kDefaultProgram);
             if (step.program.empty()) {
                 throw LineError("field \"program\" must not be empty");
             }
             step.arguments = f.TextList("arguments");
             // Has tells an absent list from an empty one: "arguments": [] starts the default
             // program with no arguments. A program given without arguments gets none either.
             if (!program && !f.Has("arguments")) {
                 step.arguments = kDefaultArguments;
             }
             // Kept because step.program is filled in both cases; MarkParents needs to know
             // whether the scenario chose the program itself.
             step.programGiven = program.has_value();
             step.parent = f.OptionalPathText("parent").value_or("");
             step.threads = static_cast<std::uint32_t>(f.OptionalNumber("threads", kMaxScenarioThreads).value_or(0));
             if (step.threads > 0) {
                 if (program) {
                     throw LineError("only the stand-in's own process takes \"threads\": leave out \"program\"");
                 }
                 step.helper = true;
             }
             step.busy = f.OptionalFlag("busy").value_or(false);
             if (step.busy && step.threads == 0) {
                 throw LineError("\"busy\" needs \"threads\": the threads that keep the processors busy");
             }
             return step;
         }}},
        {"stop", {ActorRule::None, [](Fields& f) -> StepAction { return StopStep{f.PathText("process")}; }}},
        {"connect", {ActorRule::None, [](Fields& f) -> StepAction {
             ConnectStep step;
             step.connection = f.PathText("connection");
             step.address = f.Text("address");
             step.port = f.NumberOf<std::uint16_t>("port", 445);
             step.addressFamily = AddressFamily(f.OptionalText("family"));
             step.userSid = f.OptionalText("user").value_or("");
             return step;
         }}},
        {"create", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             CreateStep step;
             step.path = f.PathText("path");
             // May stay empty: a create step needs no data source, and neither does overwrite.
             step.data = ReadData(f);
             return step;
         }}},
        {"read", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             ReadStep step;
             step.path = f.PathText("path");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.length = f.OptionalNumberOf<std::uint64_t>("length");
             return step;
         }}},
        {"write", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             WriteStep step;
             step.path = f.PathText("path");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.data = RequiredData(f);
             // Needs both the offset and the data, so it follows them. Checking while parsing
             // refuses the line before any step of the script is handed out.
             CheckFileEnd("write", step.offset, WrittenLength(step.data));
             step.paging = f.OptionalFlag("paging").value_or(false);
             step.mapped = f.OptionalFlag("mapped").value_or(false);
             return step;
         }}},
        {"overwrite", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             OverwriteStep step;
             step.path = f.PathText("path");
             step.data = ReadData(f);
             return step;
         }}},
        {"truncate", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             TruncateStep step;
             step.path = f.PathText("path");
             step.size = f.RequiredNumberOf<std::uint64_t>("size");
             // The new size is itself the end of the file, hence the length of 0: a size equal to
             // the limit passes and one byte more is refused.
             CheckFileEnd("truncation", step.size, 0);
             const auto type = f.OptionalText("type").value_or("end-of-file");
             if (type == "end-of-file") {
                 step.truncateType = 1;
             } else if (type == "allocation") {
                 step.truncateType = 2;
             } else {
                 throw LineError("field \"type\" must be \"end-of-file\" or \"allocation\"");
             }
             return step;
         }}},
        {"rename", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             // Values in braces are evaluated from left to right, so "path" is read, and reported
             // if missing, before "to". Parentheses would leave that order open.
             return RenameStep{f.PathText("path"), f.PathText("to")};
         }}},
        {"replace", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             ReplaceStep step;
             step.path = f.PathText("path");
             step.sourcePath = f.PathText("with");
             // Left optional on purpose, so that whoever plays the step can tell "not given" from
             // an explicit false.
             step.fullRead = f.OptionalFlag("fullRead");
             return step;
         }}},
        {"delete", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             DeleteStep step;
             step.path = f.PathText("path");
             step.deleteType = f.NumberOf<std::uint32_t>("deleteType", 1);
             step.fullRead = f.OptionalFlag("fullRead");
             return step;
         }}},
        {"mkdir", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             return FolderStep{FolderStep::Kind::Create, f.PathText("path")};
         }}},
        {"rmdir", {ActorRule::ProcessOrRemote, [](Fields& f) -> StepAction {
             return FolderStep{FolderStep::Kind::Remove, f.PathText("path")};
         }}},
        {"ask-file", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             AskFileStep step;
             step.path = f.PathText("path");
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             step.disposition = f.NumberOf<std::uint32_t>("disposition", 1);
             return step;
         }}},
        {"ask-process", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             AskProcessStep step;
             step.target = f.Process("target");
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             return step;
         }}},
        {"ask-thread", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             AskThreadStep step;
             step.target = f.Process("target");
             f.Thread("thread", step.thread, step.namedThread);
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             return step;
         }}},
        {"ask-registry", {ActorRule::LocalProcess, [](Fields& f) -> StepAction { return ReadRegistry(f); }}},
        {"disk-write", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             DiskWriteStep step;
             // Both kinds of disk write, and volume-write below, fill the same step type; only the
             // kind and the name of the device field differ.
             step.kind = f.OptionalFlag("scsi").value_or(false) ? DiskWriteStep::Kind::PhysicalDiskScsi
                                                                 : DiskWriteStep::Kind::PhysicalDisk;
             step.device = f.PathText("drive");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.size = f.NumberOf<std::uint32_t>("size", 512);
             return step;
         }}},
        {"volume-write", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             DiskWriteStep step;
             step.kind = DiskWriteStep::Kind::Volume;
             step.device = f.PathText("volume");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.size = f.NumberOf<std::uint32_t>("size", 512);
             return step;
         }}},
        {"remote-thread", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             RemoteThreadStep step;
             step.target = f.Process("target");
             f.Thread("thread", step.thread, step.namedThread);
             step.threadFlags = f.NumberOf<std::uint32_t>("threadFlags", 0);
             return step;
         }}},
        {"stack-trace", {ActorRule::LocalProcess, [](Fields& f) -> StepAction {
             StackTraceStep step;
             // Takes a thread id only. The "<process>#k" form that ask-thread and remote-thread
             // accept fails here as not a number.
             step.thread = f.OptionalNumberOf<std::uint32_t>("thread");
             step.version = f.NumberOf<std::uint16_t>("version", 1);
             step.architecture = f.NumberOf<std::uint16_t>("architecture", 1);
             step.operation = f.NumberOf<std::uint16_t>("operation", 0);
             step.anomaly = f.NumberOf<std::uint16_t>("anomaly", 0);
             step.frames = f.PathList("frames");
             return step;
         }}},
        {"restore", {ActorRule::LocalProcess, [](Fields&) -> StepAction { return RestoreStep{}; }}},
        {"cleanup", {ActorRule::LocalProcess, [](Fields&) -> StepAction { return CleanupStep{}; }}},
        {"wait", {ActorRule::None, [](Fields& f) -> StepAction {
             WaitStep step;
             // Uses OptionalNumber and its own test for a missing field, because RequiredNumberOf
             // knows no limit but that of the type, and a wait is capped at kMaxWaitMilliseconds.
             const auto ms = f.OptionalNumber("ms", kMaxWaitMilliseconds);
             if (!ms) {
                 throw LineError("missing field \"ms\"");
             }
             step.milliseconds = *ms;
             return step;
         }}},
    };
    return kinds;
}

// Builds one step from its object: the verb, the flags, the actor if the verb has one, then the
// verb's own fields. Any fault throws, so no half-filled step is returned.
Step ReadStepObject(const json& object, std::size_t lineNumber)
{
    if (!object.is_object()) {
        throw LineError("a step must be a JSON object");
    }
    Fields fields(object);
    Step step;
    step.line = lineNumber;
    step.verb = fields.Text("do");
    const auto kind = StepKinds().find(step.verb);
    if (kind == StepKinds().end()) {
        throw LineError("unknown step " + Quoted(step.verb));
    }
    step.operationFlags = fields.NumberOf<std::uint32_t>("flags", 0);
    // Skipped for verbs without an actor, because start and stop use "process" as a field of their
    // own. An actor field they do not read, such as "pid", ends up refused by CheckAllRead.
    if (kind->second.actor != ActorRule::None) {
        step.actor = ReadActor(fields);
        if (!step.actor) {
            throw LineError("missing who acts: \"process\", \"pid\" or \"connection\"");
        }
        if (step.actor->kind == Actor::Kind::Connection && kind->second.actor != ActorRule::ProcessOrRemote) {
            throw LineError("a network connection cannot " + Quoted(step.verb));
        }
    }
    step.action = kind->second.read(fields);
    // Mapping depends on a field of the write step and not just on the verb, so the table's rule
    // cannot express it. The actor can be read without a test, since a write step has passed the
    // check above that one was given.
    if (const auto* write = std::get_if<WriteStep>(&step.action);
        write && write->mapped && step.actor->kind == Actor::Kind::Connection) {
        throw LineError("a network connection cannot change a mapped view");
    }
    // Must stay after the actor and the step's reader; any earlier, their fields would be reported
    // as unknown.
    fields.CheckAllRead();
    return step;
}

// A process that a later start names as its parent must be the stand-in's own program, which
// can start children; one started with a program of its own stays that program.
void MarkParents(ScenarioScript& script)
{
    std::set<std::string, std::less<>> parents;
    // Going backwards, the set holds just the parents named by later starts. In "start A", "start
    // B with parent A", B is met first and adds A, and then A is marked. If B came before A, A
    // would not be marked on its account.
    for (auto step = script.steps.rbegin(); step != script.steps.rend(); ++step) {
        if (auto* start = std::get_if<StartStep>(&step->action)) {
            // Tested before the step's own parent is added, so a start that names itself as parent
            // does not mark itself.
            if (parents.count(start->process) && !start->programGiven) {
                start->helper = true;
            }
            if (!start->parent.empty()) {
                parents.insert(start->parent);
            }
        }
    }
}

}  // namespace

std::string ParseError::Describe() const
{
    return "line " + std::to_string(line) + ": " + reason;
}

// Has three results: a step, an error, or neither for a blank line or a comment. The caller has to
// test both fields, as an empty step alone does not mean failure.
LineOutcome ParseScenarioLine(std::string_view line, std::size_t lineNumber)
{
    LineOutcome outcome;
    // Skipping '\r' makes an empty line with a Windows line ending count as blank. A '#' starts a
    // comment only as the first visible character; after a JSON object it is a syntax error.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') {
        return outcome;
    }
    json object;
    try {
        object = json::parse(line);
    } catch (const json::exception& error) {
        // The parser's message, from the column where it stopped.
        std::string_view message = error.what();
        if (const auto column = message.find("column "); column != std::string_view::npos) {
            message.remove_prefix(column);
        }
        outcome.error = "not JSON: " + std::string(message);
        return outcome;
    }
    try {
        outcome.step = ReadStepObject(object, lineNumber);
    } catch (const LineError& error) {
        outcome.error = error.what();
    } catch (const json::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// Stops at the first error. The steps read before it remain in the outcome, without the pass of
// MarkParents, so a caller must look at the error before using the script.
ParseOutcome ParseScenario(std::string_view text)
{
    ParseOutcome outcome;
    std::size_t lineNumber = 0;
    while (!text.empty() || lineNumber == 0) {
        ++lineNumber;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // After a last line without a line break the rest becomes empty, which ends the loop;
        // substr(end + 1) would not do there, as npos + 1 wraps to 0 and would give the same text
        // again.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        LineOutcome parsed = ParseScenarioLine(line, lineNumber);
        if (parsed.error) {
            outcome.error = ParseError{lineNumber, std::move(*parsed.error)};
            return outcome;
        }
        if (parsed.step) {
            outcome.script.steps.push_back(std::move(*parsed.step));
        }
    }
    // Needs the complete script, since a parent is known only from a later start. A step obtained
    // from ParseScenarioLine alone has not had this treatment.
    MarkParents(outcome.script);
    return outcome;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
