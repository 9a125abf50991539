// Fuzz entry point of the next run's reading of the record of suspended processes: any bytes as
// the file an earlier run left, read as a start reads it (the record built on it, what is left
// taken with the run's session, each left process asked whether an earlier run decided on it).
//
// Checked besides the sanitizers' findings:
//   - a process the record gives as still stopped or running, and a host it gives as running,
//     is named by the input exactly (its internal id and pid as whole numbers, this boot, the
//     start ticks the pid runs with now), or, in a record of version 1 that names it by its pid,
//     by the driver's id for it (those start ticks above that pid): the caller signals such a
//     process;
//   - a well-formed input (a whole record of version 1 or 2, every field of its type and form) is
//     read, not set aside, and every process it names once that must be decided again is given:
//     one of this boot still stopped with its recorded start, or one whose decision is owed (a
//     suspicious process, a restore owed, a threat the user ended, injected code held), but for a
//     process of version 1 named by a pid that another process holds now, which is never given;
//     one of version 1 named by the pid it still holds is given by the driver's id for it, never
//     by its pid;
//   - what the reading wrote back reads again as a whole record with the same processes left
//     (but for an ended process of a driver session that has ended: with its snapshots gone
//     nothing is owed of it any more, and it may be forgotten), and still does after the next
//     run has taken what it decided off it.
//
// So that inputs reach past the boot and start-time checks, these words of the input are
// replaced before it is written: "@boot" by this boot's id, "@selfticks" and "@self" by the start
// ticks and pid of this program, "@heldticks" and "@held" by those of a child it keeps stopped
// (ended with the program). Seeds in fuzz/seeds/suspension_record_fuzzer/.
//
// With -DMORVANE_FUZZ=ON and clang this is the libFuzzer program suspension_record_fuzzer; the
// protection tests run it over the seeds and their mutations.

#include "protection/suspension/SuspensionRecordFile.h"

#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcFiles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct RunningProcess {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
};

std::optional<Platform::ProcFiles::Stat> StatOf(std::uint64_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto text = Platform::ProcFiles::Read(path.c_str());
    return text ? Platform::ProcFiles::ParseStat(*text) : std::nullopt;
}

std::uint64_t StartTicksOf(pid_t pid)
{
    const auto stat = StatOf(static_cast<std::uint64_t>(pid));
    return stat ? stat->startTicks : 0;
}

// What stays the same over the program's life: its scratch folder, this boot, itself and a
// child it keeps stopped.
class Scene {
public:
    Scene()
    {
        const fs::path pattern = fs::temp_directory_path() / "morvane-suspension-record-fuzz-XXXXXX";
        std::string name = pattern.string();
        if (::mkdtemp(name.data()) == nullptr) {
            std::abort();
        }
        folder_ = name;
        boot_ = Platform::ProcFiles::Read("/proc/sys/kernel/random/boot_id").value_or("");
        while (!boot_.empty() && (boot_.back() == '\n' || boot_.back() == ' ')) {
            boot_.pop_back();
        }
        self_ = {::getpid(), StartTicksOf(::getpid())};
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Killed when the program ends, however it ends: asked for before the child stops
            // itself, so that no stopped child outlives it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(0);
            }
            ::raise(SIGSTOP);
            for (;;) {
                ::pause();
            }
        }
        if (child < 0) {
            std::abort();
        }
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
            std::abort();
        }
        held_ = {child, StartTicksOf(child)};
    }
    ~Scene()
    {
        ::kill(held_.pid, SIGKILL);
        ::waitpid(held_.pid, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const fs::path& Folder() const { return folder_; }
    const std::string& Boot() const { return boot_; }

    std::string WithWordsReplaced(std::string text) const
    {
        const std::pair<std::string_view, std::string> words[] = {
            {"@boot", boot_},
            {"@selfticks", std::to_string(self_.startTicks)},
            {"@self", std::to_string(self_.pid)},
            {"@heldticks", std::to_string(held_.startTicks)},
            {"@held", std::to_string(held_.pid)},
        };
        for (const auto& [word, value] : words) {
            for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
                text.replace(at, word.size(), value);
            }
        }
        return text;
    }

private:
    fs::path folder_;
    std::string boot_;
    RunningProcess self_;
    RunningProcess held_;
};

const Scene& TheScene()
{
    static const Scene scene;
    return scene;
}

bool Is(const Json& object, const char* name, std::uint64_t expected)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == expected;
}

// The entry, or the host of an entry, of this boot that names the process as it runs now: by its
// internal id, or, in a record of version 1, by the pid whose driver's id the process is given by.
bool NamedExactly(const Json& document, const ProcessInfo& process, bool asHost, const std::string& boot)
{
    const std::uint32_t pid = process.systemWideId.Value();
    const std::uint64_t ticksNow = StartTicksOf(static_cast<pid_t>(pid));
    const bool pidNamed = document.is_object() && document.contains("version") && document.at("version") == 1;
    const auto names = [&](const Json& item) {
        const bool byId = Is(item, "internalId", process.internalId.Value()) ||
                          (pidNamed && Is(item, "internalId", pid) &&
                           process.internalId.Value() == Platform::ComposeProcessId(ticksNow, pid));
        return item.is_object() && byId && Is(item, "pid", pid) && ticksNow != 0 && Is(item, "startTicks", ticksNow);
    };
    const auto processes = document.find("processes");
    if (!document.is_object() || processes == document.end() || !processes->is_array()) {
        return false;
    }
    for (const Json& item : *processes) {
        const auto itsBoot = item.is_object() ? item.find("bootId") : item.end();
        if (itsBoot == item.end() || *itsBoot != boot) {
            continue;
        }
        if (!asHost && names(item)) {
            return true;
        }
        const auto hosts = item.find("hosts");
        if (asHost && hosts != item.end() && hosts->is_array()) {
            for (const Json& host : *hosts) {
                if (names(host)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether the member is an unsigned whole number of at most `most`.
bool WholeUpTo(const Json& object, const char* name, std::uint64_t most)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() <= most;
}

bool Text(const Json& object, const char* name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string();
}

// Absent, or of the type the test gives.
bool MayBe(const Json& object, const char* name, bool (Json::*is)() const noexcept)
{
    const auto found = object.find(name);
    return found == object.end() || ((*found).*is)();
}

bool HashText(const Json& object)
{
    if (!Text(object, "imageHash")) {
        return false;
    }
    const std::string hash = object.at("imageHash").get<std::string>();
    return hash.empty() || (hash.size() == 40 && std::all_of(hash.begin(), hash.end(), [](char c) {
                                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                            }));
}

constexpr std::uint64_t Most32 = 0xFFFFFFFFu;
constexpr std::uint64_t Most63 = 0x7FFFFFFFFFFFFFFFu;
constexpr std::uint64_t Most64 = ~std::uint64_t{0};

bool ProcessFields(const Json& item)
{
    return item.is_object() && WholeUpTo(item, "internalId", Most64) && WholeUpTo(item, "pid", Most32) &&
           WholeUpTo(item, "startTicks", Most64) && WholeUpTo(item, "parentInternalId", Most64) &&
           WholeUpTo(item, "parentPid", Most32) && Text(item, "imagePath") && HashText(item) &&
           Text(item, "commandLine");
}

// Whether the input is a whole record of version 1 or 2 whose every field has its type and form:
// what a reader must accept (said apart from the reader, from the format's description).
bool WellFormed(const Json& document)
{
    if (!document.is_object() || !Text(document, "format") ||
        document.at("format") != "Morvane suspended processes" || !WholeUpTo(document, "version", Most32) ||
        (document.at("version") != 1 && document.at("version") != 2) || !MayBe(document, "session", &Json::is_string)) {
        return false;
    }
    const auto processes = document.find("processes");
    if (processes == document.end() || !processes->is_array() || !MayBe(document, "decided", &Json::is_array)) {
        return false;
    }
    for (const Json& item : *processes) {
        if (!ProcessFields(item) || !Text(item, "bootId") || !Text(item, "cause") || !Text(item, "detail") ||
            !MayBe(item, "session", &Json::is_string) || !MayBe(item, "hosts", &Json::is_array)) {
            return false;
        }
        for (const char* flag : {"restoreOwed", "stopped", "userEnded", "awaitsUser", "stopFailed",
                                 "injectedCodeHeld", "endedHeld", "injectedCode"}) {
            if (!MayBe(item, flag, &Json::is_boolean)) {
                return false;
            }
        }
        if (item.contains("hosts") && !std::all_of(item["hosts"].begin(), item["hosts"].end(), ProcessFields)) {
            return false;
        }
    }
    const auto decided = document.find("decided");
    return decided == document.end() ||
           std::all_of(decided->begin(), decided->end(), [](const Json& item) {
               return item.is_object() && WholeUpTo(item, "internalId", Most64) && WholeUpTo(item, "pid", Most32) &&
                      WholeUpTo(item, "startTicks", Most64) && Text(item, "bootId") && WholeUpTo(item, "at", Most63) &&
                      MayBe(item, "session", &Json::is_string);
           });
}

bool Flag(const Json& item, const char* name)
{
    const auto found = item.find(name);
    return found != item.end() && found->get<bool>();
}

// Whether a process of version 1, named by its pid, has that pid held by another process now.
bool PidNamedAndTaken(const Json& item)
{
    const auto stat = StatOf(item.at("pid").get<std::uint64_t>());
    return item.at("internalId") == item.at("pid") && stat && stat->startTicks != item.at("startTicks");
}

// The internal ids a well-formed input names once, of this boot, whose process a reader must give
// (MustBeGiven), and those it must not (a process of version 1 on a pid another holds now).
void ExpectedOf(const Json& document, const std::string& boot, std::set<std::uint64_t>& given,
                std::set<std::uint64_t>& notGiven)
{
    std::map<std::uint64_t, int> count;
    for (const Json& item : document.at("processes")) {
        ++count[item.at("internalId").get<std::uint64_t>()];
    }
    const bool pidNamed = document.at("version") == 1;
    for (const Json& item : document.at("processes")) {
        const std::uint64_t id = item.at("internalId").get<std::uint64_t>();
        if (count[id] != 1 || item.at("bootId") != boot) {
            continue;
        }
        if (pidNamed && PidNamedAndTaken(item)) {
            notGiven.insert(id);
            continue;
        }
        const auto stat = StatOf(item.at("pid").get<std::uint64_t>());
        std::uint64_t givenAs = id;
        if (pidNamed && id == item.at("pid") && stat && stat->startTicks != 0 &&
            stat->startTicks == item.at("startTicks")) {
            // It still holds its pid: given by the driver's id for it, never by the pid.
            notGiven.insert(id);
            givenAs = Platform::ComposeProcessId(stat->startTicks, static_cast<std::uint32_t>(id));
            if (count.contains(givenAs)) {
                continue;  // another entry names that id: which one is kept is the reader's
            }
        }
        const bool stopped = stat && stat->startTicks == item.at("startTicks") && stat->state == 'T';
        const bool userEnded = item.contains("userEnded") ? Flag(item, "userEnded") : Flag(item, "awaitsUser");
        const bool judged = Flag(item, "restoreOwed") || userEnded || Flag(item, "injectedCodeHeld") ||
                            item.at("cause") == "suspicious process";
        if (stopped || judged) {
            given.insert(givenAs);
        }
    }
}

std::size_t SetAsideCount(const fs::path& folder)
{
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().filename().string().find(".unreadable-") != std::string::npos ? 1 : 0;
    }
    return count;
}

std::set<std::uint64_t> InternalIds(const std::vector<LeftSuspension>& left)
{
    std::set<std::uint64_t> ids;
    for (const LeftSuspension& item : left) {
        ids.insert(item.process.internalId.Value());
    }
    return ids;
}

void Check(bool holds, int line)
{
    if (!holds) {
        std::fprintf(stderr, "suspension_record_fuzzer: the check at line %d does not hold\n",
                     line);
        std::abort();
    }
}

}  // namespace

#define CHECK(holds) Check((holds), __LINE__)

int FuzzSuspensionRecord(const std::uint8_t* data, std::size_t size)
{
    const Scene& scene = TheScene();
    for (const auto& entry : fs::directory_iterator(scene.Folder())) {
        fs::remove(entry.path());
    }
    const std::string text = scene.WithWordsReplaced(std::string(reinterpret_cast<const char*>(data), size));
    const fs::path file = scene.Folder() / SuspensionRecordFile::FileName;
    std::ofstream(file, std::ios::binary) << text;
    const Json document = Json::parse(text, nullptr, false);
    const RunSession session{"0000001A-0002-0000-0000-00000000000F", size % 2 == 0};

    const bool wellFormed = WellFormed(document);
    std::set<std::uint64_t> mustBeGiven;
    std::set<std::uint64_t> mustNotBeGiven;
    if (wellFormed) {
        ExpectedOf(document, scene.Boot(), mustBeGiven, mustNotBeGiven);
    }
    std::set<std::uint64_t> leftIds;
    std::set<std::uint64_t> lostIds;  // ended processes of an ended session
    {
        SuspensionRecordFile record(file);
        const std::vector<LeftSuspension> left = record.TakeLeftSuspensions(session);
        for (const LeftSuspension& item : left) {
            CHECK(item.state == LeftState::Ended || NamedExactly(document, item.process, false, scene.Boot()));
            for (const ProcessInfo& host : item.hosts) {
                CHECK(!host.running || NamedExactly(document, host, true, scene.Boot()));
            }
            record.DecidedEarlier(item.process);
            if (item.state == LeftState::Ended && item.session == LeftSession::Ended) {
                lostIds.insert(item.process.internalId.Value());
            }
        }
        leftIds = InternalIds(left);
    }
    const std::size_t setAside = SetAsideCount(scene.Folder());
    CHECK(!wellFormed || setAside == 0);
    CHECK(std::includes(leftIds.begin(), leftIds.end(), mustBeGiven.begin(), mustBeGiven.end()));
    CHECK(std::none_of(mustNotBeGiven.begin(), mustNotBeGiven.end(),
                       [&leftIds](std::uint64_t id) { return leftIds.contains(id); }));
    {
        // The run after: what the first wrote reads whole, with the same processes left.
        SuspensionRecordFile record(file);
        const std::vector<LeftSuspension> left = record.TakeLeftSuspensions(session);
        CHECK(SetAsideCount(scene.Folder()) == setAside);
        const std::set<std::uint64_t> again = InternalIds(left);
        CHECK(std::includes(leftIds.begin(), leftIds.end(), again.begin(), again.end()));
        for (const std::uint64_t id : leftIds) {
            CHECK(again.contains(id) || lostIds.contains(id));
        }
        for (const LeftSuspension& item : left) {
            record.StopOutcome(item.process, true);
            record.RestoreDone(item.process.internalId);
            record.UserDone(item.process.internalId);
        }
    }
    SuspensionRecordFile last(file);
    CHECK(SetAsideCount(scene.Folder()) == setAside);
    return 0;
}

}  // namespace Morvane::Dravik::Tervalis::Protection

#ifdef MORVANE_LIBFUZZER_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Morvane::Dravik::Tervalis::Protection::FuzzSuspensionRecord(data, size);
}
#endif
