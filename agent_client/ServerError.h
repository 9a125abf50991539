#pragma once

// What the agent core says in the body of an error answer:
//
//   {"domain": "Reconnect", "code": "INVALID_CLIENT", "error": "invalid_client",
//    "error_description": "...", "debug": {"msg": "revproxy: upstream is down"}}
//
//   ServerError error = ParseServerError(body);   // error.domain == "Reconnect", ...
//
// Members that are missing or are not JSON strings give empty texts. An empty body gives five
// empty texts; so does a body that is not a JSON object, which also writes the "err" line
// "can't parse json '<body>': <the parser's text>" (the parser's text is empty when the body
// parsed to something other than an object).

#include <string>
#include <string_view>

namespace Zub {

struct ServerError {
    std::string domain;
    std::string code;
    std::string error;
    std::string errorDescription;
    std::string debugMessage;  // "debug"."msg"
};

ServerError ParseServerError(std::string_view body);

}  // namespace Zub
