#include "platform/driver_sim/DroppedNoticesReader.h"

#include "platform/driver_sim/CommandEndpointClient.h"
#include "platform/errors/Win32Error.h"

#include <nlohmann/json.hpp>

namespace Morvane::Platform::DriverSim {

namespace {

using nlohmann::json;

std::uint64_t Count(const json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) {
        // Throwing lets one catch in ParseDroppedNoticesLine turn a missing, negative or
        // non-numeric count into no result.
        throw std::invalid_argument(name);
    }
    return found->get<std::uint64_t>();
}

std::string Text(const json& object, const char* name)
{
    const auto found = object.find(name);
    // Texts are optional: a missing or non-string field becomes empty and doesn't reject the line.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<DroppedNotices> ParseDroppedNoticesLine(std::string_view line)
{
    // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
    // next test.
    const json answer = json::parse(line, nullptr, false);
    if (!answer.is_object() || answer.value("kind", json()) != "droppedNotices") {
        return std::nullopt;
    }
    try {
        DroppedNotices dropped;
        dropped.total = Count(answer, "dropped");
        // The field may be absent, which means 0, but if present it must be a valid count.
        dropped.unattributed = answer.contains("unattributed") ? Count(answer, "unattributed") : 0;
        if (const auto handingOver = answer.find("handingOver"); handingOver != answer.end()) {
            if (!handingOver->is_boolean()) {
                return std::nullopt;
            }
            dropped.handingOver = handingOver->get<bool>();
        }
        for (const json& process : answer.value("processes", json::array())) {
            if (!process.is_object()) {
                return std::nullopt;
            }
            dropped.processes.push_back(
                {Count(process, "pid"), Text(process, "image"), Text(process, "name"), Count(process, "dropped")});
        }
        for (const json& connection : answer.value("connections", json::array())) {
            if (!connection.is_object()) {
                return std::nullopt;
            }
            dropped.connections.push_back({Count(connection, "id"), Count(connection, "dropped")});
        }
        return dropped;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DroppedNotices> DroppedNoticesReader::Read(const std::string& sessionId)
{
    const std::string request = json{{"command", "droppedNotices"}, {"session", sessionId}}.dump();
    std::optional<DroppedNotices> dropped;
    const std::uint32_t status = ExchangeWithConsole(request, [&](std::string_view line) {
        // The first well-formed answer wins; other lines, such as the closing "end" line, are
        // skipped.
        if (!dropped) {
            dropped = ParseDroppedNoticesLine(line);
        }
    });
    // An answer already parsed is dropped when the exchange itself ended in an error.
    return status == Error::Success ? dropped : std::nullopt;
}

}  // namespace Morvane::Platform::DriverSim
