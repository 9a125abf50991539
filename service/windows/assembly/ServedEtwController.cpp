/*
 * Ties the trace bus server to a wrapped session controller, with one mutex around every start and
 * stop. The session comes up before the endpoint and goes down after it, and serving_ records
 * whether the server is running.
 */
#include "service/windows/assembly/ServedEtwController.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/device/ControlEndpoint.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "platform/trace/TraceBusServer.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace Trace = Platform::Trace;

std::string EndpointText()
{
    return Platform::Device::EndpointPath(Trace::kTraceBusEndpoint).string();
}

// A refusal names what the peer sent: escaped, so that it cannot start a line of its own.
void LogRefusal(std::string_view line)
{
    LOG_WARNING << Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(std::string(line)));
}

}  // namespace

// The refusal callback is a free function that takes no lock of this class, so a server thread can
// still log while Stop holds mutex_.
ServedEtwController::ServedEtwController(std::unique_ptr<EtwControllerInterface> controller)
    : controller_(std::move(controller)), server_(std::make_unique<Trace::TraceBusServer>(&LogRefusal))
{
}

ServedEtwController::~ServedEtwController()
{
    std::lock_guard lock(mutex_);
    StopServingLocked();
    // The server goes before the controller, so no endpoint is left when the session ends.
    server_.reset();
    controller_.reset();
}

bool ServedEtwController::Start()
{
    std::lock_guard lock(mutex_);
    // The controller is asked on each call, even while serving; if it now fails, an endpoint left
    // from an earlier Start is taken down.
    if (!controller_->Start()) {
        StopServingLocked();
        LOG_WARNING << "Trace bus endpoint " << EndpointText()
                    << " is not served: the trace session is not running";
        return false;
    }
    if (serving_) {
        return true;
    }
    // On a nonzero status serving_ stays false, so a later Start tries the endpoint again and a
    // Stop leaves the server alone.
    if (const std::uint32_t status = server_->Start(); status != 0) {
        LOG_ERROR << "Trace bus endpoint " << EndpointText() << " could not be served; events of other processes "
                  << "do not reach the trace session: " << Platform::Text::WideToUtf8(Platform::Win32ErrorText(status));
        return true;
    }
    serving_ = true;
    LOG_INFO << "Trace bus endpoint " << EndpointText() << " is served: events of other processes reach the trace "
             << "session";
    return true;
}

void ServedEtwController::Stop()
{
    std::lock_guard lock(mutex_);
    StopServingLocked();
    controller_->Stop();
}

// The caller must hold mutex_; it is not recursive, so locking it here again would block.
void ServedEtwController::StopServingLocked()
{
    if (!serving_) {
        return;
    }
    server_->Stop();
    serving_ = false;
    LOG_INFO << "Trace bus endpoint " << EndpointText() << " is no longer served";
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
