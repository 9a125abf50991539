/*
 * Runs a real-time trace session and passes its events to two providers. Start opens the consumer,
 * starts the session, enables the providers and launches a thread on which ProcessTrace calls
 * HandleEventRecord; that function finds the controller through a global pointer and calls
 * OnEventRecord, which picks providers by GUID. Stopping undoes these steps and joins the thread.
 * mutex_ serialises starting and stopping, but the event path does not take it, so the join can
 * wait for an event in progress while the mutex is held.
 */
#include "cryptomining/providers/windows/EtwController.h"

#include "common/logging/Logger.h"
#include "cryptomining/providers/windows/EtwApi.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <atomic>
#include <exception>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;

// OpenTrace takes a plain function, which cannot carry an object, so the callback finds its
// controller here. Events that arrive while this is null are dropped.
std::atomic<EtwController*> controllerInstance{nullptr};

std::string NameOf(const EtwProviderInterface& provider)
{
    return Platform::Text::WideToUtf8(provider.GetName());
}

}  // namespace

void SetEtwControllerInstance(EtwController* controller)
{
    controllerInstance = controller;
}

void HandleEventRecord(const Trace::EventRecord* record)
{
    EtwController* controller = controllerInstance.load();
    if (controller != nullptr && record != nullptr) controller->OnEventRecord(*record);
}

EtwController::EtwController(std::unique_ptr<EtwSessionConfig> config,
                             std::unique_ptr<EtwProviderInterface> dnsProvider,
                             std::unique_ptr<EtwProviderInterface> ipProvider)
    : config_(std::move(config))
{
    providers_.push_back(std::move(dnsProvider));
    providers_.push_back(std::move(ipProvider));
    SetEtwControllerInstance(this);
    // A failed binding does not make construction fail: the object exists, and Start answers false
    // because HasEtwApi finds no binding.
    if (!LoadEtwApi()) LOG_ERROR << "Failed to start event trace session. " << "Not supported on this platform.";
}

EtwController::~EtwController()
{
    {
        std::lock_guard lock(mutex_);
        if (running_) StopLocked();
    }
    // Stopping has to come first, because DisableProviders calls EnableTraceEx2 through the entry
    // that this clears.
    ReleaseEtwApi();
    // compare_exchange_strong overwrites its expected value on a mismatch, so it gets a local
    // copy; the registration of a newer controller stays in place.
    EtwController* self = this;
    controllerInstance.compare_exchange_strong(self, nullptr);
}

std::uint32_t EtwController::OpenConsumerTrace()
{
    consumerRecord_ = Trace::EventTraceLogfile{};
    consumerRecord_.LoggerName = config_->Name16().c_str();
    consumerRecord_.LogFileName = nullptr;
    consumerRecord_.ProcessTraceMode = Trace::kProcessTraceModeEventRecord | Trace::kProcessTraceModeRealTime;
    consumerRecord_.EventRecordCallback = &HandleEventRecord;
    consumerHandle_ = Trace::OpenTrace(&consumerRecord_);
    if (consumerHandle_ == Trace::kInvalidTraceHandle) {
        const std::uint32_t error = Platform::GetLastError();
        if (error == Trace::kTraceAccessDenied) LOG_ERROR << "Failed to open ETW trace due to insufficient privileges";
        return error;
    }
    return 0;
}

std::uint32_t EtwController::StartSession()
{
    if (const std::uint32_t built = config_->BuildProperties(); built != 0) return built;
    std::uint32_t status = Trace::StartTrace(&sessionHandle_, config_->Name16(), config_->Properties());
    if (status != Trace::kTraceAlreadyExists) return status;
    // A session can outlive the process that started it, so one of the same name may be left from
    // an earlier run. It is stopped and the start is tried once more; a second failure goes to the
    // caller.
    LOG_WARNING << "Trace session already exists. Attempting to restart trace session.";
    const std::uint32_t stopped = StopSession();
    if (stopped != 0) {
        LOG_ERROR << "Failed to stop existing trace session.";
        return stopped;
    }
    // StopSession changed the property block and ControlTrace writes its results into it, so it is
    // built again before the second start.
    if (const std::uint32_t built = config_->BuildProperties(); built != 0) return built;
    return Trace::StartTrace(&sessionHandle_, config_->Name16(), config_->Properties());
}

std::uint32_t EtwController::StopSession()
{
    config_->Properties()->LogFileNameOffset = 0;
    return Trace::ControlTrace(sessionHandle_, config_->Name16(), config_->Properties(), Trace::kTraceControlStop);
}

std::uint32_t EtwController::EnableProviders()
{
    const EnableTraceEx2Function enable = EnableTraceEx2Entry.load();
    for (const auto& provider : providers_) {
        const std::uint32_t status =
            enable(sessionHandle_, &provider->GetGuid(), Trace::kProviderControlEnable, provider->GetLevel(),
                   provider->GetMatchAnyKeyword(), provider->GetMatchAllKeyword(), 0, nullptr);
        if (status == 0) {
            LOG_INFO << "Successfully enabled " << NameOf(*provider) << ".";
            continue;
        }
        if (status == Trace::kTraceAccessDenied)
            LOG_ERROR << "Failed to enable " << NameOf(*provider) << " due to insufficient privileges.";
        if (status == Trace::kTraceNoSystemResources)
            LOG_ERROR << "Failed to enable " << NameOf(*provider) << " due to exceeding max number of trace sessions.";
        LOG_ERROR << "Failed to enable " << NameOf(*provider) << ". Error: " << status;
        return status;
    }
    return 0;
}

// Goes on after a failure so that each provider gets its disable call; errors are only logged, and
// the answer is 0 in any case.
std::uint32_t EtwController::DisableProviders()
{
    const EnableTraceEx2Function enable = EnableTraceEx2Entry.load();
    for (const auto& provider : providers_) {
        const std::uint32_t status =
            enable(sessionHandle_, &provider->GetGuid(), Trace::kProviderControlDisable, 5, 0, 0, 0, nullptr);
        if (status != 0) LOG_ERROR << "Failed to disable " << NameOf(*provider) << ". Error: " << status;
    }
    return 0;
}

bool EtwController::Start()
{
    std::lock_guard lock(mutex_);
    if (running_) {
        LOG_INFO << "Event trace session is already running.";
        return true;
    }
    if (!HasEtwApi()) {
        LOG_ERROR << "Failed to start tracing. " << "Required ETW Functions were not loaded.";
        return false;
    }
    if (const std::uint32_t status = OpenConsumerTrace(); status != 0) {
        LOG_ERROR << "Failed to start consumer trace. Error: " << status;
        return false;
    }
    LOG_INFO << "Successfully started consumer trace.";

    bool sessionStarted = false;
    bool providersEnabled = false;
    // Undoes the steps marked as done, in reverse order. The consumer is already open when this is
    // defined, so its handle is closed without a flag; a session that failed to start is not
    // stopped here.
    const auto cleanUp = [&] {
        if (providersEnabled) DisableProviders();
        if (sessionStarted) StopSession();
        Trace::CloseTrace(consumerHandle_);
    };
    if (const std::uint32_t status = StartSession(); status != 0) {
        LOG_ERROR << "Failed to start trace session. Error: " << status;
        cleanUp();
        return false;
    }
    sessionStarted = true;
    LOG_INFO << "Successfully started trace session.";
    if (EnableProviders() != 0) {
        LOG_ERROR << "Failed to start ETW providers.";
        cleanUp();
        return false;
    }
    providersEnabled = true;
    LOG_INFO << "Successfully started ETW providers.";
    try {
        consumerThread_ = std::thread([this] { ConsumerThread(); });
    } catch (...) {
        cleanUp();
        throw;
    }
    LOG_INFO << "Event trace session is running.";
    running_ = true;
    return true;
}

void EtwController::ConsumerThread()
{
    LOG_INFO << "ETW consumer trace thread started.";
    const Trace::TraceHandle handle = consumerHandle_;
    // Blocks until the trace is closed or its session ends, and makes the event callbacks on this
    // thread.
    if (const std::uint32_t status = Trace::ProcessTrace(&handle, 1, nullptr, nullptr); status != 0)
        LOG_ERROR << "Failed to process trace. Error: " << status;
    LOG_INFO << "ETW consumer trace thread stopped.";
}

void EtwController::Stop()
{
    std::lock_guard lock(mutex_);
    if (running_) StopLocked();
}

// The caller holds mutex_ and has checked running_. Failures are logged and the next step still
// runs, so that the join is reached. A provider must not get here from OnEvent, since the consumer
// thread would then wait for itself.
void EtwController::StopLocked()
{
    DisableProviders();
    if (const std::uint32_t status = StopSession(); status != 0)
        LOG_ERROR << "Failed to stop trace session. Error: " << status;
    // CloseTrace reports a pending close while ProcessTrace has yet to return; that is normal
    // here, because the thread is joined only afterwards.
    if (const std::uint32_t status = Trace::CloseTrace(consumerHandle_);
        status != 0 && status != Trace::kTraceClosePending)
        LOG_ERROR << "Failed to stop consumer trace. Error: " << status;
    if (consumerThread_.joinable()) consumerThread_.join();
    LOG_INFO << "Event trace session has stopped.";
    running_ = false;
}

void EtwController::OnEventRecord(const Trace::EventRecord& record)
{
    for (const auto& provider : providers_) {
        if (!(provider->GetGuid() == record.EventHeader.ProviderId)) continue;
        // An exception must not unwind into ProcessTrace, which made this call through a plain
        // callback. Catching inside the loop also lets a further provider with the same GUID see
        // the event.
        try {
            provider->OnEvent(record);
        } catch (const std::exception& error) {
            LOG_ERROR << "Failed to handle ETW event of " << NameOf(*provider)
                      << ". Event ID: " << record.EventHeader.EventDescriptor.Id << ", Error: " << error.what();
        } catch (...) {
            LOG_ERROR << "Failed to handle ETW event of " << NameOf(*provider)
                      << ". Event ID: " << record.EventHeader.EventDescriptor.Id << ", Error: unknown exception";
        }
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
