/*
 * Turns the JSON object of one step into a Step. ReadStepObject takes the verb from "do" and looks
 * it up in the table behind StepKinds, whose entry says which actors the kind accepts and holds
 * the function that builds its action. Flags and actor are read first, then the kind's own fields,
 * all through one StepFields, so that its closing CheckAllRead can refuse whatever no reader asked
 * for. A field that a kind accepts must therefore be read on the path that kind takes.
 */
#include "kernel/win/vardeno/sim/scenario/StepReading.h"

#include "kernel/win/vardeno/sim/scenario/DataSourceFields.h"
#include "kernel/win/vardeno/sim/scenario/ProcessFields.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"
#include "kernel/win/vardeno/sim/scenario/StepFields.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using nlohmann::json;

// Refuses a change that would end beyond the largest file a scenario may make.
void CheckFileEnd(const char* what, std::uint64_t offset, std::uint64_t length)
{
    // The length is held against the room left after the offset, since offset + length could wrap
    // round in 64 bits and pass. With a limit of 100, offset 90 and length 10 pass and length 11
    // is refused. The first test keeps the subtraction from going below zero.
    if (offset > kMaxScenarioFileSize || length > kMaxScenarioFileSize - offset) {
        throw StepLineError(std::string("the ") + what + " would end beyond " + std::to_string(kMaxScenarioFileSize) +
                            " bytes, the largest file a scenario may make");
    }
}

// Who may carry out a kind of step. ReadStepObject applies the rule before it reads the kind's own
// fields.
enum class ActorRule {
    None,            // the step names no actor
    LocalProcess,    // a process, started or by pid
    ProcessOrRemote  // also a network connection
};

// What the table keeps for a verb. The read function deals with the kind's own fields only; verb,
// flags and actor are already taken when it runs.
struct StepKind {
    ActorRule actor;
    std::function<StepAction(StepFields&)> read;
};

// An absent family counts as IPv4, and the two words must be spelt exactly so. The results are the
// numbers Windows gives these families; Linux, for one, has 10 for IPv6, so a constant from the
// host's socket headers would not do everywhere.
std::uint16_t AddressFamily(const std::optional<std::string>& family)
{
    if (!family || *family == "ipv4") {
        return 2;
    }
    if (*family == "ipv6") {
        return 23;
    }
    throw StepLineError("field \"family\" must be \"ipv4\" or \"ipv6\"");
}

// Reads just the fields the named operation uses, so that a field of another operation stays
// unread and falls to CheckAllRead in ReadStepObject. "access", for example, is taken with
// create-key and open-key but refused with delete-key.
AskRegistryStep ReadRegistry(StepFields& fields)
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
        throw StepLineError("unknown registry operation " + Quoted(operation));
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
        // A step may leave the value name out; that is no error for either operation.
        step.valueName = fields.OptionalText("value").value_or("");
    }
    if (step.operation == Operation::SetValue) {
        // Type and size are bare numbers for the report to the driver: the step carries no bytes
        // of the value.
        step.valueType = fields.NumberOf<std::uint32_t>("type", 0);
        step.dataSize = fields.NumberOf<std::uint32_t>("size", 0);
    }
    return step;
}

// The table is built on the first call and shared from then on, so the iterators that
// ReadStepObject gets from separate calls belong to one map and may be compared. A new kind needs
// an entry here and, for a new action type, a Do overload in StepRunner.
const std::map<std::string, StepKind, std::less<>>& StepKinds()
{
    static const std::map<std::string, StepKind, std::less<>> kinds = {
        {"start", {ActorRule::None, [](StepFields& f) -> StepAction { return ReadStartStep(f); }}},
        {"stop", {ActorRule::None, [](StepFields& f) -> StepAction { return StopStep{f.PathText("process")}; }}},
        {"connect", {ActorRule::None, [](StepFields& f) -> StepAction {
             ConnectStep step;
             step.connection = f.PathText("connection");
             step.address = f.Text("address");
             step.port = f.NumberOf<std::uint16_t>("port", 445);
             step.addressFamily = AddressFamily(f.OptionalText("family"));
             step.userSid = f.OptionalText("user").value_or("");
             return step;
         }}},
        {"create", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             CreateStep step;
             step.path = f.PathText("path");
             // Data is optional here, unlike in a write: without it the runner creates the file
             // with no bytes.
             step.data = ReadData(f);
             return step;
         }}},
        {"read", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             ReadStep step;
             step.path = f.PathText("path");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.length = f.OptionalNumberOf<std::uint64_t>("length");
             return step;
         }}},
        {"write", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             WriteStep step;
             step.path = f.PathText("path");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.data = RequiredData(f);
             // The bytes are made only when the step runs, so their length is worked out from the
             // description. This holds the end against the absolute limit; the runner's
             // CheckGrowth later holds it against the file's present end.
             CheckFileEnd("write", step.offset, WrittenLength(step.data));
             step.paging = f.OptionalFlag("paging").value_or(false);
             step.mapped = f.OptionalFlag("mapped").value_or(false);
             return step;
         }}},
        {"overwrite", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             OverwriteStep step;
             step.path = f.PathText("path");
             step.data = ReadData(f);
             return step;
         }}},
        {"truncate", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             TruncateStep step;
             step.path = f.PathText("path");
             step.size = f.RequiredNumberOf<std::uint64_t>("size");
             // The new size is itself the end, so it goes in as the offset with length 0: a size
             // equal to the limit passes, one byte more is refused.
             CheckFileEnd("truncation", step.size, 0);
             const auto type = f.OptionalText("type").value_or("end-of-file");
             if (type == "end-of-file") {
                 step.truncateType = 1;
             } else if (type == "allocation") {
                 step.truncateType = 2;
             } else {
                 throw StepLineError("field \"type\" must be \"end-of-file\" or \"allocation\"");
             }
             return step;
         }}},
        {"rename", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             // Braced initialisers are evaluated left to right, so "path" is read, and complained
             // of, before "to".
             return RenameStep{f.PathText("path"), f.PathText("to")};
         }}},
        {"replace", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             ReplaceStep step;
             step.path = f.PathText("path");
             step.sourcePath = f.PathText("with");
             // Stays unset when absent, so that the runner can tell a stated false from no
             // statement and fall back on the whole reads it has noted. The same holds for delete.
             step.fullRead = f.OptionalFlag("fullRead");
             return step;
         }}},
        {"delete", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             DeleteStep step;
             step.path = f.PathText("path");
             step.deleteType = f.NumberOf<std::uint32_t>("deleteType", 1);
             step.fullRead = f.OptionalFlag("fullRead");
             return step;
         }}},
        {"mkdir", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             return FolderStep{FolderStep::Kind::Create, f.PathText("path")};
         }}},
        {"rmdir", {ActorRule::ProcessOrRemote, [](StepFields& f) -> StepAction {
             return FolderStep{FolderStep::Kind::Remove, f.PathText("path")};
         }}},
        {"ask-file", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             AskFileStep step;
             step.path = f.PathText("path");
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             step.disposition = f.NumberOf<std::uint32_t>("disposition", 1);
             return step;
         }}},
        {"ask-process", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             AskProcessStep step;
             step.target = f.Process("target");
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             return step;
         }}},
        {"ask-thread", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             AskThreadStep step;
             step.target = f.Process("target");
             f.Thread("thread", step.thread, step.namedThread);
             step.desiredAccess = f.RequiredNumberOf<std::uint32_t>("access");
             return step;
         }}},
        {"ask-registry", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction { return ReadRegistry(f); }}},
        {"disk-write", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             DiskWriteStep step;
             step.kind = f.OptionalFlag("scsi").value_or(false) ? DiskWriteStep::Kind::PhysicalDiskScsi
                                                                 : DiskWriteStep::Kind::PhysicalDisk;
             step.device = f.PathText("drive");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.size = f.NumberOf<std::uint32_t>("size", 512);
             return step;
         }}},
        {"volume-write", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             DiskWriteStep step;
             // Shares its action type with disk-write, and the kind alone tells them apart
             // afterwards. "scsi" is not read here, so a volume step that has it is refused.
             step.kind = DiskWriteStep::Kind::Volume;
             step.device = f.PathText("volume");
             step.offset = f.NumberOf<std::uint64_t>("offset", 0);
             step.size = f.NumberOf<std::uint32_t>("size", 512);
             return step;
         }}},
        {"remote-thread", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             RemoteThreadStep step;
             step.target = f.Process("target");
             f.Thread("thread", step.thread, step.namedThread);
             step.threadFlags = f.NumberOf<std::uint32_t>("threadFlags", 0);
             return step;
         }}},
        {"stack-trace", {ActorRule::LocalProcess, [](StepFields& f) -> StepAction {
             StackTraceStep step;
             step.thread = f.OptionalNumberOf<std::uint32_t>("thread");
             step.version = f.NumberOf<std::uint16_t>("version", 1);
             step.architecture = f.NumberOf<std::uint16_t>("architecture", 1);
             step.operation = f.NumberOf<std::uint16_t>("operation", 0);
             step.anomaly = f.NumberOf<std::uint16_t>("anomaly", 0);
             step.frames = f.PathList("frames");
             return step;
         }}},
        {"restore", {ActorRule::LocalProcess, [](StepFields&) -> StepAction { return RestoreStep{}; }}},
        {"cleanup", {ActorRule::LocalProcess, [](StepFields&) -> StepAction { return CleanupStep{}; }}},
        {"wait", {ActorRule::None, [](StepFields& f) -> StepAction {
             WaitStep step;
             // A wait has no default length. The optional reader is used for the upper limit it
             // takes, and absence is refused just below.
             const auto ms = f.OptionalNumber("ms", kMaxWaitMilliseconds);
             if (!ms) {
                 throw StepLineError("missing field \"ms\"");
             }
             step.milliseconds = *ms;
             return step;
         }}},
    };
    return kinds;
}

}  // namespace

// The order is fixed: verb, flags, actor, action, leftovers. An unknown verb is refused before the
// other fields are looked at, so a misspelt "do" is reported as such and not as a stray field.
Step ReadStepObject(const json& object, std::size_t lineNumber)
{
    if (!object.is_object()) {
        throw StepLineError("a step must be a JSON object");
    }
    StepFields fields(object);
    Step step;
    step.line = lineNumber;
    step.verb = fields.Text("do");
    const auto kind = StepKinds().find(step.verb);
    if (kind == StepKinds().end()) {
        throw StepLineError("unknown step " + Quoted(step.verb));
    }
    step.operationFlags = fields.NumberOf<std::uint32_t>("flags", 0);
    // Kinds without an actor do not have the actor fields read here. That leaves "process" free
    // for stop, which reads it as the process to end, while a "process" on a wait step stays
    // unread and is refused at the end.
    if (kind->second.actor != ActorRule::None) {
        step.actor = ReadActor(fields);
        if (!step.actor) {
            throw StepLineError("missing who acts: \"process\", \"pid\" or \"connection\"");
        }
        // So a create may come from a connection, but an ask-file may not.
        if (step.actor->kind == Actor::Kind::Connection && kind->second.actor != ActorRule::ProcessOrRemote) {
            throw StepLineError("a network connection cannot " + Quoted(step.verb));
        }
    }
    step.action = kind->second.read(fields);
    // This rule hangs on a field of the write itself, which the table cannot express, so it waits
    // until the action has been read. The actor is present at this point because a write without
    // one was refused above.
    if (const auto* write = std::get_if<WriteStep>(&step.action);
        write && write->mapped && step.actor->kind == Actor::Kind::Connection) {
        throw StepLineError("a network connection cannot change a mapped view");
    }
    // Must come after every reader has run: a field still unread now belongs to nothing in this
    // kind of step.
    fields.CheckAllRead();
    return step;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
