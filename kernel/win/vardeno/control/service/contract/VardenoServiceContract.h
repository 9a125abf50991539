#pragma once

// The contract between vardeno_control and its test service vardeno_service: the identifiers,
// the method slots and memids, the records, the enumeration, the results and the registration
// data. There is no type library reader here, so this table is the type library: both sides
// marshal from it (Value records carried field by field, BSTRs as nullable UTF-16 texts).

#include "platform/com/ComMessage.h"
#include "platform/com/ComTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control::Contract {

using Platform::Com::ComGuid;
using Platform::Com::Value;

extern const ComGuid kLibraryId;         // VardenoLib, version 1.0, locale 0x0409
extern const ComGuid kClassId;           // coclass VardenoService
extern const ComGuid kInterfaceId;       // IVardenoService
extern const ComGuid kAppId;
extern const ComGuid kSessionParametersId;
extern const ComGuid kRangeId;
extern const ComGuid kResourceTypeId;

// The name of the Windows service, its display name and its event-log source (string 100).
inline constexpr std::wstring_view kServiceName = L"Vardeno Service";
inline constexpr std::wstring_view kProgId = L"VardenoLib.VardenoService.1";
inline constexpr std::wstring_view kVersionIndependentProgId = L"VardenoLib.VardenoService";

// The slots of IVardenoService: IUnknown's three, then the nine methods.
enum class Slot : std::uint32_t {
    CreateSession = 3,
    GetSession = 4,
    Track = 5,
    Protect = 6,
    Trust = 7,
    StartSession = 8,
    StopSession = 9,
    DeleteSession = 10,
    RestoreFiles = 11,
};

enum class ParameterKind { SessionParameters, GuidPointer, Bstr, Range, ResourceType };

struct MethodInfo {
    Slot slot;
    std::uint32_t memid;
    const wchar_t* name;
    std::vector<ParameterKind> parameters;
};

// The nine methods in slot order.
const std::array<MethodInfo, 9>& Methods();
const MethodInfo* FindMethod(std::uint32_t slot);
// Whether the arguments have the method's parameter kinds (a null pointer stands for a GUID pointer).
bool ArgumentsMatch(const MethodInfo& method, const std::vector<Value>& arguments);

enum class ResourceType : std::int32_t {
    ResourceTypeFile = 0,
    ResourceTypeRegistry = 1,
    ResourceTypeProcess = 2,
};

// Record SessionParameters (memids 0x40000000 to 0x40000004).
struct SessionParameters {
    std::optional<std::u16string> StorageVolume;         // "Volume to store file changes"
    std::optional<std::u16string> RecoveredFilesFolder;  // "Folder to store recovered network files"
    std::int64_t StorageSize = 0;                        // "Maximum storage size"
    std::int32_t MaxFiles = 0;                           // "Maximum number of stored files"
    std::int32_t MaxFileSize = 0;                        // "Maximum size of file to store in megabytes"
};

// Record Range (memids 0x40000000, 0x40000001).
struct Range {
    std::int64_t Start = 0;  // "Start of tracking range"
    std::int32_t Size = 0;   // "Size of tracking range"
};

Value ToValue(const SessionParameters& parameters);
Value ToValue(const Range& range);
std::optional<SessionParameters> SessionParametersFrom(const Value& value);
std::optional<Range> RangeFrom(const Value& value);

namespace Results {
// 1168, element not found, as an HRESULT of the Win32 facility: no session.
inline constexpr std::uint32_t NoSession = 0x80070490;
}  // namespace Results

// Registration data. The module path is the program's full path (Windows form), quoted in
// LocalServer32 as the registrar quotes %MODULE%.
// Writes the class (the registrar script with %MODULE% and %APPID%), the interface and the
// type library. 0 or the registry's Win32 error.
std::uint32_t RegisterClassData(std::wstring_view modulePath);
// Removes what RegisterClassData wrote (HKCR\CLSID itself stays). 0 or the registry's error.
std::uint32_t UnregisterClassData();
// Sets (or, with nothing, deletes) the AppID's LocalService value, creating the AppID key.
std::uint32_t SetLocalService(std::optional<std::wstring_view> serviceName);
// Removes the AppID key with its values.
std::uint32_t RemoveAppId();
// The AppID's LocalService value, or nothing.
std::optional<std::wstring> GetLocalService();

}  // namespace Morvane::Kernel::Vardeno::Control::Contract
