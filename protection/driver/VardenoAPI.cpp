/*
 * Turns C++ calls into calls of a delay-loaded C library, with one method for each library
 * function the service uses. A call goes from the method through the matching bound object in
 * Functions to the library; on the way references become pointers and wide strings become
 * temporary UTF-16 text. The library's 32-bit result comes back unchanged, so judging success is
 * left to the caller. No session is remembered here: the id filled in by VardenoCreateSession has
 * to be kept by the caller and handed to each call that takes one. The order of calls is not
 * checked either.
 */
#include "protection/driver/VardenoAPI.h"

#include "platform/dynlib/DelayLoad.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace DynLib = Platform::DynLib;

namespace {

// Zero-terminated UTF-16 for the library; the text lives until the end of the full expression.
std::u16string Utf16(const std::wstring& text)
{
    // Returned by value, so a caller has to use c_str() inside the same call expression. Storing
    // that pointer in a local first would leave it dangling at the semicolon, before the library
    // reads it. An empty result still gives a valid pointer to a lone terminator, not null.
    return Platform::Text::WideToUtf16(text);
}

}  // namespace

// One bound function per library function the service uses, each named after it.
struct VardenoAPI::Functions {
    // Inside the initializer the first "library" is the member and the one in parentheses is the
    // parameter.
    explicit Functions(DynLib::DelayLoadedLibrary& library) : library(library) {}

    // Has to stay the first member. The bound functions below use it in their default
    // initializers, and members are initialized in order of declaration, so a function placed
    // above it would be bound through an unset reference.
    DynLib::DelayLoadedLibrary& library;
// Derives type, member name and lookup text from one word, so the three cannot drift apart.
// VARDENO_FUNCTION(VardenoInit) becomes DelayLoadedFunction<decltype(::VardenoInit)>
// VardenoInit{library, "VardenoInit"}. The leading :: is needed because the same name also exists
// as a method of VardenoAPI and as the member being declared; it picks the library's global
// declaration. A new function needs a line here as well as its forwarding method.
#define VARDENO_FUNCTION(name) DynLib::DelayLoadedFunction<decltype(::name)> name{library, #name}
    VARDENO_FUNCTION(VardenoInit);
    VARDENO_FUNCTION(VardenoDone);
    VARDENO_FUNCTION(VardenoCreateSession);
    VARDENO_FUNCTION(VardenoDeleteSession);
    VARDENO_FUNCTION(VardenoStartSession);
    VARDENO_FUNCTION(VardenoStopSession);
    VARDENO_FUNCTION(VardenoGetBasicSessionInformation);
    VARDENO_FUNCTION(VardenoSetFeaturesEnabled);
    VARDENO_FUNCTION(VardenoGetProcessInformation);
    VARDENO_FUNCTION(VardenoGetNetworkConnectionInformation);
    VARDENO_FUNCTION(VardenoSuspendProcessInjectedThreads);
    VARDENO_FUNCTION(VardenoResumeProcessInjectedThreads);
    VARDENO_FUNCTION(VardenoTerminateProcessInjectedThreads);
    VARDENO_FUNCTION(VardenoGetNumberOfModifiedFilesByConnection);
    VARDENO_FUNCTION(VardenoGetModifiedFilesByConnection);
    VARDENO_FUNCTION(VardenoGetNumberOfModifiedFilesByProcess);
    VARDENO_FUNCTION(VardenoGetModifiedFilesByProcess);
    VARDENO_FUNCTION(VardenoRestoreFilesModifiedByProcess);
    VARDENO_FUNCTION(VardenoCleanupSnapshotsByProcess);
    VARDENO_FUNCTION(VardenoAddFileMask);
    VARDENO_FUNCTION(VardenoRemoveFileMask);
    VARDENO_FUNCTION(VardenoSelfDefenseAddFileItem);
    VARDENO_FUNCTION(VardenoSelfDefenseAddFileItemEx);
    VARDENO_FUNCTION(VardenoSelfDefenseRemoveFileItem);
    VARDENO_FUNCTION(VardenoSelfDefenseAddRegistryItem);
    VARDENO_FUNCTION(VardenoSelfDefenseAddRegistryItemEx);
    VARDENO_FUNCTION(VardenoSelfDefenseRemoveRegistryItem);
    VARDENO_FUNCTION(VardenoSelfDefenseAddProcessItem);
    VARDENO_FUNCTION(VardenoSelfDefenseAddProcessItemEx);
    VARDENO_FUNCTION(VardenoSelfDefenseRemoveProcessItem);
    VARDENO_FUNCTION(VardenoSetProcessTrustStatus);
    VARDENO_FUNCTION(VardenoSetImageFileTrustStatus);
    VARDENO_FUNCTION(VardenoSetConnectionTrustStatus);
#undef VARDENO_FUNCTION
};

// Functions keeps a reference to the library, not a copy, so the library object has to outlive
// this one.
VardenoAPI::VardenoAPI(DynLib::DelayLoadedLibrary& library) : functions_(std::make_unique<Functions>(library)) {}

// Defaulted here and not in the class, because deleting Functions needs its complete type, which
// exists only in this source file. The body makes no library call of its own: stopping and
// deleting sessions and calling VardenoDone stay with the caller.
VardenoAPI::~VardenoAPI() = default;

std::uint32_t VardenoAPI::VardenoInit(std::uint32_t apiVersion)
{
    // Calls the bound object of the same name, not this method again, because the name is looked
    // up in Functions. The other methods rely on the same rule.
    return functions_->VardenoInit(apiVersion);
}

std::uint32_t VardenoAPI::VardenoDone()
{
    return functions_->VardenoDone();
}

// The session id is an output here, the one place where it is taken by non-const reference; the
// other session calls only read it.
std::uint32_t VardenoAPI::VardenoCreateSession(VardenoGuid& sessionId, const VardenoSessionParameters& parameters)
{
    return functions_->VardenoCreateSession(&sessionId, &parameters);
}

std::uint32_t VardenoAPI::VardenoDeleteSession(const VardenoGuid& sessionId)
{
    // The id is passed as const, so the caller's copy keeps its old value after the session is
    // deleted and has to be dropped by the caller.
    return functions_->VardenoDeleteSession(&sessionId);
}

std::uint32_t VardenoAPI::VardenoStartSession(const VardenoGuid& sessionId, std::uint8_t startMask)
{
    // The library takes the mask by address. It gets the address of this method's own parameter,
    // which is valid only until the call returns.
    return functions_->VardenoStartSession(&sessionId, &startMask);
}

std::uint32_t VardenoAPI::VardenoStopSession(const VardenoGuid& sessionId)
{
    return functions_->VardenoStopSession(&sessionId);
}

std::uint32_t VardenoAPI::VardenoGetBasicSessionInformation(const VardenoGuid& sessionId,
                                                            VardenoBasicSessionInformation& information)
{
    // Only the start of the buffer is passed, with no length. The size of
    // VardenoBasicSessionInformation therefore has to cover all that the library writes.
    return functions_->VardenoGetBasicSessionInformation(&sessionId, information.data());
}

std::uint32_t VardenoAPI::VardenoSetFeaturesEnabled(const VardenoGuid& sessionId, std::uint32_t feature,
                                                    std::uint8_t enabled)
{
    // The feature goes by address but the flag by value, as the library's signature wants; the two
    // are not interchangeable.
    return functions_->VardenoSetFeaturesEnabled(&sessionId, &feature, enabled);
}

std::uint32_t VardenoAPI::VardenoGetProcessInformation(std::uint64_t processId, VardenoProcessInformation& information)
{
    // Takes no session id, like the connection query below: the process id alone selects the
    // record.
    return functions_->VardenoGetProcessInformation(processId, &information);
}

std::uint32_t VardenoAPI::VardenoGetNetworkConnectionInformation(std::uint64_t connectionId,
                                                                 VardenoNetworkConnectionInformation& information)
{
    return functions_->VardenoGetNetworkConnectionInformation(connectionId, &information);
}

std::uint32_t VardenoAPI::VardenoSuspendProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId)
{
    return functions_->VardenoSuspendProcessInjectedThreads(&sessionId, processId);
}

std::uint32_t VardenoAPI::VardenoResumeProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId)
{
    return functions_->VardenoResumeProcessInjectedThreads(&sessionId, processId);
}

std::uint32_t VardenoAPI::VardenoTerminateProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId)
{
    return functions_->VardenoTerminateProcessInjectedThreads(&sessionId, processId);
}

std::uint32_t VardenoAPI::VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid& sessionId,
                                                                      std::uint64_t connectionId, std::uint32_t& count)
{
    // The count is fetched by a call of its own, so nothing here ties it to a later
    // VardenoGetModifiedFilesByConnection; the list may differ by then.
    return functions_->VardenoGetNumberOfModifiedFilesByConnection(&sessionId, connectionId, &count);
}

std::uint32_t VardenoAPI::VardenoGetModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                              const VardenoModifiedFilesRange& range,
                                                              VardenoModifiedFiles* files, std::uint32_t& bufferSize)
{
    // The buffer pointer goes through as given, null included, and is not checked against the
    // size. The size is passed by address, so the caller sets it before the call and sees whatever
    // the library writes back.
    return functions_->VardenoGetModifiedFilesByConnection(&sessionId, connectionId, &range, files, &bufferSize);
}

std::uint32_t VardenoAPI::VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid& sessionId,
                                                                   std::uint64_t processId, std::uint32_t& count)
{
    return functions_->VardenoGetNumberOfModifiedFilesByProcess(&sessionId, processId, &count);
}

std::uint32_t VardenoAPI::VardenoGetModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                           const VardenoModifiedFilesRange& range,
                                                           VardenoModifiedFiles* files, std::uint32_t& bufferSize)
{
    // Same buffer contract as the connection variant: bufferSize has to describe the memory behind
    // files on entry and may hold another value afterwards.
    return functions_->VardenoGetModifiedFilesByProcess(&sessionId, processId, &range, files, &bufferSize);
}

std::uint32_t VardenoAPI::VardenoRestoreFilesModifiedByProcess(const VardenoGuid& sessionId, std::uint64_t processId)
{
    return functions_->VardenoRestoreFilesModifiedByProcess(&sessionId, processId);
}

std::uint32_t VardenoAPI::VardenoCleanupSnapshotsByProcess(const VardenoGuid& sessionId, std::uint64_t processId)
{
    return functions_->VardenoCleanupSnapshotsByProcess(&sessionId, processId);
}

std::uint32_t VardenoAPI::VardenoAddFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                             const std::uint32_t& maskType, const VardenoFileRange& range)
{
    // The mask type is the caller's object passed by address, not a copy. A literal works too,
    // since its temporary lives until the caller's full expression ends, which is after this call.
    return functions_->VardenoAddFileMask(&sessionId, Utf16(mask).c_str(), &maskType, &range);
}

std::uint32_t VardenoAPI::VardenoRemoveFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                                const std::uint32_t& maskType)
{
    // Takes the mask and its type but no range, so the range given to VardenoAddFileMask plays no
    // part in the request.
    return functions_->VardenoRemoveFileMask(&sessionId, Utf16(mask).c_str(), &maskType);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddFileItem(const VardenoGuid& sessionId, const std::wstring& path,
                                                        std::uint32_t desiredAccess)
{
    return functions_->VardenoSelfDefenseAddFileItem(&sessionId, Utf16(path).c_str(), desiredAccess);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddFileItemEx(const VardenoGuid& sessionId, const std::wstring& path,
                                                          std::uint32_t desiredAccess, std::uint32_t softwareCategory,
                                                          std::uint32_t softwareId)
{
    // The plain variant's arguments followed by the two software numbers, which are forwarded
    // without any check.
    return functions_->VardenoSelfDefenseAddFileItemEx(&sessionId, Utf16(path).c_str(), desiredAccess,
                                                       softwareCategory, softwareId);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseRemoveFileItem(const VardenoGuid& sessionId, const std::wstring& path)
{
    // Only the path is sent with the session id; the access value and software numbers used when
    // adding are not needed.
    return functions_->VardenoSelfDefenseRemoveFileItem(&sessionId, Utf16(path).c_str());
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddRegistryItem(const VardenoGuid& sessionId, const std::wstring& key,
                                                            const std::wstring& value, std::uint32_t desiredAccess)
{
    // Both converted strings are separate temporaries, and both live until the call returns. An
    // empty value name arrives as empty text, not as a null pointer.
    return functions_->VardenoSelfDefenseAddRegistryItem(&sessionId, Utf16(key).c_str(), Utf16(value).c_str(),
                                                         desiredAccess);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid& sessionId, const std::wstring& key,
                                                              const std::wstring& value, std::uint32_t desiredAccess,
                                                              std::uint32_t softwareCategory, std::uint32_t softwareId)
{
    return functions_->VardenoSelfDefenseAddRegistryItemEx(&sessionId, Utf16(key).c_str(), Utf16(value).c_str(),
                                                           desiredAccess, softwareCategory, softwareId);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid& sessionId, const std::wstring& key)
{
    // No value name can be given here, although adding takes one, so a caller cannot ask for the
    // removal of a single value under a key.
    return functions_->VardenoSelfDefenseRemoveRegistryItem(&sessionId, Utf16(key).c_str());
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddProcessItem(const VardenoGuid& sessionId, std::uint64_t process,
                                                           std::uint32_t processAccess, std::uint32_t threadAccess)
{
    return functions_->VardenoSelfDefenseAddProcessItem(&sessionId, process, processAccess, threadAccess);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseAddProcessItemEx(const VardenoGuid& sessionId, std::uint64_t process,
                                                             std::uint32_t processAccess, std::uint32_t threadAccess,
                                                             std::uint32_t softwareCategory, std::uint32_t softwareId)
{
    // The two access values are neighbours of the same type, process first and thread second, as
    // are the two software numbers; the compiler will not notice a swap.
    return functions_->VardenoSelfDefenseAddProcessItemEx(&sessionId, process, processAccess, threadAccess,
                                                          softwareCategory, softwareId);
}

std::uint32_t VardenoAPI::VardenoSelfDefenseRemoveProcessItem(const VardenoGuid& sessionId, std::uint64_t process)
{
    return functions_->VardenoSelfDefenseRemoveProcessItem(&sessionId, process);
}

std::uint32_t VardenoAPI::VardenoSetProcessTrustStatus(std::uint64_t processId, const std::uint32_t& trustStatus)
{
    // The three trust setters take no session id, and each passes the status by address, so the
    // caller's variable has to stay unchanged during the call.
    return functions_->VardenoSetProcessTrustStatus(processId, &trustStatus);
}

std::uint32_t VardenoAPI::VardenoSetImageFileTrustStatus(const std::wstring& imagePath,
                                                         const std::uint32_t& trustStatus)
{
    // Selects by image path instead of by a running process, hence the text conversion that the
    // other two setters do without.
    return functions_->VardenoSetImageFileTrustStatus(Utf16(imagePath).c_str(), &trustStatus);
}

std::uint32_t VardenoAPI::VardenoSetConnectionTrustStatus(std::uint64_t connectionId,
                                                          const std::uint32_t& trustStatus)
{
    return functions_->VardenoSetConnectionTrustStatus(connectionId, &trustStatus);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
