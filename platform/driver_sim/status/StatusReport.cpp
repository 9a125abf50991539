/*
 * Turns a StatusInputs snapshot into one JSON object on a single line. The ordered_json type keeps
 * keys in the order they are inserted, so the output follows the order of the statements in
 * StatusJson, with helpers building the nested objects for the framework switches and each
 * process.
 */
#include "platform/driver_sim/status/StatusReport.h"

#include <nlohmann/json.hpp>

namespace Morvane::Platform::DriverSim::Status {

namespace {

using json = nlohmann::ordered_json;

json FrameworkJson(const FrameworkState& state)
{
    return {
        {"holdsApiControl", state.holdsApiControl}, {"traceEnabled", state.traceEnabled},
        {"traceLevels", state.traceLevels},         {"ioControlSeh", state.ioControlSeh},
        {"traceFileEnabled", state.traceFileEnabled}, {"traceDebugger", state.traceDebugger},
    };
}

json ProcessJson(const Scenario::StartedProcess& process)
{
    json entry = {
        {"name", process.name},
        {"pid", process.pid},
        {"parentPid", process.parentPid},
        {"program", process.program.string()},
        {"arguments", process.arguments},
        {"running", process.running},
    };
    // The key is left out, not null, when no status was collected, as while the process runs. The
    // value is the raw wait status, so exit code 1 reads 256.
    if (process.exitStatus) {
        entry["waitStatus"] = *process.exitStatus;
    }
    return entry;
}

}  // namespace

std::string StatusJson(const StatusInputs& inputs)
{
    json document;
    document["buildNumber"] = inputs.buildNumber;
    document["framework"] = FrameworkJson(inputs.framework);
    // Set before the loop so that an empty list still prints as []; push_back alone would leave
    // the key out.
    document["portConnections"] = json::array();
    for (const PortConnection& connection : inputs.portConnections) {
        document["portConnections"].push_back({{"processId", connection.key.processId},
                                               {"connectionId", connection.key.connectionId},
                                               {"peerPid", connection.peerPid},
                                               {"peerUid", connection.peerUid}});
    }
    document["scenarioProcesses"] = json::array();
    for (const auto& process : inputs.processes) {
        document["scenarioProcesses"].push_back(ProcessJson(process));
    }
    document["networkConnections"] = json::array();
    for (const auto& connection : inputs.networkConnections) {
        document["networkConnections"].push_back({{"name", connection.name},
                                                  {"connectionId", connection.id},
                                                  {"address", connection.address},
                                                  {"port", connection.port},
                                                  {"addressFamily", connection.addressFamily},
                                                  {"userSid", connection.userSid}});
    }
    // An indent of -1 puts everything on one line. With replace, bytes that are not valid UTF-8,
    // as a program argument may hold, become U+FFFD; the default handler would throw.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace Morvane::Platform::DriverSim::Status
