/*
 * Builds the driver monitor and the deferred constructors of its parts. Each Make...Factory
 * function returns a lambda that holds everything the part needs, so the part itself is made only
 * when the monitor's constructor calls the lambda. Executors, collections and collectors are held
 * as plain references and must outlive the lambda and what it makes, while sessions, driver API
 * handles, verifiers and file information are held as shared handles. MakeMonitor then passes the
 * finished factories and the owned collections to the constructor, converting one folder name on
 * the way.
 */
#include "service/windows/assembly/MonitorFactories.h"

#include "common/zlib/ZLibWrapper.h"
#include "detection/ml/MlService.h"
#include "platform/text/TextConversion.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/processmonitor/windows/ProcessMonitor.h"
#include "protection/registrymonitor/windows/RegistryMonitor.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// Nothing is created at this call, so the two executors, the process collection and the vendor
// collection must still be alive when the returned factory runs, not just while this function
// does.
Monitor::FileMonitorFactory MakeFileMonitorFactory(Async::ExecutorInterface& rulesExecutor,
                                                   Async::ExecutorInterface& restoreExecutor,
                                                   std::shared_ptr<Protection::SessionInterface> session,
                                                   std::shared_ptr<Protection::VardenoAPIInterface> api,
                                                   Protection::ProcessInfoCollectionInterface& processes,
                                                   Protection::VendorInfoCollectionInterface& vendors)
{
    // The two shared handles arrive by value and are moved into the closure, which spares a
    // reference count change; the four references are captured as they are and keep nothing alive.
    return [&rulesExecutor, &restoreExecutor, session = std::move(session), api = std::move(api), &processes,
            &vendors]() -> std::shared_ptr<Protection::FileMonitorInterface> {
        // The captured handles are copied here, not moved: the lambda is not mutable, so its
        // captures are const, and a further call would find them still filled.
        return Protection::Windows::FileMonitor::Create(rulesExecutor, restoreExecutor, session, api, processes,
                                                        vendors);
    };
}

// Four shared handles travel in the closure, while the executor, both collections and the
// statistics collector are borrowed. The parameter order here differs from the order in which the
// closure lists them.
Monitor::ProcessMonitorFactory MakeProcessMonitorFactory(
    Async::ExecutorInterface& rulesExecutor, std::shared_ptr<Protection::SessionInterface> session, Protection::ProcessInfoCollectionInterface& processes,
    Protection::VendorInfoCollectionInterface& vendors, Metrics::StatisticsCollectorInterface& statistics,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
    std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<Protection::VardenoAPIInterface> api)
{
    return [&rulesExecutor, session = std::move(session), &processes, &vendors, &statistics,
            signatureVerifier = std::move(signatureVerifier), files = std::move(files),
            api = std::move(api)]() -> std::shared_ptr<Protection::ProcessMonitorInterface> {
        // The constructor takes the file information before the driver API, as the last two
        // arguments; the distinct handle types make the compiler reject a swap.
        return std::make_shared<Protection::Windows::ProcessMonitor>(rulesExecutor, session, processes, vendors,
                                                                     statistics, signatureVerifier, files, api);
    };
}

// Works like the file monitor's factory but needs one executor, since nothing made here is given
// the restore executor.
Monitor::RegistryMonitorFactory MakeRegistryMonitorFactory(Async::ExecutorInterface& rulesExecutor,
                                                           std::shared_ptr<Protection::SessionInterface> session,
                                                           std::shared_ptr<Protection::VardenoAPIInterface> api,
                                                           Protection::ProcessInfoCollectionInterface& processes,
                                                           Protection::VendorInfoCollectionInterface& vendors)
{
    return [&rulesExecutor, session = std::move(session), api = std::move(api), &processes,
            &vendors]() -> std::shared_ptr<Protection::RegistryMonitorInterface> {
        // A new monitor comes out of each call, sharing the session and the driver API with
        // whatever else holds those handles.
        return std::make_shared<Protection::Windows::RegistryMonitor>(rulesExecutor, session, api, processes,
                                                                      vendors);
    };
}

// Both parameters are borrowed, so the closure owns nothing and is cheap to copy into the monitor.
Monitor::StackTraceHandlerFactory MakeStackTraceHandlerFactory(Async::ExecutorInterface& mlExecutor,
                                                               Metrics::Windows::TelemetryCollectorInterface& telemetry)
{
    return [&mlExecutor, &telemetry]() -> std::shared_ptr<Protection::Windows::MlServiceInterface> {
        // The inflater is made inside the lambda, so each service made by this factory gets one
        // that it alone owns.
        return std::make_shared<Protection::MlService>(mlExecutor, telemetry, std::make_unique<ZLibWrapper>());
    };
}

// The three unique handles are empty in the caller afterwards, even when the constructor throws. A
// caller that still needs the collections must have taken their addresses before.
std::unique_ptr<Monitor> MakeMonitor(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                                     const std::string& recoveredFilesFolderUtf8,
                                     CommandLineParserInterface& commandLineParser,
                                     std::unique_ptr<PerfMonitorInterface> perfMonitor,
                                     std::unique_ptr<Protection::ProcessInfoCollectionInterface> processes,
                                     std::unique_ptr<Protection::VendorInfoCollectionInterface> vendors,
                                     std::shared_ptr<Protection::SessionInterface> session,
                                     std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
                                     std::shared_ptr<Protection::VardenoAPIInterface> api,
                                     std::shared_ptr<FileRestorationInterface> fileRestoration,
                                     const Monitor::FileMonitorFactory& makeFileMonitor,
                                     const Monitor::ProcessMonitorFactory& makeProcessMonitor,
                                     const Monitor::RegistryMonitorFactory& makeRegistryMonitor,
                                     const Monitor::StackTraceHandlerFactory& makeStackTraceHandler)
{
    // The factories are passed on as const references and not moved, so the caller's function
    // objects stay usable after the monitor is built.
    return std::make_unique<Monitor>(storageVolume, storageSizeMegabytes,
                                     Platform::Text::Utf8ToWide(recoveredFilesFolderUtf8), commandLineParser,
                                     std::move(perfMonitor), std::move(processes), std::move(vendors),
                                     std::move(session), std::move(signatureVerifier), std::move(api),
                                     std::move(fileRestoration), makeFileMonitor, makeProcessMonitor,
                                     makeRegistryMonitor, makeStackTraceHandler);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
