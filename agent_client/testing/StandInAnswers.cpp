#include "agent_client/testing/StandInAnswers.h"

#include <algorithm>

namespace Morvane::Testing::Detail {

std::map<std::string, std::string> FormFields(const std::string& body)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        // With no '&' left, find gives npos and min turns it into the body's size, so end + 1
        // passes the size and ends the loop. "a=1&b" gives a = "1" and b = "". An empty body gives
        // one field with an empty name, and a repeated name keeps its last value.
        const auto end = std::min(body.find('&', start), body.size());
        const std::string field = body.substr(start, end - start);
        const auto equals = field.find('=');
        fields[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
        start = end + 1;
    }
    return fields;
}

ScriptedAnswer Json(unsigned status, const nlohmann::json& body)
{
    return ScriptedAnswer::Respond(status, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace Morvane::Testing::Detail
