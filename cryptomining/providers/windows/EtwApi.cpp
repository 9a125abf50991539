/*
 * Loads two system libraries at run time and publishes four trace functions from them through
 * process-wide atomic entries, so that the controller and the event decoder can reach them without
 * linking to them. A binding counts only when both libraries and the four functions are there; a
 * partial one is undone before the load returns. bindingMutex guards loading, release and the
 * query, while callers read the entries without it.
 */
#include "cryptomining/providers/windows/EtwApi.h"

#include "common/logging/Logger.h"

#include <memory>
#include <mutex>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

std::atomic<EnableTraceEx2Function> EnableTraceEx2Entry{nullptr};
std::atomic<TdhGetEventInformationFunction> TdhGetEventInformationEntry{nullptr};
std::atomic<TdhGetPropertySizeFunction> TdhGetPropertySizeEntry{nullptr};
std::atomic<TdhGetPropertyFunction> TdhGetPropertyEntry{nullptr};

namespace {

namespace Trace = Platform::Trace;

std::mutex bindingMutex;
std::unique_ptr<EtwApi> binding;

// Works for a complete binding and for one that BindApi left half done. The entries are cleared
// before the libraries are freed, so that no entry points into an unloaded library.
void Release(std::unique_ptr<EtwApi>& api)
{
    if (!api) return;
    EnableTraceEx2Entry = nullptr;
    TdhGetEventInformationEntry = nullptr;
    TdhGetPropertySizeEntry = nullptr;
    TdhGetPropertyEntry = nullptr;
    if (api->traceLibrary != nullptr) Trace::FreeTraceLibrary(api->traceLibrary);
    if (api->dataHelperLibrary != nullptr) Trace::FreeTraceLibrary(api->dataHelperLibrary);
    api.reset();
}

template <typename Function>
bool Bind(Trace::TraceLibrary library, const char* name, std::atomic<Function>& entry)
{
    entry = reinterpret_cast<Function>(Trace::FindTraceFunction(library, name));
    if (entry.load() != nullptr) return true;
    LOG_ERROR << "Failed to load required ETW function: " << name;
    return false;
}

void BindApi(EtwApi& api)
{
    api.traceLibrary = Trace::LoadTraceLibrary(u"Advapi32");
    // Sechost is tried only when Advapi32 does not load, not when the function is missing from it.
    if (api.traceLibrary == nullptr) api.traceLibrary = Trace::LoadTraceLibrary(u"Sechost");
    if (api.traceLibrary == nullptr) {
        LOG_ERROR << " Failed to load Event Trace API library.";
        return;
    }
    api.dataHelperLibrary = Trace::LoadTraceLibrary(u"Tdh");
    if (api.dataHelperLibrary == nullptr) {
        LOG_ERROR << " Failed to load Event Trace Data Helper API library.";
        return;
    }
    if (!Bind(api.traceLibrary, "EnableTraceEx2", EnableTraceEx2Entry) ||
        !Bind(api.dataHelperLibrary, "TdhGetEventInformation", TdhGetEventInformationEntry) ||
        !Bind(api.dataHelperLibrary, "TdhGetPropertySize", TdhGetPropertySizeEntry) ||
        !Bind(api.dataHelperLibrary, "TdhGetProperty", TdhGetPropertyEntry))
        return;
    api.loaded = true;
}

}  // namespace

bool LoadEtwApi()
{
    std::lock_guard lock(bindingMutex);
    // Release is used here, not ReleaseEtwApi, because the lock is already held and std::mutex is
    // not recursive.
    Release(binding);
    auto api = std::make_unique<EtwApi>();
    BindApi(*api);
    if (api->loaded)
        binding = std::move(api);
    else
        Release(api);
    return binding != nullptr;
}

void ReleaseEtwApi()
{
    std::lock_guard lock(bindingMutex);
    Release(binding);
}

bool HasEtwApi()
{
    std::lock_guard lock(bindingMutex);
    return binding != nullptr;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
