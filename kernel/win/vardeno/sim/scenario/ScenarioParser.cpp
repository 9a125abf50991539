/*
 * Turns scenario text into steps line by line, ending at the first malformed one. A line is parsed
 * as JSON, then read as a step; JSON and step errors from either stage become text that the loop
 * pairs with its line number. Links between steps wait for a last pass over the whole script.
 */
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"

#include "kernel/win/vardeno/sim/scenario/ProcessFields.h"
#include "kernel/win/vardeno/sim/scenario/StepFields.h"
#include "kernel/win/vardeno/sim/scenario/StepReading.h"

#include <nlohmann/json.hpp>

namespace Morvane::Platform::DriverSim::Scenario {

using nlohmann::json;

std::string ParseError::Describe() const
{
    return "line " + std::to_string(line) + ": " + reason;
}

LineOutcome ParseScenarioLine(std::string_view line, std::size_t lineNumber)
{
    LineOutcome outcome;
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
    } catch (const StepLineError& error) {
        outcome.error = error.what();
    } catch (const json::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

ParseOutcome ParseScenario(std::string_view text)
{
    ParseOutcome outcome;
    std::size_t lineNumber = 0;
    while (!text.empty() || lineNumber == 0) {
        ++lineNumber;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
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
    // Needs all steps read, since a start step cannot tell whether a later one names it as parent;
    // the error return above skips this.
    MarkParents(outcome.script);
    return outcome;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
