/*
 * Carries out one registration switch as an ordered series of changes to the COM class data, the
 * AppID and the Windows service. RunRegistration picks the order and ends at the first step that
 * fails, leaving the earlier steps in place. The contract functions give Win32 statuses, which
 * pass through FromStatus; the service helpers give a bool, write their own message to the stream
 * and become E_FAIL.
 */
#include "kernel/win/vardeno/control/service/Registration.h"

#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"
#include "platform/com/ComTypes.h"
#include "platform/errors/Win32Error.h"
#include "platform/scm/ServiceManager.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::Vardeno::Control {

namespace {

namespace Scm = Platform::Scm;
namespace Com = Platform::Com;

constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
constexpr std::uint32_t kServiceMarkedForDelete = 1072;

std::string ServiceName()
{
    return Platform::Text::WideToUtf8(Contract::kServiceName);
}

void MessageBox(std::wostream& messages, const wchar_t* text)
{
    messages << Contract::kServiceName << L": " << text << L'\n';
}

// Stops (without waiting for more than the stop) and deletes the service when it is installed.
bool RemoveService(std::wostream& messages)
{
    Scm::ServiceConfig config;
    const std::uint32_t query = Scm::QueryServiceConfig(ServiceName(), config);
    // A service that is not installed counts as removed, so a first registration and a repeated
    // unregistration both go on without a message.
    if (query == kServiceDoesNotExist || query == Platform::Error::FileNotFound) {
        return true;
    }
    if (query != Platform::Error::Success) {
        MessageBox(messages, L"Could not open service");
        return false;
    }
    Scm::ServiceStatus status;
    const std::uint32_t stop = Scm::ControlService(ServiceName(), Scm::Control::Stop, status);
    // A service that is not running (1062) or cannot take the control now (1061) can still be
    // deleted, so these two do not end the removal.
    if (stop != Platform::Error::Success && stop != kServiceNotActive && stop != kServiceCannotAcceptControl) {
        MessageBox(messages, L"Could not stop service");
        return false;
    }
    const std::uint32_t deleted = Scm::DeleteService(ServiceName());
    // 1072 means an earlier delete is already pending, which is as good as a new one here.
    if (deleted != Platform::Error::Success && deleted != kServiceMarkedForDelete) {
        MessageBox(messages, L"Could not delete service");
        return false;
    }
    return true;
}

bool CreateService(const std::wstring& modulePath, std::wostream& messages)
{
    Scm::ServiceConfig config;
    // The quotes keep a path with spaces, such as C:\Program Files\x.exe, in one piece when the
    // command line is split.
    config.imagePath = "\"" + Platform::Text::WideToUtf8(modulePath) + "\"";
    config.startType = Scm::StartType::Demand;
    config.displayName = ServiceName();
    if (Scm::CreateService(ServiceName(), config) != Platform::Error::Success) {
        MessageBox(messages, L"Could not start service");
        return false;
    }
    return true;
}

std::uint32_t FromStatus(std::uint32_t status)
{
    return Com::HResultFromWin32(status);
}

}  // namespace

std::uint32_t RunRegistration(ServiceSwitch registration, const std::wstring& modulePath, std::wostream& messages)
{
    switch (registration) {
    case ServiceSwitch::UnregServer:
    case ServiceSwitch::UnregServerPerUser: {
        // The AppID goes last, so it is still there when the class data or the service could not
        // be removed.
        if (const std::uint32_t status = Contract::UnregisterClassData(); status != 0) {
            return FromStatus(status);
        }
        if (!RemoveService(messages)) {
            return Com::HResult::Fail;
        }
        return FromStatus(Contract::RemoveAppId());
    }
    case ServiceSwitch::RegServer:
    case ServiceSwitch::RegServerPerUser: {
        if (!RemoveService(messages)) {
            return Com::HResult::Fail;
        }
        // LocalService is cleared before the class is registered, because its presence makes the
        // program run as a Windows service instead of a local server.
        if (const std::uint32_t status = Contract::SetLocalService(std::nullopt); status != 0) {
            return FromStatus(status);
        }
        return FromStatus(Contract::RegisterClassData(modulePath));
    }
    case ServiceSwitch::Service: {
        if (!RemoveService(messages)) {
            return Com::HResult::Fail;
        }
        if (const std::uint32_t status = Contract::RegisterClassData(modulePath); status != 0) {
            return FromStatus(status);
        }
        if (const std::uint32_t status = Contract::SetLocalService(Contract::kServiceName); status != 0) {
            return FromStatus(status);
        }
        // The service is created once the class data and LocalService are in place, so a failure
        // before this point leaves no new service behind.
        return CreateService(modulePath, messages) ? Com::HResult::Ok : Com::HResult::Fail;
    }
    case ServiceSwitch::None:
        break;
    }
    return Com::HResult::Ok;
}

}  // namespace Morvane::Kernel::Vardeno::Control
