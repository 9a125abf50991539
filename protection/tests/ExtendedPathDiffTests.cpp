// Path differences applied to plain and monitored path lists.

#include "contracts/protection/paths/ExtendedPathDiff.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;

namespace {

// A path as the table writes it: "L C:\Data" (local), "E NAME" (environment variable),
// "P 2" (predefined location), "R Key|Value" (registry), "?" (no known kind), "-" (empty);
// then " /a,b" for sub-paths, " rw" or " w" for an access mask, " @start+count" for the byte
// range of a monitored path.
std::vector<std::string> Split(const std::string& text, char separator)
{
    // There is at least one part: text without the separator comes back whole, and "a,b" gives "a"
    // and "b". Callers index the first part without a check because of this.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

Cfg::MonitoredExtendedPath Make(const std::string& spec)
{
    Cfg::MonitoredExtendedPath made;
    // An empty entry is one whose Path is null. It returns here because the option loop below
    // dereferences Path.
    if (spec == "-") {
        return made;
    }
    // Each blank splits, so a path in a spec can't contain one. Word 0 is the kind, word 1 its
    // text, and options start at word 2.
    const auto words = Split(spec, ' ');
    const std::string& kind = words[0];
    // The kind "?" stands alone, without a text word.
    const std::string text = words.size() > 1 ? words[1] : "";
    if (kind == "L") {
        auto path = std::make_unique<Cfg::LocalPath>();
        path->Path = text;
        made.Path = std::move(path);
    } else if (kind == "E") {
        auto path = std::make_unique<Cfg::PathFromEnvVar>();
        path->EnvVar = text;
        made.Path = std::move(path);
    } else if (kind == "P") {
        auto path = std::make_unique<Cfg::PathFromPredefinedLocation>();
        path->Location = static_cast<Cfg::PredefinedLocation>(std::stoi(text));
        made.Path = std::move(path);
    } else if (kind == "R") {
        auto path = std::make_unique<Cfg::PathFromRegistry>();
        // The text must hold a "|", since both parts are read.
        const auto keyValue = Split(text, '|');
        path->Key = keyValue[0];
        path->Value = keyValue[1];
        made.Path = std::move(path);
    } else {
        // An object of the base class itself: none of the derived kinds fits it, which is what the
        // code under test has to meet as an unknown kind.
        made.Path = std::make_unique<Cfg::ExtendedPath>();
    }
    for (std::size_t index = 2; index < words.size(); ++index) {
        const std::string& word = words[index];
        if (word[0] == '/') {
            made.Path->SubPath = Split(word.substr(1), ',');
        } else if (word == "rw" || word == "w") {
            made.Path->AccessMask = word == "rw" ? Cfg::FileAccessMask::READ_WRITE : Cfg::FileAccessMask::WRITE;
        } else if (word[0] == '@') {
            // For example, "@4+32" gives StartBytes 4 and CountBytes 32.
            const auto range = Split(word.substr(1), '+');
            made.StartBytes = static_cast<std::uint32_t>(std::stoul(range[0]));
            made.CountBytes = static_cast<std::uint32_t>(std::stoul(range[1]));
        }
    }
    return made;
}

// The reverse of Make(): writes the path back in the table's spelling, so results compare as
// strings with the specs. Sub-paths must stay before the access mask, as the specs have them, or
// equal paths would look different.
std::string Describe(const Cfg::ExtendedPath* path)
{
    if (path == nullptr) {
        return "-";
    }
    std::string text;
    if (const auto* local = dynamic_cast<const Cfg::LocalPath*>(path)) {
        text = "L " + local->Path;
    } else if (const auto* variable = dynamic_cast<const Cfg::PathFromEnvVar*>(path)) {
        text = "E " + variable->EnvVar;
    } else if (const auto* predefined = dynamic_cast<const Cfg::PathFromPredefinedLocation*>(path)) {
        text = "P " + std::to_string(static_cast<int>(predefined->Location));
    } else if (const auto* registry = dynamic_cast<const Cfg::PathFromRegistry*>(path)) {
        text = "R " + registry->Key + "|" + registry->Value;
    } else {
        text = "?";
    }
    if (!path->SubPath.empty()) {
        text += " /";
        for (std::size_t index = 0; index < path->SubPath.size(); ++index) {
            text += (index == 0 ? "" : ",") + path->SubPath[index];
        }
    }
    if (path->AccessMask) {
        text += *path->AccessMask == Cfg::FileAccessMask::READ_WRITE ? " rw" : " w";
    }
    return text;
}

std::string Describe(const Cfg::MonitoredExtendedPath& entry)
{
    // The range is written even when it is zero, so an expected monitored entry has to say "@0+0".
    // An empty entry has no range and stays "-".
    return Describe(entry.Path.get()) +
           (entry.Path ? " @" + std::to_string(entry.StartBytes) + "+" + std::to_string(entry.CountBytes) : "");
}

using Specs = std::vector<std::string>;

// What one operation leaves behind. The defaulted comparison covers the list, the rest of Add and
// the log lines, so an unexpected log line fails a case just as a wrong path does.
struct Outcome {
    Specs list;
    Specs add;  // what stays in the difference's Add
    std::vector<std::string> lines;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of Outcome; a
// mismatch then prints the specs in readable form.
void PrintTo(const Outcome& outcome, std::ostream* stream)
{
    const auto print = [stream](const char* name, const std::vector<std::string>& items) {
        *stream << name << " {";
        for (const auto& item : items) {
            *stream << " \"" << item << "\"";
        }
        *stream << " } ";
    };
    print("list", outcome.list);
    print("add", outcome.add);
    print("lines", outcome.lines);
}

// The plain operation: the specs' byte ranges are ignored.
Outcome ApplyPlain(const Specs& list, const Specs& add, const Specs& remove)
{
    std::vector<Cfg::ExtendedPathPtr> paths;
    for (const auto& spec : list) {
        // Make() returns a monitored entry; its Path is moved out and the rest is dropped.
        paths.push_back(std::move(Make(spec).Path));
    }
    Cfg::ExtendedPathDiff diff;
    for (const auto& spec : add) {
        diff.Add.push_back(std::move(Make(spec).Path));
    }
    for (const auto& spec : remove) {
        diff.Remove.push_back(std::move(Make(spec).Path));
    }
    // The capture starts once the inputs are built, and Messages() is read straight after the
    // operation, so the lines belong to the operation alone.
    ScopedLogCapture log;
    Protection::ApplyExtendedPathDiff(paths, diff);
    Outcome outcome{{}, {}, log.Messages()};
    for (const auto& path : paths) {
        outcome.list.push_back(Describe(path.get()));
    }
    // An Add entry moved into the list leaves a null pointer behind, described as "-"; a path
    // still spelled out here was found in the list and not added.
    for (const auto& path : diff.Add) {
        outcome.add.push_back(Describe(path.get()));
    }
    return outcome;
}

Outcome ApplyMonitored(const Specs& list, const Specs& add, const Specs& remove)
{
    std::vector<Cfg::MonitoredExtendedPath> paths;
    for (const auto& spec : list) {
        paths.push_back(Make(spec));
    }
    Cfg::MonitoredExtendedPathDiff diff;
    for (const auto& spec : add) {
        diff.Add.push_back(Make(spec));
    }
    for (const auto& spec : remove) {
        // Remove holds plain paths even for a monitored list, so a range written in such a spec
        // would be lost.
        diff.Remove.push_back(std::move(Make(spec).Path));
    }
    ScopedLogCapture log;
    Protection::ApplyMonitoredExtendedPathDiff(paths, diff);
    Outcome outcome{{}, {}, log.Messages()};
    for (const auto& path : paths) {
        outcome.list.push_back(Describe(path));
    }
    for (const auto& path : diff.Add) {
        outcome.add.push_back(Describe(path));
    }
    return outcome;
}

}  // namespace

TEST(ExtendedPathDiff, AddsAndRemovesByTheEqualityRulesOfEachKind)
{
    struct Case {
        const char* what;
        bool monitored;
        Specs list, add, remove;
        Outcome expected;
    };
    // Kind, text and the order of sub-paths decide equality; letter case and separators count,
    // access masks and byte ranges don't. Adding comes first, then removing: "L C:\\B" in both Add
    // and Remove is moved into the list, leaving "-" in Add, and is then taken out again. With "L
    // C:\\Data /a,b" in the list, "/b,a" differs and is moved in, while another "/a,b" is found
    // and stays in Add. An unknown kind equals nothing, not even another unknown one, so "?" in
    // Add becomes a second entry and "?" in Remove takes nothing out.
    const Case cases[] = {
        {"letter case makes a second entry", false, {"L C:\\Data"}, {"L c:\\data"}, {},
         {{"L C:\\Data", "L c:\\data"}, {"-"}, {}}},
        {"a trailing separator makes a second entry", false, {"L C:\\Data"}, {"L C:\\Data\\"}, {},
         {{"L C:\\Data", "L C:\\Data\\"}, {"-"}, {}}},
        {"\"/\" against \"\\\" makes a second entry", true, {"L C:\\Data @0+0"}, {"L C:/Data @0+0"}, {},
         {{"L C:\\Data @0+0", "L C:/Data @0+0"}, {"-"}, {}}},
        {"an access-mask-only change adds nothing", false, {"L C:\\Data w"}, {"L C:\\Data rw"}, {},
         {{"L C:\\Data w"}, {"L C:\\Data rw"}, {}}},
        {"another value name of the same key removes nothing", false, {"R SOFTWARE\\X|Path"}, {},
         {"R SOFTWARE\\X|Folder"}, {{"R SOFTWARE\\X|Path"}, {}, {}}},
        {"the same key and value name is removed", false, {"R SOFTWARE\\X|Path", "P 1"}, {}, {"R SOFTWARE\\X|Path"},
         {{"P 1"}, {}, {}}},
        {"reordered sub-paths differ", false, {"L C:\\Data /a,b"}, {"L C:\\Data /b,a", "L C:\\Data /a,b"}, {},
         {{"L C:\\Data /a,b", "L C:\\Data /b,a"}, {"-", "L C:\\Data /a,b"}, {}}},
        {"kinds never match each other", false, {"E TEMP", "P 3"}, {"L TEMP", "P 3 /x", "P 2"}, {"R TEMP|TEMP"},
         {{"E TEMP", "P 3", "L TEMP", "P 3 /x", "P 2"}, {"-", "-", "-"}, {}}},
        {"a path twice in Add is added once, the second stays in the difference", false, {},
         {"E APPDATA /x", "E APPDATA /x", "-"}, {}, {{"E APPDATA /x"}, {"-", "E APPDATA /x", "-"}, {}}},
        {"a path in both Add and Remove ends absent", false, {"L C:\\A"}, {"L C:\\B"}, {"L C:\\B", "L C:\\Z", "-"},
         {{"L C:\\A"}, {"-"}, {}}},
        {"an empty difference changes nothing", false, {"L C:\\A", "-", "P 0"}, {}, {}, {{"L C:\\A", "-", "P 0"}, {}, {}}},
        {"a monitored path added again with other byte ranges is not added", true, {"L C:\\Data @0+16"},
         {"L C:\\Data @4+32", "L C:\\Other @8+8", "-"}, {},
         {{"L C:\\Data @0+16", "L C:\\Other @8+8"}, {"L C:\\Data @4+32", "-", "-"}, {}}},
        {"a monitored path's plain path removes it whatever its ranges", true, {"L C:\\Data @0+16", "-", "E X @1+1"},
         {}, {"L C:\\Data"}, {{"-", "E X @1+1"}, {}, {}}},
        {"an unknown kind is never found and its lines stay", false, {"L C:\\A", "?"}, {"?", "L C:\\B"}, {"?"},
         {{"L C:\\A", "?", "?", "L C:\\B"},
          {"-", "-"},
          // Adding "?"; comparing "L C:\\B" with both unknown entries; removing: "L C:\\A" compared
          // with "?", both unknown entries searched for, "L C:\\B" compared with "?".
          {"can't compare unknown extended path", "can't find an unknown extended path type",
           "can't find an unknown extended path type", "can't find an unknown extended path type",
           "can't compare unknown extended path", "can't compare unknown extended path",
           "can't find an unknown extended path type"}}},
    };
    for (const auto& item : cases) {
        // Every row builds its own list and difference, because the operation moves entries out of
        // Add.
        const Outcome outcome = item.monitored ? ApplyMonitored(item.list, item.add, item.remove)
                                               : ApplyPlain(item.list, item.add, item.remove);
        EXPECT_EQ(outcome, item.expected) << item.what;
    }
}
