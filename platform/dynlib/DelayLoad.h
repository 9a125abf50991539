#pragma once

// Delay-loaded libraries: a library that is loaded when one of its functions is first called,
// with two program-wide hooks that decide where it is loaded from and what a failure becomes,
// as the linker's delay-load helper has them.
//
//   DelayLoadedLibrary driverApi("libvardeno_driver_api.so");
//   DelayLoadedFunction<int(int)> open(driverApi, "VardenoOpen");
//   open(3);   // loads the library and binds the function on the first call
//
// Binding a function:
// 1. While the library is not loaded: the notification hook gets PreLoadLibrary and may return
//    a loaded library. When it returns null it may refuse the library by setting info.lastError;
//    otherwise the library is loaded by its plain name from the default directories. A library
//    that is refused or cannot be loaded goes to the failure hook with FailLoadLibrary and the
//    error in info.lastError; a library that the failure hook returns is used.
// 2. The notification hook gets PreGetProcAddress and may return the function; otherwise it is
//    looked up by name. A missing function (and every import by ordinal, which this platform does
//    not have) goes to the failure hook with FailGetProcAddress; a function it returns is used.
// 3. When the failure hook returns null, std::system_error with the Win32 error is thrown; what
//    the hooks throw passes to the caller. A library is loaded once and kept for the process;
//    bindings of one library are serialised.

#include "platform/dynlib/DynamicLibrary.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Morvane::Platform::DynLib {

// Numbered as the linker's helper numbers its notifications.
enum class DelayLoadNotice : std::uint32_t {
    StartProcessing = 0,
    PreLoadLibrary = 1,
    PreGetProcAddress = 2,
    FailLoadLibrary = 3,
    FailGetProcAddress = 4,
    EndProcessing = 5,
};

struct DelayLoadInfo {
    std::string libraryName;     // as the import names it
    bool importByName = true;
    std::string procedureName;   // when imported by name
    std::uint32_t ordinal = 0;   // when imported by ordinal
    LibraryHandle library = nullptr;
    void* procedure = nullptr;
    std::uint32_t lastError = 0; // the Win32 error of the failure
};

using DelayLoadHook = void* (*)(DelayLoadNotice notice, DelayLoadInfo& info);

struct DelayLoadHooks {
    DelayLoadHook notify = nullptr;
    DelayLoadHook failure = nullptr;
};

// Installs the program's hooks (set once, before the first binding) and returns the previous ones.
DelayLoadHooks SetDelayLoadHooks(DelayLoadHooks hooks);

class DelayLoadedLibrary {
public:
    explicit DelayLoadedLibrary(std::string importName);
    DelayLoadedLibrary(const DelayLoadedLibrary&) = delete;
    DelayLoadedLibrary& operator=(const DelayLoadedLibrary&) = delete;

    const std::string& ImportName() const noexcept { return importName_; }
    void* Bind(const char* name);
    void* BindOrdinal(std::uint32_t ordinal);

private:
    void* Bind(DelayLoadInfo& info);
    void LoadLocked(DelayLoadInfo& info);

    std::string importName_;
    std::mutex mutex_;
    LibraryHandle library_ = nullptr;
};

template <class Signature>
class DelayLoadedFunction;

// A function of a delay-loaded library, bound on its first call.
template <class Result, class... Arguments>
class DelayLoadedFunction<Result(Arguments...)> {
public:
    using Pointer = Result (*)(Arguments...);

    DelayLoadedFunction(DelayLoadedLibrary& library, const char* name) : library_(library), name_(name) {}

    Result operator()(Arguments... arguments) { return Get()(arguments...); }

    Pointer Get()
    {
        Pointer function = function_.load(std::memory_order_acquire);
        if (function == nullptr) {
            function = reinterpret_cast<Pointer>(library_.Bind(name_));
            function_.store(function, std::memory_order_release);
        }
        return function;
    }

private:
    DelayLoadedLibrary& library_;
    const char* name_;
    std::atomic<Pointer> function_{nullptr};
};

}  // namespace Morvane::Platform::DynLib
