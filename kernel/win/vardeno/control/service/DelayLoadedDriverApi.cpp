/*
 * Forwards each driver API method to the library export of the matching name. The VARDENO_BOUND
 * macro gives every method its own static function object, typed from the export's declaration,
 * and all of them share the one library object from Library(). Arguments and status codes pass
 * through unchanged. Callers therefore meet two kinds of failure: a returned status from the
 * driver API, and an exception when binding fails.
 */
#include "kernel/win/vardeno/control/service/DelayLoadedDriverApi.h"

#include "platform/dynlib/DelayLoad.h"

namespace Morvane::Kernel::Vardeno::Control {

namespace {

using Platform::DynLib::DelayLoadedFunction;
using Platform::DynLib::DelayLoadedLibrary;

// Created on first use, and safely so when threads race, as the language guarantees for local
// statics. Each bound function asks for it while being constructed, so the library object is
// complete earlier and is destroyed later than the functions that refer to it.
DelayLoadedLibrary& Library()
{
    static DelayLoadedLibrary library{kDriverApiLibraryName};
    return library;
}

// The bound function of one export, named as the library exports it: one static per use.
#define VARDENO_BOUND(name)                                                                    \
    ([]() -> DelayLoadedFunction<decltype(::name)>& {                                          \
        static DelayLoadedFunction<decltype(::name)> function(Library(), #name);               \
        return function;                                                                       \
    }())

}  // namespace

// The macro also turns its argument into the export's text, here "VardenoInit", so the name must
// match the library's spelling exactly.
std::uint32_t DelayLoadedDriverApi::Init(std::uint32_t apiVersion)
{
    return VARDENO_BOUND(VardenoInit)(apiVersion);
}

std::uint32_t DelayLoadedDriverApi::Done()
{
    return VARDENO_BOUND(VardenoDone)();
}

// The identifier is passed by non-const pointer here, while the later session calls take it as
// const input.
std::uint32_t DelayLoadedDriverApi::CreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters)
{
    return VARDENO_BOUND(VardenoCreateSession)(sessionId, parameters);
}

// Masks are char16_t text, a type distinct from wchar_t, so wide strings need converting before
// they get here.
std::uint32_t DelayLoadedDriverApi::AddFileMask(const VardenoGuid* sessionId, const char16_t* mask,
                                                const std::uint32_t* maskType, const VardenoFileRange* range)
{
    return VARDENO_BOUND(VardenoAddFileMask)(sessionId, mask, maskType, range);
}

std::uint32_t DelayLoadedDriverApi::StartSession(const VardenoGuid* sessionId, const std::uint8_t* features)
{
    return VARDENO_BOUND(VardenoStartSession)(sessionId, features);
}

std::uint32_t DelayLoadedDriverApi::StopSession(const VardenoGuid* sessionId)
{
    return VARDENO_BOUND(VardenoStopSession)(sessionId);
}

std::uint32_t DelayLoadedDriverApi::DeleteSession(const VardenoGuid* sessionId)
{
    return VARDENO_BOUND(VardenoDeleteSession)(sessionId);
}

std::uint32_t DelayLoadedDriverApi::GetProcessInformation(std::uint64_t processId, VardenoProcessInformation* information)
{
    return VARDENO_BOUND(VardenoGetProcessInformation)(processId, information);
}

std::uint32_t DelayLoadedDriverApi::SetProcessTrustStatus(std::uint64_t processId, const std::uint32_t* trustStatus)
{
    return VARDENO_BOUND(VardenoSetProcessTrustStatus)(processId, trustStatus);
}

std::uint32_t DelayLoadedDriverApi::RestoreFilesModifiedByProcess(const VardenoGuid* sessionId, std::uint64_t processId)
{
    return VARDENO_BOUND(VardenoRestoreFilesModifiedByProcess)(sessionId, processId);
}

std::uint32_t DelayLoadedDriverApi::SelfDefenseAddFileItem(const VardenoGuid* sessionId, const char16_t* mask,
                                                           std::uint32_t desiredAccess)
{
    return VARDENO_BOUND(VardenoSelfDefenseAddFileItem)(sessionId, mask, desiredAccess);
}

std::uint32_t DelayLoadedDriverApi::SelfDefenseAddRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask,
                                                               const char16_t* valueMask, std::uint32_t desiredAccess)
{
    return VARDENO_BOUND(VardenoSelfDefenseAddRegistryItem)(sessionId, keyMask, valueMask, desiredAccess);
}

// The two access masks have the same type, so swapping them would compile without a warning; the
// process mask comes first.
std::uint32_t DelayLoadedDriverApi::SelfDefenseAddProcessItem(const VardenoGuid* sessionId, std::uint64_t process,
                                                              std::uint32_t processDesiredAccess,
                                                              std::uint32_t threadsDesiredAccess)
{
    return VARDENO_BOUND(VardenoSelfDefenseAddProcessItem)(sessionId, process, processDesiredAccess,
                                                           threadsDesiredAccess);
}

}  // namespace Morvane::Kernel::Vardeno::Control
