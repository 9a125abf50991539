#pragma once

// A request to the agent core, as a client operation or a caller of zub_request_create fills it.
//
//   ZubRequest request;
//   request.method = "PUT";
//   request.path = "/api/agent/v1/registration";
//   request.headers.push_back("Authorization: Bearer " + token);
//   request.HasAuthorizationHeader();          // true; so is a line "authorization: ..."
//
// Header lines are whole lines (name, ": ", value) without their line end, in the order added.
// The header tests compare the beginning of each line without regard to ASCII letter case, as
// HTTP header names are compared, so that the client never adds a second line of a name the
// caller already gave.

#include "agent_client/RetryPolicy.h"

#include <string>
#include <string_view>
#include <vector>

struct ZubRequest {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    std::string userName;   // sent as the transfer's user name when not empty
    std::string password;   // sent as the transfer's password when not empty
    Zub::RetryPolicy connectCallback;  // the request's own policy; a timeout of 0: not set
    bool useNtlm = false;

    bool HasAuthorizationHeader() const;  // a line beginning "Authorization:"
    bool HasExpectHeader() const;         // a line beginning "Expect:"
    bool HasHeaderPrefix(std::string_view prefix) const;
};
