#pragma once

// Reading one member of a JSON object as the management readers take it. "Absent" means the
// value has no member of that name. Looking a name up in a value that is neither an object nor
// null throws Json::LogicError (jsoncpp's "requires objectValue or nullValue"); null has no
// members. Texts are UTF-8 in JSON; wide results go through Common::Utf8ToWide, which throws
// std::range_error "bad conversion" for malformed UTF-8.
//
//   {"on": 2, "off": null, "name": "C:\\a", "n": 1.9, "list": ["a", "b"]}
//   ReadJsonBool(value, "on")            true       (a number is true unless zero)
//   ReadJsonBool(value, "off")           false      (null is false)
//   ReadJsonBool(value, "missing")       nothing
//   ReadJsonUnsigned(value, "n")         1          (cut toward zero)
//   ReadJsonWideString(value, "name")    L"C:\\a"
//   ReadStringList(value, "list", out)   true, out gets L"a", L"b"
//
// Conversions that jsoncpp refuses throw its Json::LogicError: a string, array or object as a
// flag ("Value is not convertible to bool."), a number outside 0..4294967295 or a string, array
// or object as an unsigned number.

#include "protocol/readers/PolicyState.h"
#include "contracts/protocol/types/Enumerations.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

// Absent: nothing. Null is false, a number is true unless zero, a boolean is itself.
std::optional<bool> ReadJsonBool(const Json::Value& value, std::string_view name);

// Absent: nothing. Null is 0, false and true are 0 and 1, an integer in range is itself, a
// floating-point number in range is cut toward zero.
std::optional<std::uint32_t> ReadJsonUnsigned(const Json::Value& value, std::string_view name);

// A string member gives its text (UTF-8, as the body holds it); absent or any other kind gives nothing.
std::optional<std::string> ReadJsonString(const Json::Value& value, std::string_view name);

// A string member gives its text as wide text; absent or any other kind gives nothing.
std::optional<std::wstring> ReadJsonWideString(const Json::Value& value, std::string_view name);

// Appends the strings of an array member, in order. False when the member is absent, is neither
// an array nor null, or holds an element that is not a string (what came before it stays
// appended); null appends nothing and is true.
bool ReadStringList(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list);

// Appends one identity "HostName\AccountName" per element of an array member, both members
// strings. False as ReadStringList, and for an element without both strings; an element that
// is neither an object nor null throws (the member lookup).
bool ReadConnectionIdentity(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list);

// A string member that is exactly one of "Alert", "AlertTerminate", "AlertTerminateRecover",
// "WaitForUserAction"; anything else gives nothing.
std::optional<Protocol::DetectionAction> ReadDetectionAction(const Json::Value& value, std::string_view name);

// The member "state": "adding" or "updating" is Updating, "removing" is Removing (exactly, case
// included); anything else gives nothing.
std::optional<Protocol::PolicyState> ReadPolicyState(const Json::Value& value);

// The member, or nullptr when it is absent; throws for a value that is neither object nor null.
const Json::Value* FindJsonMember(const Json::Value& value, std::string_view name);

}  // namespace Morvane::Dravik::Tervalis::Http
