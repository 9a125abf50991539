/*
 * Extracts the error texts from a JSON answer without throwing for bad JSON: parse failures are
 * logged and become an empty result.
 */
#include "agent_client/ServerError.h"

#include "agent_client/Log.h"

#include <nlohmann/json.hpp>

namespace Zub {
namespace {

// A member of another type counts as missing, so {"code": 5} gives an empty code.
std::string StringMember(const nlohmann::json& object, const char* name)
{
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

ServerError ParseServerError(std::string_view body)
{
    if (body.empty()) {
        return {};
    }
    nlohmann::json document;
    std::string parseError;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {  // parse_error, and out_of_range for a number too large
        parseError = error.what();
    }
    // After a failed parse the document is still null, so this one test catches both bad JSON and
    // valid JSON of another kind. For "[1]" the parser's text in the log line is empty.
    if (!document.is_object()) {
        Log(ZUB_LOG_ERR, "can't parse json '" + std::string(body) + "': " + parseError);
        return {};
    }
    ServerError result{StringMember(document, "domain"), StringMember(document, "code"), StringMember(document, "error"),
                       StringMember(document, "error_description"), {}};
    if (const auto debug = document.find("debug"); debug != document.end() && debug->is_object()) {
        result.debugMessage = StringMember(*debug, "msg");
    }
    return result;
}

}  // namespace Zub
