#pragma once

// Reading one member of a JSON object as the management readers take it. "Absent" means the
// value has no member of that name. Looking a name up in a value that is neither an object nor
// null throws Json::LogicError (jsoncpp's "requires objectValue or nullValue"); null has no
// members. Texts are UTF-8 in JSON; wide results go through Common::Utf8ToWide, which throws
// std::range_error "bad conversion" for malformed UTF-8.
//
//   {"on": true, "off": null, "name": "C:\\a", "n": 1.9, "list": ["a", "b"]}
//   ReadJsonBool(value, "on")            true
//   ReadJsonBool(value, "off")           throws WrongMemberType("off")
//   ReadJsonBool(value, "missing")       nothing
//   ReadJsonUnsigned(value, "n")         1          (cut toward zero)
//   ReadJsonWideString(value, "name")    L"C:\\a"
//   ReadStringList(value, "list", out)   true, out gets L"a", L"b"
//
// Two kinds of readers. The lenient ones (ReadJsonUnsigned, ReadJsonString, ReadJsonWideString)
// take what the settings and threat routes have always taken. The strict ones, which the policy
// reads, take a member of exactly their kind and throw WrongMemberType (RequestReader.h) naming
// it for any other kind, null included, so that the request is refused rather than read as if
// the member were false or empty.
//
// Conversions that jsoncpp refuses throw its Json::LogicError: a number outside 0..4294967295
// or a string, array or object as an unsigned number.

#include "protocol/readers/PolicyState.h"
#include "contracts/protocol/types/Enumerations.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

// Strict. Absent: nothing; a boolean is itself.
std::optional<bool> ReadJsonBool(const Json::Value& value, std::string_view name);

// Absent: nothing. Null is 0, false and true are 0 and 1, an integer in range is itself, a
// floating-point number in range is cut toward zero.
std::optional<std::uint32_t> ReadJsonUnsigned(const Json::Value& value, std::string_view name);

// A string member gives its text (UTF-8, as the body holds it); absent or any other kind gives nothing.
std::optional<std::string> ReadJsonString(const Json::Value& value, std::string_view name);

// A string member gives its text as wide text; absent or any other kind gives nothing.
std::optional<std::wstring> ReadJsonWideString(const Json::Value& value, std::string_view name);

// Strict. Absent: nothing; a string gives its text (UTF-8 or wide).
std::optional<std::string> ReadStrictJsonString(const Json::Value& value, std::string_view name);
std::optional<std::wstring> ReadStrictJsonWideString(const Json::Value& value, std::string_view name);

// Strict. Appends the strings of an array member, in order; false when the member is absent.
// A member that is not an array, or an element that is not a string, throws (what came before
// it stays appended).
bool ReadStringList(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list);

// Strict. Appends one identity "HostName\AccountName" per element of an array member, each
// element an object with both members strings. False when the member is absent or an element
// lacks one of the two; a member that is not an array, an element that is not an object or a
// name that is not a string throws.
bool ReadConnectionIdentity(const Json::Value& value, std::string_view name, std::vector<std::wstring>& list);

// Strict. A string member that is exactly one of "Alert", "AlertTerminate",
// "AlertTerminateRecover", "WaitForUserAction"; absent or another text gives nothing.
std::optional<Protocol::DetectionAction> ReadDetectionAction(const Json::Value& value, std::string_view name);

// Strict. The member "state": "adding" or "updating" is Updating, "removing" is Removing
// (exactly, case included); absent or another text gives nothing.
std::optional<Protocol::PolicyState> ReadPolicyState(const Json::Value& value);

// The member, or nullptr when it is absent; throws for a value that is neither object nor null.
const Json::Value* FindJsonMember(const Json::Value& value, std::string_view name);

// Strict. The object member, or nullptr when it is absent.
const Json::Value* FindJsonObject(const Json::Value& value, std::string_view name);

}  // namespace Morvane::Dravik::Tervalis::Http
