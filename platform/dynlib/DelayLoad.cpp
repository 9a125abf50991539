/*
 * Binds procedures of a library that is loaded only when the first one is asked for. Both public
 * forms fill a DelayLoadInfo and hand it to one shared Bind, which loads if needed and then looks
 * up the procedure. Hooks shared by all libraries may supply either result beforehand or after a
 * failure; what they do not rescue ends in a std::system_error.
 */
#include "platform/dynlib/DelayLoad.h"

#include "platform/errors/Win32Error.h"
#include "platform/errors/Win32ErrorCategory.h"

#include <system_error>

namespace Morvane::Platform::DynLib {

namespace {

std::mutex hooksMutex;
DelayLoadHooks installedHooks;

DelayLoadHooks Hooks()
{
    // The copy lets hooks run without this lock, so a hook may itself call SetDelayLoadHooks.
    std::lock_guard lock(hooksMutex);
    return installedHooks;
}

void* Call(DelayLoadHook hook, DelayLoadNotice notice, DelayLoadInfo& info)
{
    // A missing hook counts as one that returned null, which means carry on.
    return hook != nullptr ? hook(notice, info) : nullptr;
}

[[noreturn]] void Throw(const DelayLoadInfo& info)
{
    const std::string what = info.importByName ? "Delay load of " + info.procedureName + " from " + info.libraryName
                                               : "Delay load of ordinal " + std::to_string(info.ordinal) + " from " +
                                                     info.libraryName;
    throw std::system_error(static_cast<int>(info.lastError), Win32ErrorCategory(), what);
}

}  // namespace

DelayLoadHooks SetDelayLoadHooks(DelayLoadHooks hooks)
{
    std::lock_guard lock(hooksMutex);
    const DelayLoadHooks previous = installedHooks;
    installedHooks = hooks;
    return previous;
}

DelayLoadedLibrary::DelayLoadedLibrary(std::string importName) : importName_(std::move(importName)) {}

void* DelayLoadedLibrary::Bind(const char* name)
{
    DelayLoadInfo info;
    info.importByName = true;
    info.procedureName = name != nullptr ? name : "";
    return Bind(info);
}

void* DelayLoadedLibrary::BindOrdinal(std::uint32_t ordinal)
{
    DelayLoadInfo info;
    info.importByName = false;
    info.ordinal = ordinal;
    return Bind(info);
}

void DelayLoadedLibrary::LoadLocked(DelayLoadInfo& info)
{
    const DelayLoadHooks hooks = Hooks();
    LibraryHandle library = Call(hooks.notify, DelayLoadNotice::PreLoadLibrary, info);
    // A notify hook that returns null but sets lastError prevents the load and leads straight to
    // the failure hook.
    if (library == nullptr && info.lastError == Error::Success) {
        library = LoadLibrary(importName_);
        if (library == nullptr) {
            info.lastError = GetLastError();
        }
    }
    if (library == nullptr) {
        library = Call(hooks.failure, DelayLoadNotice::FailLoadLibrary, info);
        if (library == nullptr) {
            // Throwing leaves library_ null, so the next bind tries to load again.
            Throw(info);
        }
    }
    library_ = library;
}

void* DelayLoadedLibrary::Bind(DelayLoadInfo& info)
{
    std::lock_guard lock(mutex_);
    info.libraryName = importName_;
    if (library_ == nullptr) {
        LoadLocked(info);
    }
    info.library = library_;
    // Clears an error left by a load that the failure hook rescued.
    info.lastError = Error::Success;
    const DelayLoadHooks hooks = Hooks();
    void* procedure = Call(hooks.notify, DelayLoadNotice::PreGetProcAddress, info);
    if (procedure == nullptr) {
        // Only names are looked up here; an ordinal must come from a hook or ends as ProcNotFound.
        procedure = info.importByName ? FindFunction(library_, info.procedureName.c_str()) : nullptr;
        if (procedure == nullptr) {
            info.lastError = info.importByName ? GetLastError() : Error::ProcNotFound;
            procedure = Call(hooks.failure, DelayLoadNotice::FailGetProcAddress, info);
            if (procedure == nullptr) {
                Throw(info);
            }
        }
    }
    info.procedure = procedure;
    return procedure;
}

}  // namespace Morvane::Platform::DynLib
