/*
 * Each function keeps its string or pattern in a local static, built on the first call and
 * returned by reference from then on. The language makes that first construction thread-safe, and
 * the references stay valid until static destruction at exit.
 */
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

const Dravik::Common::Matching::WideRegex& GetServiceKeyRegex()
{
    // Four backslashes in the source are two in the pattern, which match one in the path. The
    // groups around ControlSet take "Current" and nothing for CurrentControlSet, or nothing and
    // "001" for ControlSet001.
    static const Dravik::Common::Matching::WideRegex pattern(
        L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService",
        Dravik::Common::Matching::WideRegex::Case::Ignored);
    return pattern;
}

const Dravik::Common::Matching::WideRegex& GetOtherServiceKeyRegex()
{
    static const Dravik::Common::Matching::WideRegex pattern(
        L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneElmoraService",
        Dravik::Common::Matching::WideRegex::Case::Ignored);
    return pattern;
}

}  // namespace Morvane::Dravik::Tervalis
