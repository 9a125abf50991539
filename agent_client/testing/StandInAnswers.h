#pragma once

// Pieces shared by the stand-ins' answers: the fields of a form body and a JSON answer.
//
//   FormFields("grant_type=password&username=a")   // {"grant_type": "password", "username": "a"} (not unescaped)
//   Json(200, {{"access_token", token}})            // 200 with the compact JSON and its content type

#include "http/testing/TestServer.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace Morvane::Testing::Detail {

std::map<std::string, std::string> FormFields(const std::string& body);
ScriptedAnswer Json(unsigned status, const nlohmann::json& body);

}  // namespace Morvane::Testing::Detail
