#pragma once

// A scenario: the steps the driver stand-in plays, one per line of a JSON Lines file. Each step
// is what a driver would see happen on the machine (a process starts, writes a file, asks to
// open another process, ...); playing it acts on real processes and files and sends the
// notification a driver sends for it. ScenarioParser.h describes the file format.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

// Who performs a step: a process the scenario started (by its name), a real process by its pid,
// or a remote client through a network connection the scenario declared (by its name).
struct Actor {
    enum class Kind { Process, Pid, Connection };
    Kind kind = Kind::Process;
    std::string name;       // Process and Connection
    std::uint32_t pid = 0;  // Pid

    bool operator==(const Actor&) const = default;
};

// What a write puts into a file.
struct DataSource {
    enum class Kind {
        Text,      // the UTF-8 bytes of `text`
        Random,    // `length` random bytes
        Encipher,  // the file's own bytes at the place written, enciphered with `key`
        Bytes,     // `bytes`, as given in base64
        CopyFrom,  // the bytes of another file: `copyPath` from `copyOffset`
    };
    Kind kind = Kind::Text;
    std::string text;
    std::vector<std::uint8_t> bytes;  // Bytes
    // Random: the count; Encipher and CopyFrom: how many bytes, nothing meaning up to the end
    // of the file.
    std::optional<std::uint64_t> length;
    // Encipher: the 32 bytes a step named; empty: the default key with a nonce of the file's own
    // in this replay (ContentCipher.h).
    std::vector<std::uint8_t> key;
    // Encipher: only `span` bytes out of every `stride` of the range, the first of each; 0: all.
    std::uint64_t stride = 0;
    std::uint64_t span = 0;
    std::string copyPath;           // CopyFrom
    std::uint64_t copyOffset = 0;   // CopyFrom

    bool operator==(const DataSource&) const = default;
};

struct StartStep {
    std::string process;            // the name it gets in the scenario
    std::string program;            // as written: a native absolute path or a Windows-form path
    std::vector<std::string> arguments;
    std::string parent{};           // the scenario process that starts it; empty: the stand-in
    std::uint32_t threads = 0;      // real threads it gets, named "<process>#1" and on
    bool busy = false;              // its threads spin rather than wait, keeping processors busy
    // The stand-in's own program in place of `program`: given threads, or named as the parent
    // of a later start.
    bool helper = false;
    bool programGiven = false;  // "program" was written

    bool operator==(const StartStep&) const = default;
};

struct StopStep {
    std::string process;

    bool operator==(const StopStep&) const = default;
};

struct ConnectStep {
    std::string connection;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t addressFamily = 2;  // 2 IPv4, 23 IPv6 (the Windows family numbers)
    std::string userSid;

    bool operator==(const ConnectStep&) const = default;
};

struct CreateStep {
    std::string path;
    std::optional<DataSource> data;

    bool operator==(const CreateStep&) const = default;
};

struct ReadStep {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;  // nothing: up to the end of the file

    bool operator==(const ReadStep&) const = default;
};

struct WriteStep {
    std::string path;
    std::uint64_t offset = 0;
    DataSource data;
    bool paging = false;
    bool mapped = false;  // a change through a mapped view rather than a write call

    bool operator==(const WriteStep&) const = default;
};

struct OverwriteStep {
    std::string path;
    std::optional<DataSource> data;  // the new content; nothing leaves the file empty

    bool operator==(const OverwriteStep&) const = default;
};

struct TruncateStep {
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t truncateType = 1;  // 1 end of file, 2 allocation size

    bool operator==(const TruncateStep&) const = default;
};

struct RenameStep {
    std::string path;
    std::string newPath;

    bool operator==(const RenameStep&) const = default;
};

struct ReplaceStep {
    std::string path;        // the destination: the existing file that is replaced
    std::string sourcePath;  // the file that takes its place
    std::optional<bool> fullRead;

    bool operator==(const ReplaceStep&) const = default;
};

struct DeleteStep {
    std::string path;
    std::uint32_t deleteType = 1;
    std::optional<bool> fullRead;  // nothing: whether the actor read the whole file before

    bool operator==(const DeleteStep&) const = default;
};

// A folder made or removed ("mkdir", "rmdir"); a folder is renamed by a "rename" step.
struct FolderStep {
    enum class Kind { Create, Remove };
    Kind kind = Kind::Create;
    std::string path;

    bool operator==(const FolderStep&) const = default;
};

struct AskFileStep {
    std::string path;
    std::uint32_t desiredAccess = 0;
    std::uint32_t disposition = 1;

    bool operator==(const AskFileStep&) const = default;
};

// A thread given to a scenario process by its start step: "<process>#k", k from 1.
struct NamedThread {
    std::string process;
    std::uint32_t index = 0;

    bool operator==(const NamedThread&) const = default;
};

// A target process, by scenario name or by pid.
struct ProcessRef {
    std::string name;
    std::uint32_t pid = 0;

    bool operator==(const ProcessRef&) const = default;
};

struct AskProcessStep {
    ProcessRef target;
    std::uint32_t desiredAccess = 0;

    bool operator==(const AskProcessStep&) const = default;
};

struct AskThreadStep {
    ProcessRef target;                 // the thread's process
    std::optional<std::uint32_t> thread;  // nothing: the process's main thread
    std::uint32_t desiredAccess = 0;
    std::optional<NamedThread> namedThread{};  // in place of thread

    bool operator==(const AskThreadStep&) const = default;
};

struct AskRegistryStep {
    enum class Operation { CreateKey, OpenKey, DeleteKey, RenameKey, SetValue, DeleteValue };
    Operation operation = Operation::OpenKey;
    std::string key;
    std::string valueName;  // SetValue, DeleteValue
    std::string newName;    // RenameKey
    std::uint32_t desiredAccess = 0;
    std::uint32_t valueType = 0;
    std::uint32_t dataSize = 0;

    bool operator==(const AskRegistryStep&) const = default;
};

struct DiskWriteStep {
    enum class Kind { PhysicalDisk, PhysicalDiskScsi, Volume };
    Kind kind = Kind::PhysicalDisk;
    std::string device;  // the disk device or volume name as the driver reports it
    std::uint64_t offset = 0;
    std::uint32_t size = 0;

    bool operator==(const DiskWriteStep&) const = default;
};

struct RemoteThreadStep {
    ProcessRef target;
    std::optional<std::uint32_t> thread;
    std::uint32_t threadFlags = 0;
    std::optional<NamedThread> namedThread{};  // in place of thread

    bool operator==(const RemoteThreadStep&) const = default;
};

struct StackTraceStep {
    std::optional<std::uint32_t> thread;  // nothing: the process's main thread
    std::uint16_t version = 1;
    std::uint16_t architecture = 1;
    std::uint16_t operation = 0;
    std::uint16_t anomaly = 0;
    std::vector<std::string> frames;  // module image paths

    bool operator==(const StackTraceStep&) const = default;
};

struct RestoreStep {
    bool operator==(const RestoreStep&) const = default;
};

struct CleanupStep {
    bool operator==(const CleanupStep&) const = default;
};

struct WaitStep {
    std::uint64_t milliseconds = 0;

    bool operator==(const WaitStep&) const = default;
};

using StepAction =
    std::variant<StartStep, StopStep, ConnectStep, CreateStep, ReadStep, WriteStep, OverwriteStep, TruncateStep,
                 RenameStep, ReplaceStep, DeleteStep, FolderStep, AskFileStep, AskProcessStep, AskThreadStep, AskRegistryStep,
                 DiskWriteStep, RemoteThreadStep, StackTraceStep, RestoreStep, CleanupStep, WaitStep>;

struct Step {
    std::size_t line = 0;         // 1-based line of the scenario file
    std::string verb;             // the step's "do" as written
    std::optional<Actor> actor;   // steps that need none (start, stop, connect, wait) have none
    std::uint32_t operationFlags = 0;
    StepAction action;
};

struct ScenarioScript {
    std::vector<Step> steps;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
