#include "kernel/win/vardeno/sim/scenario/ProcessFields.h"

#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// What a start step runs when it names no program and nothing makes it the stand-in's own.
const std::string kDefaultProgram = "/usr/bin/sleep";
const std::vector<std::string> kDefaultArguments = {"3600"};

}  // namespace

std::optional<Actor> ReadActor(StepFields& fields)
{
    const int given = int(fields.Has("process")) + int(fields.Has("pid")) + int(fields.Has("connection"));
    if (given > 1) {
        throw StepLineError("give only one of \"process\", \"pid\" and \"connection\"");
    }
    Actor actor;
    if (fields.Has("process")) {
        actor.kind = Actor::Kind::Process;
        actor.name = fields.PathText("process");
    } else if (fields.Has("pid")) {
        actor.kind = Actor::Kind::Pid;
        actor.pid = fields.RequiredNumberOf<std::uint32_t>("pid");
        // A pid is a signed 32-bit number to the system, so 2147483647 is the highest accepted; a
        // larger one would turn negative when converted.
        if (actor.pid == 0 || actor.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            throw StepLineError("field \"pid\" must be a process id");
        }
    } else if (fields.Has("connection")) {
        actor.kind = Actor::Kind::Connection;
        actor.name = fields.PathText("connection");
    } else {
        return std::nullopt;
    }
    return actor;
}

StartStep ReadStartStep(StepFields& fields)
{
    StartStep step;
    step.process = fields.PathText("process");
    const auto program = fields.OptionalPathText("program");
    step.program = program.value_or(kDefaultProgram);
    if (step.program.empty()) {
        throw StepLineError("field \"program\" must not be empty");
    }
    step.arguments = fields.TextList("arguments");
    // The default arguments belong to the default program only: arguments of "5" without a program
    // run sleep 5, and a program without arguments gets none.
    if (!program && !fields.Has("arguments")) {
        step.arguments = kDefaultArguments;
    }
    step.programGiven = program.has_value();
    step.parent = fields.OptionalPathText("parent").value_or("");
    step.threads = static_cast<std::uint32_t>(fields.OptionalNumber("threads", kMaxScenarioThreads).value_or(0));
    if (step.threads > 0) {
        if (program) {
            throw StepLineError("only the stand-in's own process takes \"threads\": leave out \"program\"");
        }
        step.helper = true;
    }
    step.busy = fields.OptionalFlag("busy").value_or(false);
    if (step.busy && step.threads == 0) {
        throw StepLineError("\"busy\" needs \"threads\": the threads that keep the processors busy");
    }
    return step;
}

void MarkParents(ScenarioScript& script)
{
    std::set<std::string, std::less<>> parents;
    // Backwards, so that the set holds only parents named by later starts: with "a" started first
    // and "b" naming it as parent, "b" adds "a" before "a" is looked at. The lookup comes before
    // the insert, so a start that names itself is not marked by its own field.
    for (auto step = script.steps.rbegin(); step != script.steps.rend(); ++step) {
        if (auto* start = std::get_if<StartStep>(&step->action)) {
            if (parents.count(start->process) && !start->programGiven) {
                start->helper = true;
            }
            if (!start->parent.empty()) {
                parents.insert(start->parent);
            }
        }
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
