#pragma once

// The driver monitor and the four factories its constructor calls once each: the file, process
// and registry monitors and the stack-trace handler (the ML service).
//
//   auto monitor = MakeMonitor(L"C:\\", 2048, recoveredFolderUtf8, parser, std::move(perf), std::move(processes),
//                              std::move(vendors), session, verifier, api, restoration,
//                              MakeFileMonitorFactory(rules, restore, session, api, processesRef, vendorsRef), ...);
//
// The factories bind plain references to the collections the monitor takes over: those live on
// the heap and keep their address when the monitor takes the owning handles.

#include <cstdint>
#include <memory>
#include <string>

#include "common/async/ExecutorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "protection/monitor/windows/Monitor.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

using Protection::Windows::Monitor;

// A Windows::FileMonitor on the "rules" and "restore" executors.
Monitor::FileMonitorFactory MakeFileMonitorFactory(Async::ExecutorInterface& rulesExecutor,
                                                   Async::ExecutorInterface& restoreExecutor,
                                                   std::shared_ptr<Protection::SessionInterface> session,
                                                   std::shared_ptr<Protection::VardenoAPIInterface> api,
                                                   Protection::ProcessInfoCollectionInterface& processes,
                                                   Protection::VendorInfoCollectionInterface& vendors);

// A Windows::ProcessMonitor whose image lists go to the "rules" executor.
Monitor::ProcessMonitorFactory MakeProcessMonitorFactory(
    Async::ExecutorInterface& rulesExecutor, std::shared_ptr<Protection::SessionInterface> session, Protection::ProcessInfoCollectionInterface& processes,
    Protection::VendorInfoCollectionInterface& vendors, Metrics::StatisticsCollectorInterface& statistics,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
    std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<Protection::VardenoAPIInterface> api);

// A Windows::RegistryMonitor on the "rules" executor.
Monitor::RegistryMonitorFactory MakeRegistryMonitorFactory(Async::ExecutorInterface& rulesExecutor,
                                                           std::shared_ptr<Protection::SessionInterface> session,
                                                           std::shared_ptr<Protection::VardenoAPIInterface> api,
                                                           Protection::ProcessInfoCollectionInterface& processes,
                                                           Protection::VendorInfoCollectionInterface& vendors);

// An MlService on the "ml" executor with a new zlib inflater of its own.
Monitor::StackTraceHandlerFactory MakeStackTraceHandlerFactory(Async::ExecutorInterface& mlExecutor,
                                                               Metrics::Windows::TelemetryCollectorInterface& telemetry);

// The recovered-files folder comes as UTF-8 text and reaches the monitor as wide text (empty stays
// empty). Throws what the monitor's constructor throws.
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
                                     const Monitor::StackTraceHandlerFactory& makeStackTraceHandler);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
