/*
 * Describes the service's interface as data, checks and converts call arguments against that
 * description, and keeps the matching registry entries. The method table gives each slot its
 * parameter kinds; ArgumentsMatch compares incoming values with them, and the same kind check
 * guards the conversions from Value back to records. Registration writes a flat list of values
 * below HKCR, and removal deletes the roots of those keys. The AppID key is handled by separate
 * functions, so the choice to run as a Windows service can change without rewriting the class
 * data.
 */
#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"

#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

namespace Morvane::Kernel::Vardeno::Control::Contract {

namespace {

namespace Registry = Platform::Registry;
using Value = Platform::Com::Value;

const ComGuid kTypeLibraryMarshaller = *Platform::Com::ParseGuid(L"{00020424-0000-0000-C000-000000000046}");

const Registry::Key& ClassesRoot()
{
    return Registry::Predefined(Registry::Root::ClassesRoot);
}

// One value of the registration: a key below HKCR, a value name (empty: the default value), its text.
struct RegistrationValue {
    std::wstring key;
    std::wstring name;
    std::wstring text;
};

// Builds the list without touching the registry. UnregisterClassData doesn't read it but names the
// root keys itself, so a value added here under a new root needs that root added there too.
std::vector<RegistrationValue> RegistrationValues(std::wstring_view modulePath)
{
    const std::wstring clsid = Platform::Com::GuidText(kClassId);
    const std::wstring classKey = L"CLSID\\" + clsid;
    // The quotes keep a path with blanks, such as one below "Program Files", together as one
    // program name when LocalServer32 is read as a command line. The type library's path further
    // down is a plain file path and stays unquoted.
    const std::wstring module = L"\"" + std::wstring(modulePath) + L"\"";
    const std::wstring libraryId = Platform::Com::GuidText(kLibraryId);
    const std::wstring interfaceKey = L"Interface\\" + Platform::Com::GuidText(kInterfaceId);
    return {
        // The registrar script.
        {std::wstring(kProgId), L"", L"VardenoService Class"},
        {std::wstring(kProgId) + L"\\CLSID", L"", clsid},
        {std::wstring(kVersionIndependentProgId), L"", L"VardenoService Class"},
        {std::wstring(kVersionIndependentProgId) + L"\\CLSID", L"", clsid},
        {std::wstring(kVersionIndependentProgId) + L"\\CurVer", L"", std::wstring(kProgId)},
        {classKey, L"", L"VardenoService Class"},
        {classKey, L"AppID", Platform::Com::GuidText(kAppId)},
        {classKey + L"\\ProgID", L"", std::wstring(kProgId)},
        {classKey + L"\\VersionIndependentProgID", L"", std::wstring(kVersionIndependentProgId)},
        {classKey + L"\\Programmable", L"", L""},
        {classKey + L"\\LocalServer32", L"", module},
        {classKey + L"\\TypeLib", L"", libraryId},
        // The type library and its interface, marshalled by the type-library marshaller.
        {L"TypeLib\\" + libraryId + L"\\1.0", L"", L"VardenoLib"},
        {L"TypeLib\\" + libraryId + L"\\1.0\\0\\win32", L"", std::wstring(modulePath)},
        {interfaceKey, L"", L"IVardenoService"},
        {interfaceKey + L"\\ProxyStubClsid32", L"", Platform::Com::GuidText(kTypeLibraryMarshaller)},
        {interfaceKey + L"\\TypeLib", L"", libraryId},
    };
}

// The kinds must agree in number and order. For {Int64, Int32}, a record of Int32 then Int64 fails
// at its first field, and one with a third field fails on the count. Comparing the counts first
// also keeps the index within the fields.
bool IsRecordOf(const Value& value, std::initializer_list<Value::Kind> kinds)
{
    if (value.kind != Value::Kind::Record || value.fields.size() != kinds.size()) {
        return false;
    }
    std::size_t index = 0;
    for (const Value::Kind kind : kinds) {
        if (value.fields[index++].kind != kind) {
            return false;
        }
    }
    return true;
}

bool Matches(ParameterKind kind, const Value& value)
{
    switch (kind) {
    case ParameterKind::SessionParameters:
        return IsRecordOf(value, {Value::Kind::Bstr, Value::Kind::Bstr, Value::Kind::Int64, Value::Kind::Int32,
                                  Value::Kind::Int32});
    case ParameterKind::GuidPointer:
        // Null passes here so that the method itself can answer a missing pointer.
        return value.kind == Value::Kind::GuidPointer || value.kind == Value::Kind::Null;
    case ParameterKind::Bstr:
        // Looks at the kind alone; whether a text is present is left to the code that uses it.
        return value.kind == Value::Kind::Bstr;
    case ParameterKind::Range:
        return IsRecordOf(value, {Value::Kind::Int64, Value::Kind::Int32});
    case ParameterKind::ResourceType:
        return value.kind == Value::Kind::Int32;
    }
    return false;
}

}  // namespace

// These identifiers are filled by parsing at program start, so static initialisers in other source
// files must not depend on them. Each literal has to be a well-formed GUID, because the parse
// result is dereferenced unchecked.
const ComGuid kLibraryId = *Platform::Com::ParseGuid(L"{B892225E-FBC3-4313-A431-1ED31CEEA936}");
const ComGuid kClassId = *Platform::Com::ParseGuid(L"{38B624CD-0D79-4F04-9FD2-10ACA30A08E8}");
const ComGuid kInterfaceId = *Platform::Com::ParseGuid(L"{82F80242-9CF6-4E97-A1AA-081AEB499C2C}");
const ComGuid kAppId = *Platform::Com::ParseGuid(L"{4DEF6B85-47A1-4925-9E5C-267A00A5B564}");
const ComGuid kSessionParametersId = *Platform::Com::ParseGuid(L"{C4DC0BEE-3A64-4673-B366-0A6BD73988B0}");
const ComGuid kRangeId = *Platform::Com::ParseGuid(L"{4B691A6E-996E-4CAC-A661-119ADF11C4EA}");
const ComGuid kResourceTypeId = *Platform::Com::ParseGuid(L"{7B977C0C-9531-4424-A5DD-1B5304DF5F89}");

const std::array<MethodInfo, 9>& Methods()
{
    // Each memid is 0x60010000 plus the slot less 3: Track, slot 5, has 0x60010002. The table is
    // built on first use and lives until the program ends, so pointers that FindMethod returns
    // into it stay valid.
    static const std::array<MethodInfo, 9> methods = {{
        {Slot::CreateSession, 0x60010000, L"CreateSession", {ParameterKind::SessionParameters}},
        {Slot::GetSession, 0x60010001, L"GetSession", {ParameterKind::GuidPointer}},
        {Slot::Track, 0x60010002, L"Track", {ParameterKind::Bstr, ParameterKind::Range}},
        {Slot::Protect, 0x60010003, L"Protect", {ParameterKind::Bstr, ParameterKind::ResourceType}},
        {Slot::Trust, 0x60010004, L"Trust", {ParameterKind::Bstr}},
        {Slot::StartSession, 0x60010005, L"StartSession", {}},
        {Slot::StopSession, 0x60010006, L"StopSession", {}},
        {Slot::DeleteSession, 0x60010007, L"DeleteSession", {}},
        {Slot::RestoreFiles, 0x60010008, L"RestoreFiles", {}},
    }};
    return methods;
}

// Slots 0 to 2 belong to IUnknown and aren't in the table, so they give null, as does anything
// above 11.
const MethodInfo* FindMethod(std::uint32_t slot)
{
    for (const MethodInfo& method : Methods()) {
        if (static_cast<std::uint32_t>(method.slot) == slot) {
            return &method;
        }
    }
    return nullptr;
}

bool ArgumentsMatch(const MethodInfo& method, const std::vector<Value>& arguments)
{
    // Counts must agree before the loop, which indexes both lists together. A method without
    // parameters accepts only an empty list.
    if (arguments.size() != method.parameters.size()) {
        return false;
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!Matches(method.parameters[i], arguments[i])) {
            return false;
        }
    }
    return true;
}

Value ToValue(const SessionParameters& parameters)
{
    // The field order is the wire format. It must stay in step with the kinds listed in Matches
    // and the indexes in SessionParametersFrom, since fields carry no names.
    return Value::Record({Value::Bstr(parameters.StorageVolume), Value::Bstr(parameters.RecoveredFilesFolder),
                          Value::Int64(parameters.StorageSize), Value::Int32(parameters.MaxFiles),
                          Value::Int32(parameters.MaxFileSize)});
}

Value ToValue(const Range& range)
{
    return Value::Record({Value::Int64(range.Start), Value::Int32(range.Size)});
}

std::optional<SessionParameters> SessionParametersFrom(const Value& value)
{
    // Checking the shape first makes the fixed indexes below valid; a value of another shape gives
    // nothing instead of a partly filled record.
    if (!Matches(ParameterKind::SessionParameters, value)) {
        return std::nullopt;
    }
    SessionParameters parameters;
    parameters.StorageVolume = value.fields[0].text;
    parameters.RecoveredFilesFolder = value.fields[1].text;
    parameters.StorageSize = value.fields[2].number;
    // A field's number is wide enough for an Int64, so the Int32 fields are narrowed here after
    // their kind has been checked.
    parameters.MaxFiles = static_cast<std::int32_t>(value.fields[3].number);
    parameters.MaxFileSize = static_cast<std::int32_t>(value.fields[4].number);
    return parameters;
}

std::optional<Range> RangeFrom(const Value& value)
{
    if (!Matches(ParameterKind::Range, value)) {
        return std::nullopt;
    }
    // Start keeps its 64 bits, while Size is narrowed to the 32 bits that its kind promises.
    return Range{value.fields[0].number, static_cast<std::int32_t>(value.fields[1].number)};
}

// Stops at the first value that can't be written and returns that error. Values written before it
// stay in place, and UnregisterClassData can clear them.
std::uint32_t RegisterClassData(std::wstring_view modulePath)
{
    for (const RegistrationValue& value : RegistrationValues(modulePath)) {
        if (const std::uint32_t status = Registry::PutString(ClassesRoot(), value.key, value.name, value.text);
            status != Platform::Error::Success) {
            return status;
        }
    }
    return Platform::Error::Success;
}

std::uint32_t UnregisterClassData()
{
    // These five roots cover all the values that RegisterClassData writes, because the rest lie in
    // subkeys. The AppID key isn't among them; RemoveAppId deletes it.
    const std::wstring keys[] = {
        std::wstring(kProgId),
        std::wstring(kVersionIndependentProgId),
        L"CLSID\\" + Platform::Com::GuidText(kClassId),
        L"TypeLib\\" + Platform::Com::GuidText(kLibraryId),
        L"Interface\\" + Platform::Com::GuidText(kInterfaceId),
    };
    for (const std::wstring& key : keys) {
        const std::uint32_t status = Registry::DeleteTree(ClassesRoot(), key);
        // A key that is already gone counts as removed, so a partial registration can be cleaned
        // up and the call repeated. Any other error ends the loop and leaves the later keys in
        // place.
        if (status != Platform::Error::Success && status != Platform::Error::FileNotFound) {
            return status;
        }
    }
    return Platform::Error::Success;
}

// The LocalService value makes COM start the named Windows service for this AppID instead of the
// program in LocalServer32. Deleting it returns the class to being a plain local server.
std::uint32_t SetLocalService(std::optional<std::wstring_view> serviceName)
{
    const std::wstring key = L"AppID\\" + Platform::Com::GuidText(kAppId);
    if (serviceName) {
        return Registry::PutString(ClassesRoot(), key, L"LocalService", *serviceName);
    }
    Registry::Key appId;
    std::uint32_t status = Registry::CreateKey(ClassesRoot(), key, Registry::Access::AllAccess, appId);
    if (status == Platform::Error::Success) {
        status = Registry::DeleteValue(appId, L"LocalService");
    }
    // Deleting a value that was never set reports FileNotFound, which is the state asked for and
    // so counts as success. A failure to create or open the key is returned as it is.
    return status == Platform::Error::FileNotFound ? Platform::Error::Success : status;
}

std::uint32_t RemoveAppId()
{
    // Deletes the whole key, including a LocalService value, and a missing key counts as success.
    const std::uint32_t status = Registry::DeleteTree(ClassesRoot(), L"AppID\\" + Platform::Com::GuidText(kAppId));
    return status == Platform::Error::FileNotFound ? Platform::Error::Success : status;
}

std::optional<std::wstring> GetLocalService()
{
    // Reads from the same key and value name that SetLocalService writes, so the two must change
    // together.
    return Registry::GetString(ClassesRoot(), L"AppID\\" + Platform::Com::GuidText(kAppId), L"LocalService");
}

}  // namespace Morvane::Kernel::Vardeno::Control::Contract
