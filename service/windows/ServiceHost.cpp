/*
 * Carries one service through its life with the service control manager. Run enters the
 * dispatcher, which calls ServiceMain; that registers the control handler, reports start pending,
 * runs the owner's start callback and reports running. Controls that ask for a stop go out to the
 * owner through RequestStop, and Stop does the work and its reports. The status mutex guards the
 * status record and the stop mark, so that running is not reported once a stop has begun. The stop
 * event tells waiters that the stop is over, whether it succeeded or not.
 */
#include "service/windows/ServiceHost.h"

#include "common/logging/Logger.h"
#include "platform/errors/Win32Error.h"
#include "platform/errors/Win32ErrorCategory.h"
#include "platform/scm/DeviceInterfaceRecord.h"
#include "platform/text/TextConversion.h"

#include <cstring>
#include <string_view>
#include <system_error>

namespace Morvane::Dravik::Service::Windows {

namespace {

namespace Scm = Platform::Scm;
namespace Control = Platform::Scm::Control;

// True when the UTF-16 text has no unpaired surrogate, so that it converts without loss.
bool IsWellFormedUtf16(std::u16string_view text)
{
    // A high surrogate must be followed at once by a low one, and the pair is skipped together:
    // D83D DE00 passes, while D83D at the end of the text, or DE00 without a high surrogate before
    // it, fails.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The category matters as much as the code: ServiceMain compares it to tell a Win32 code, which
// can serve as the exit code, from other system errors.
void RaiseWin32Error(std::uint32_t code)
{
    Platform::SetLastError(code);
    throw std::system_error(static_cast<int>(code), Platform::Win32ErrorCategory());
}

ServiceHost::ServiceHost(std::string serviceName, StopRequestFunction requestStop)
    : ServiceImpl(std::move(serviceName), std::move(requestStop))
{
}

ServiceHost::~ServiceHost() = default;

void ServiceHost::WaitForStop()
{
    // Nobody sets the event of a service that never ran and was never stopped.
    if (serviceMainRan_ || stopEvent_.IsSet()) {
        stopEvent_.Wait();
    }
}

// Builds a fresh record and leaves status_ alone, so the stop reports do not carry over the
// controls accepted while running.
Scm::ServiceStatus ServiceHost::StatusOf(Scm::ServiceState state, std::uint32_t exitCode) const
{
    Scm::ServiceStatus status;
    status.serviceType = Scm::ServiceTypeOwnProcess;
    status.currentState = state;
    status.win32ExitCode = exitCode;
    return status;
}

void ServiceHost::Run(int, char**)
{
    const Scm::ServiceDispatchEntry entry{ServiceName(), [this](const auto&) { ServiceMain(); }};
    if (const std::uint32_t error = Scm::RunServiceDispatcher(entry); error != Platform::Error::Success) {
        RaiseWin32Error(error);
    }
}

void ServiceHost::ServiceMain()
{
    // Set before the start is tried, so that WaitForStop also waits when the start fails.
    serviceMainRan_ = true;
    // No exception may leave for the dispatcher; each becomes an exit code. A Win32 system_error
    // with code 5 stops the service with 5, while a std::runtime_error gives ExceptionInService.
    try {
        StartService();
    } catch (const std::system_error& error) {
        LOG_ERROR << "Exception in the service main: " << error.what();
        FailServiceMain(error.code().category() == Platform::Win32ErrorCategory()
                            ? static_cast<std::uint32_t>(error.code().value())
                            : Platform::Error::ExceptionInService);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception in the service main: " << error.what();
        FailServiceMain(Platform::Error::ExceptionInService);
    } catch (...) {
        LOG_ERROR << "Unknown exception in the service main";
        FailServiceMain(Platform::Error::ExceptionInService);
    }
}

void ServiceHost::StartService()
{
    std::uint32_t error = 0;
    const auto handle = Scm::RegisterServiceControlHandler(
        ServiceName(),
        [this](std::uint32_t control, std::uint32_t eventType, const void* eventData) {
            return HandleControl(control, eventType, eventData);
        },
        error);
    if (handle == 0) {
        RaiseWin32Error(error);
    }
    // Stored before any status report, because Stop and FailServiceMain, possibly on other
    // threads, take the handle from here.
    statusHandle_ = handle;
    {
        std::lock_guard lock(statusMutex_);
        status_ = StatusOf(Scm::ServiceState::StartPending);
        if (const auto reported = Scm::ReportServiceStatus(handle, status_); reported != Platform::Error::Success) {
            RaiseWin32Error(reported);
        }
    }
    // Without it the service only misses volume events.
    volumeNotification_ = Scm::RegisterVolumeNotification(handle, error);

    // Called without the status mutex, since the start may take long and a stop arriving meanwhile
    // needs that mutex to set its mark.
    if (startCallback && !startCallback()) {
        return;
    }
    const std::uint32_t accepted = InitialAcceptedControls();
    {
        std::lock_guard lock(statusMutex_);
        // A stop may have begun during the start callback. Checking the mark and reporting under
        // one lock keeps a running report from following that stop's own reports.
        if (stopBegun_) {
            return;
        }
        status_.currentState = Scm::ServiceState::Running;
        status_.controlsAccepted = accepted;
        if (const auto reported = Scm::ReportServiceStatus(handle, status_); reported != Platform::Error::Success) {
            RaiseWin32Error(reported);
        }
    }
    // Runs after the lock is released: ReportAcceptedControls takes the same mutex, which is not
    // recursive, so calling it from here under the lock would deadlock.
    OnRunning();
}

// The service main failed: the service stops with the error as its exit code.
void ServiceHost::FailServiceMain(std::uint32_t exitCode)
{
    // Set before the stop is requested, so that Stop finds a non-zero code and keeps it instead of
    // putting in ExceptionInService.
    exitCode_ = exitCode;
    try {
        RequestStop(TerminationReason::Exception);
    } catch (...) {
    }
    // The request may have thrown or left the stop unfinished. The stopped state is then reported
    // here, provided a handle was registered, and the event is set so that waiters are released.
    if (!stopEvent_.IsSet()) {
        {
            std::lock_guard lock(statusMutex_);
            stopBegun_ = true;
        }
        if (const auto handle = statusHandle_.load(); handle != 0) {
            Scm::ReportServiceStatus(handle, StatusOf(Scm::ServiceState::Stopped, exitCode));
        }
        stopEvent_.Set();
    }
}

std::uint32_t ServiceHost::HandleControl(std::uint32_t control, std::uint32_t eventType, const void* eventData)
{
    switch (control) {
    case Control::Stop:
        RequestStop(TerminationReason::ManualStop);
        return Platform::Error::Success;
    case Control::Shutdown:
    case Control::PreShutdown:
        RequestStop(TerminationReason::Shutdown);
        return Platform::Error::Success;
    case Control::Pause:
    case Control::Continue:
    case Control::ParamChange:
    case Control::NetBindAdd:
    case Control::NetBindRemove:
    case Control::NetBindEnable:
    case Control::NetBindDisable:
        return Platform::Error::CallNotImplemented;
    case Control::DeviceEvent:
        if (eventData != nullptr && (eventType == Scm::DeviceEvent::Arrival || eventType == Scm::DeviceEvent::RemoveComplete)) {
            Scm::DeviceInterfaceRecordHead head{};
            // Copies just the two leading fields, since the type must be known before the rest can
            // be read as a device-interface record.
            std::memcpy(&head, eventData, sizeof head.size + sizeof head.deviceType);
            if (head.deviceType == Scm::DeviceEvent::TypeDeviceInterface) {
                DispatchDeviceEvent(eventData, eventType == Scm::DeviceEvent::Arrival);
            }
        }
        return Platform::Error::Success;
    default:
        return Platform::Error::Success;
    }
}

void ServiceHost::DispatchDeviceEvent(const void* record, bool attached)
{
    Scm::DeviceInterfaceRecordHead head{};
    std::memcpy(&head, record, sizeof head);
    // The record must really hold as many bytes as its size field says. A size of 52 gives (52 -
    // 32) / 2 = 10 UTF-16 units; 32 or less gives an empty name, and the test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t units = head.size > 32 ? (head.size - 32) / 2 : 0;
    std::u16string name(units, u'\0');
    std::memcpy(name.data(), static_cast<const std::uint8_t*>(record) + Scm::DeviceInterfaceNameOffset, units * 2);
    const auto& callback = attached ? volumeAttachedCallback : volumeRemovedCallback;
    if (!callback || !IsWellFormedUtf16(name)) {
        return;
    }
    callback(Platform::Text::Utf16ToUtf8(name));
}

void ServiceHost::Stop(TerminationReason reason)
{
    {
        // Taking the mutex lets a running report already under way finish first; later ones see
        // the mark and are dropped.
        std::lock_guard lock(statusMutex_);
        stopBegun_ = true;
    }
    // A stop for an exception is reported as one, unless the service main has set its own error.
    if (reason == TerminationReason::Exception) {
        // Replaces the code only while it is still 0: an earlier 5 from the service main stays 5.
        std::uint32_t none = 0;
        exitCode_.compare_exchange_strong(none, Platform::Error::ExceptionInService);
    }
    // The stop event says that the stop is over, also when it fails on the way.
    struct SetOnExit {
        Platform::Sync::Event& event;
        ~SetOnExit() { event.Set(); }
    } setOnExit{stopEvent_};

    const auto handle = statusHandle_.load();
    // The exchange hands the handle to one caller only, so a second Stop does not unregister it
    // again.
    if (const auto notification = volumeNotification_.exchange(0); notification != 0) {
        Scm::UnregisterVolumeNotification(notification);
    }
    if (const auto error = Scm::ReportServiceStatus(handle, StatusOf(Scm::ServiceState::StopPending));
        error != Platform::Error::Success) {
        RaiseWin32Error(error);
    }
    if (stopCallback) {
        stopCallback(reason);
    }
    if (const auto error = Scm::ReportServiceStatus(handle, StatusOf(Scm::ServiceState::Stopped, exitCode_));
        error != Platform::Error::Success) {
        RaiseWin32Error(error);
    }
}

bool ServiceHost::StopHasBegun() const
{
    std::lock_guard lock(statusMutex_);
    return stopBegun_;
}

std::uint32_t ServiceHost::ReportAcceptedControls(std::uint32_t controls)
{
    std::lock_guard lock(statusMutex_);
    // A late change of controls is dropped and answered with success, so callers do not log an
    // error for a service that is stopping.
    if (stopBegun_) {
        return Platform::Error::Success;
    }
    status_.controlsAccepted = controls;
    // The state is set without looking at the old one, so a call before the start has finished
    // would report the service running too early.
    status_.currentState = Scm::ServiceState::Running;
    return Scm::ReportServiceStatus(statusHandle_, status_);
}

}  // namespace Morvane::Dravik::Service::Windows
