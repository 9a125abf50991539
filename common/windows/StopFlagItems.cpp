#include "common/windows/StopFlagItems.h"

namespace Morvane::Dravik::Tervalis {

const std::wstring& GetStopFlagKeyPath()
{
    static const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
    return path;
}

const std::wstring& GetStopFlagValueName()
{
    static const std::wstring name = L"0693441e-5359-45b7-95cb-19ae4a5437f0";
    return name;
}

const std::wstring& GetOtherServiceKeyPath()
{
    static const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneElmoraService";
    return path;
}

const std::wstring& GetOtherServiceValueName()
{
    static const std::wstring name = L"A88FB702-70AD-4182-BA21-96BEC9D9EA7F";
    return name;
}

const std::wregex& GetServiceKeyRegex()
{
    static const std::wregex pattern(
        L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

const std::wregex& GetOtherServiceKeyRegex()
{
    static const std::wregex pattern(
        L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneElmoraService",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

}  // namespace Morvane::Dravik::Tervalis
