#include "platform/process/ProcessFreezer.h"

#include "platform/MachineRoot.h"
#include "platform/process/ProcFiles.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Platform::Freezer {

namespace {

namespace fs = std::filesystem;

// A mounted hierarchy with a freezer: cgroup v2, or v1's freezer controller.
struct Hierarchy {
    fs::path mount;
    bool v2 = false;
    std::string Controller() const { return v2 ? "" : "freezer"; }
    const char* StateFile() const { return v2 ? "cgroup.freeze" : "freezer.state"; }
    const char* FrozenText() const { return v2 ? "1" : "FROZEN"; }
};

std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// The mounts of both kinds, from /proc/self/mountinfo: v2 first. A mount of a part of a hierarchy
// (its root other than "/", as in some containers) is left out: /proc/<pid>/cgroup paths would not
// name folders under it.
std::vector<Hierarchy> FindHierarchies()
{
    std::vector<Hierarchy> found;
    const auto text = ProcFiles::Read("/proc/self/mountinfo");
    if (!text) {
        return found;
    }
    std::optional<Hierarchy> v2;
    std::optional<Hierarchy> v1;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const auto fields = Split(std::string_view(line).substr(0, dash), ' ');
        const auto tail = Split(std::string_view(line).substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3 || fields[3] != "/") {
            continue;
        }
        const fs::path mount{std::string(fields[4])};
        if (tail[0] == "cgroup2" && !v2) {
            v2 = Hierarchy{mount, true};
        } else if (tail[0] == "cgroup" && !v1) {
            for (std::string_view option : Split(tail[2], ',')) {
                if (option == "freezer") {
                    v1 = Hierarchy{mount, false};
                }
            }
        }
    }
    if (v2) found.push_back(*v2);
    if (v1) found.push_back(*v1);
    return found;
}

// Mounts do not change under a running service: looked up once.
const std::vector<Hierarchy>& Hierarchies()
{
    static const std::vector<Hierarchy> hierarchies = FindHierarchies();
    return hierarchies;
}

constexpr std::string_view GroupPrefix = "morvane-hold-";

// "morvane-hold-" and the FNV-1a hash of the machine root's path, in hex.
std::string GroupName()
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : MachineRoot().lexically_normal().string()) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(GroupPrefix) + text;
}

fs::path NoteOf(std::uint32_t pid)
{
    return MachineRoot() / "run" / "held" / std::to_string(pid);
}

// Writes the text to a cgroup file; 0 or the errno.
int WriteFile(const fs::path& file, std::string_view text)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : 0;
    ::close(fd);
    return error;
}

std::optional<std::string> ReadFile(const fs::path& file)
{
    return ProcFiles::Read(file.c_str());
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::uint64_t> StartTicksOf(std::uint32_t pid)
{
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const auto stat = text ? ProcFiles::ParseStat(*text) : std::nullopt;
    return stat ? std::optional<std::uint64_t>(stat->startTicks) : std::nullopt;
}

bool GroupFrozen(const Hierarchy& hierarchy, const fs::path& group)
{
    if (hierarchy.v2) {
        const auto events = ReadFile(group / "cgroup.events");
        return events && events->find("frozen 1") != std::string::npos;
    }
    const auto state = ReadFile(group / "freezer.state");
    return state && (Trimmed(*state) == "FROZEN" || Trimmed(*state) == "FREEZING");
}

std::vector<std::uint32_t> ProcessesIn(const fs::path& group)
{
    std::vector<std::uint32_t> pids;
    const auto text = ReadFile(group / "cgroup.procs");
    if (!text) {
        return pids;
    }
    std::istringstream lines(*text);
    for (std::uint32_t pid = 0; lines >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// The group of the process in the hierarchy, relative to its mount ("/morvane-hold-...").
std::optional<std::string> GroupIn(std::uint32_t pid, const Hierarchy& hierarchy)
{
    return GroupOf(pid, hierarchy.Controller());
}

fs::path GroupPath(const Hierarchy& hierarchy)
{
    return hierarchy.mount / GroupName();
}

// Whether the process is in a hold group: this machine root's or another's.
bool InGroup(std::uint32_t pid, const Hierarchy& hierarchy)
{
    const auto group = GroupIn(pid, hierarchy);
    return group && group->starts_with("/" + std::string(GroupPrefix)) &&
           group->find('/', 1) == std::string::npos;
}

fs::path HoldGroupOf(std::uint32_t pid, const Hierarchy& hierarchy)
{
    return hierarchy.mount / fs::path(GroupIn(pid, hierarchy).value_or("/")).relative_path();
}

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

// Removes the group once it holds nothing (it cannot be removed while it holds a process). A
// process just moved out, or one that ended, may count for a moment longer (EBUSY).
void RemoveIfEmpty(const fs::path& group)
{
    for (int attempt = 0; attempt < 200 && ProcessesIn(group).empty(); ++attempt) {
        if (::rmdir(group.c_str()) == 0 || errno != EBUSY) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Mutex held. The group made (or found) and frozen; 0 or the errno.
int PrepareGroup(const Hierarchy& hierarchy, const fs::path& group)
{
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    if (const int error = WriteFile(group / hierarchy.StateFile(), hierarchy.FrozenText()); error != 0) {
        RemoveIfEmpty(group);
        return error;
    }
    return 0;
}

// Mutex held. The cgroups the processes held by this program came from, by pid: the notes on
// disk serve a later run, and these a run whose machine root cannot be written.
std::map<std::uint32_t, std::pair<std::uint64_t, std::string>>& Origins()
{
    static std::map<std::uint32_t, std::pair<std::uint64_t, std::string>> origins;
    return origins;
}

// Mutex held. True when this machine root has no group left.
bool RemoveEmptyGroupsLocked()
{
    bool none = true;
    for (const Hierarchy& hierarchy : Hierarchies()) {
        const fs::path group = GroupPath(hierarchy);
        if (fs::exists(group)) {
            RemoveIfEmpty(group);
            none = none && !fs::exists(group);
        }
    }
    return none;
}

void WriteNote(std::uint32_t pid, std::uint64_t startTicks, const std::string& original)
{
    Origins()[pid] = {startTicks, original};
    const fs::path note = NoteOf(pid);
    std::error_code ignored;
    fs::create_directories(note.parent_path(), ignored);
    std::ofstream(note, std::ios::trunc) << startTicks << '\n' << original << '\n';
}

void ForgetNote(std::uint32_t pid)
{
    Origins().erase(pid);
    std::error_code ignored;
    fs::remove(NoteOf(pid), ignored);
}

// The cgroup noted for the process when it was held, while the process is the one noted.
std::optional<std::string> NotedOrigin(std::uint32_t pid)
{
    const auto known = Origins().find(pid);
    if (known != Origins().end() && StartTicksOf(pid) == known->second.first) {
        return known->second.second;
    }
    std::ifstream note(NoteOf(pid));
    std::uint64_t ticks = 0;
    std::string original;
    if (!(note >> ticks) || !std::getline(note >> std::ws, original) || StartTicksOf(pid) != ticks) {
        return std::nullopt;
    }
    return original;
}

}  // namespace

std::optional<std::string> GroupOf(std::uint32_t pid, const std::string& controller)
{
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(pid) + "/cgroup").c_str());
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        bool matches = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty() : false;
        for (std::string_view name : Split(controllers, ',')) {
            matches = matches || (!controller.empty() && name == controller);
        }
        if (matches) {
            std::string path = line.substr(second + 1);
            constexpr std::string_view deleted = " (deleted)";
            if (path.size() > deleted.size() && path.ends_with(deleted)) {
                path.resize(path.size() - deleted.size());
            }
            return path;
        }
    }
    return std::nullopt;
}

bool Usable()
{
    for (const Hierarchy& hierarchy : Hierarchies()) {
        if (::access(hierarchy.mount.c_str(), W_OK) == 0 &&
            (!hierarchy.v2 || fs::exists(hierarchy.mount / "cgroup.subtree_control"))) {
            return true;
        }
    }
    return false;
}

bool Hold(std::uint32_t pid)
{
    const std::lock_guard lock(Lock());
    int error = ENOENT;
    for (const Hierarchy& hierarchy : Hierarchies()) {
        const fs::path group = GroupPath(hierarchy);
        const auto original = GroupIn(pid, hierarchy);
        const auto startTicks = StartTicksOf(pid);
        if (!original || !startTicks) {
            error = ESRCH;
            continue;
        }
        if (error = PrepareGroup(hierarchy, group); error != 0) {
            continue;
        }
        if (*original != "/" + GroupName()) {
            WriteNote(pid, *startTicks, *original);
            error = WriteFile(group / "cgroup.procs", std::to_string(pid));
            if (error == ENOENT && PrepareGroup(hierarchy, group) == 0) {
                // Removed by another program of this machine root as it let go of its last process.
                error = WriteFile(group / "cgroup.procs", std::to_string(pid));
            }
            if (error != 0) {
                ForgetNote(pid);
                RemoveIfEmpty(group);
                continue;
            }
        }
        // The move asks; the kernel freezes each thread as it next leaves the kernel.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!GroupFrozen(hierarchy, group) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    errno = error;
    return false;
}

bool Release(std::uint32_t pid)
{
    const std::lock_guard lock(Lock());
    for (const Hierarchy& hierarchy : Hierarchies()) {
        if (!InGroup(pid, hierarchy)) {
            continue;
        }
        const fs::path holdGroup = HoldGroupOf(pid, hierarchy);
        // Back to the group it came from, else the nearest parent of it that exists and takes it
        // (a v2 group whose controllers are handed to its children takes no process): at the
        // latest the hierarchy's root.
        fs::path target = hierarchy.mount / fs::path(NotedOrigin(pid).value_or("/")).relative_path();
        bool moved = false;
        while (!moved) {
            if (fs::exists(target / "cgroup.procs") && target != holdGroup) {
                moved = WriteFile(target / "cgroup.procs", std::to_string(pid)) == 0;
            }
            if (!moved) {
                if (target == hierarchy.mount || !target.has_parent_path()) {
                    break;
                }
                target = target.parent_path();
            }
        }
        if (!moved) {
            return false;
        }
        ForgetNote(pid);
        RemoveIfEmpty(holdGroup);
        return true;
    }
    // Not held (any more): a held process that ended left the group, which goes once empty.
    ForgetNote(pid);
    RemoveEmptyGroupsLocked();
    return false;
}

bool RemoveEmptyGroups()
{
    const std::lock_guard lock(Lock());
    return RemoveEmptyGroupsLocked();
}

bool IsHeld(std::uint32_t pid)
{
    for (const Hierarchy& hierarchy : Hierarchies()) {
        if (InGroup(pid, hierarchy)) {
            return true;
        }
    }
    return false;
}

bool IsFrozen(std::uint32_t pid)
{
    for (const Hierarchy& hierarchy : Hierarchies()) {
        const auto group = GroupIn(pid, hierarchy);
        if (group && *group != "/" && GroupFrozen(hierarchy, hierarchy.mount / fs::path(*group).relative_path())) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint32_t> HeldProcesses()
{
    std::vector<std::uint32_t> held;
    for (const Hierarchy& hierarchy : Hierarchies()) {
        for (const std::uint32_t pid : ProcessesIn(GroupPath(hierarchy))) {
            held.push_back(pid);
        }
    }
    return held;
}

}  // namespace Morvane::Platform::Freezer
