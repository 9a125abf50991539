#pragma once

// The fields of one scenario step object, read by name: each reader checks the field's type and
// limits and throws StepLineError with the reason, and CheckAllRead refuses the fields that no
// reader asked for.
//
//   StepFields fields(object);                               // {"do":"write","path":"C:\\a","offset":"0x10"}
//   fields.Text("do");                                       // "write"
//   fields.PathText("path");                                 // "C:\\a"; a control character is refused
//   fields.NumberOf<std::uint64_t>("offset", 0);             // 16: a number, or its decimal or 0x text
//   fields.CheckAllRead();                                   // throws: nothing is left here
//
// A missing field and one whose value is null read as absent. The object must outlive the reader.

#include "kernel/win/vardeno/sim/scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

// A malformed step line; its message is the reason.
class StepLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "\"name\"": a field's name as the reasons show it.
std::string Quoted(std::string_view name);

class StepFields {
public:
    explicit StepFields(const nlohmann::json& object) : object_(object) {}

    bool Has(const char* name) const { return object_.contains(name); }

    // A text: a NUL in it is refused, as it would end the text where a system call reads it.
    std::optional<std::string> OptionalText(const char* name);

    // A text whose bytes go into a file as they are, a NUL among them.
    std::optional<std::string> OptionalBytesText(const char* name);

    // A text that is there and not empty.
    std::string Text(const char* name);

    // A path, a program or a device name, or the name of a process or connection: what the system
    // calls see must be what was written, and a name is shown in reports and the log, so neither a
    // NUL (which ends the name there) nor another control character (a line break would forge a
    // report line) may be in it.
    std::string PathText(const char* name);
    std::optional<std::string> OptionalPathText(const char* name);
    std::vector<std::string> PathList(const char* name);

    // An unsigned number up to max, given as a JSON number or as decimal or "0x" text.
    std::optional<std::uint64_t> OptionalNumber(const char* name, std::uint64_t max);

    template <class T>
    std::optional<T> OptionalNumberOf(const char* name)
    {
        const auto number = OptionalNumber(name, std::numeric_limits<T>::max());
        return number ? std::optional<T>(static_cast<T>(*number)) : std::nullopt;
    }

    template <class T>
    T NumberOf(const char* name, T fallback)
    {
        return OptionalNumberOf<T>(name).value_or(fallback);
    }

    template <class T>
    T RequiredNumberOf(const char* name)
    {
        const auto number = OptionalNumberOf<T>(name);
        if (!number) {
            throw StepLineError("missing field " + Quoted(name));
        }
        return *number;
    }

    std::optional<bool> OptionalFlag(const char* name);

    // A nested object, read with StepFields of its own.
    const nlohmann::json* OptionalObject(const char* name);

    std::vector<std::string> TextList(const char* name);

    // A process named by a string or a pid given as a number.
    ProcessRef Process(const char* name);

    // A thread by id, or by name as "<process>#k" (k from 1).
    void Thread(const char* name, std::optional<std::uint32_t>& id, std::optional<NamedThread>& named);

    // Refuses fields that were not read.
    void CheckAllRead() const;

private:
    static void CheckNoControlCharacter(const char* name, std::string_view text);
    static bool ParseNumberText(const std::string& text, std::uint64_t& number);
    const nlohmann::json* Take(const char* name);

    const nlohmann::json& object_;
    std::set<std::string, std::less<>> read_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
