// The test service: the service wrapper with its stop-prevention and crash-dump policies and an
// empty backend, so that the service shell can be tried through sc:
//
//   sc create MorvaneTervalisService binPath= /path/to/tervalis_test_service
//   sc start MorvaneTervalisService          (RUNNING, accepting shutdown only)
//   sc stop MorvaneTervalisService           (refused: 1052)
//   reg add HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService
//       /v 0693441e-5359-45b7-95cb-19ae4a5437f0 /t REG_QWORD /d 0x4D6F7276616E6531 /f
//   sc stop MorvaneTervalisService           (STOPPED)
//
// Its log goes to the standard error stream, which the manager keeps in the service's
// output.log under the machine root. Started without sc, it fails with 1063.

#include "common/logging/LoggerBackend.h"
#include "service/windows/DriverApiLoading.h"
#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"
#include "service/windows/ServiceStopPreventionPolicy.h"
#include "service/windows/WindowsServiceImpl.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <atomic>
#include <iostream>
#include <system_error>

namespace {

using namespace Morvane::Dravik;
using Service::TerminationReason;

void LogToStandardError()
{
    namespace sinks = boost::log::sinks;
    Logging::RegisterCommonAttributes();
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(Logging::MakeLogLineFormatter());
    boost::log::core::get()->add_sink(sink);
}

const char* ReasonText(TerminationReason reason)
{
    switch (reason) {
    case TerminationReason::Exception: return "Tervalis service has encountered an exception";
    case TerminationReason::Shutdown: return "Machine is shutting down";
    case TerminationReason::ManualStop: return "Tervalis service has been manually stopped";
    }
    return "Unexpected reason given";
}

// The service's owner, with the run states of the real program: 0 idle, 2 running, 3 started,
// 4 stopping, 1 stopped.
class TestService {
public:
    TestService() : wrapper_("Tervalis", [this](TerminationReason reason) { RequestStop(reason); })
    {
        wrapper_.startCallback = [this] {
            int expected = 2;
            if (!state_.compare_exchange_strong(expected, 3)) {
                return false;
            }
            LOG_INFO << "Test service has started";
            return true;
        };
        wrapper_.stopCallback = [this](TerminationReason reason) {
            LOG_INFO << ReasonText(reason);
            int expected = 4;
            return state_.compare_exchange_strong(expected, 1);
        };
        wrapper_.volumeAttachedCallback = [](const std::string& name) {
            LOG_INFO << "Device interface " << name << " has been attached";
        };
        wrapper_.volumeRemovedCallback = [](const std::string& name) {
            LOG_INFO << "Device interface " << name << " has been removed";
        };
    }

    ~TestService()
    {
        RequestStop(TerminationReason::ManualStop);
        wrapper_.startCallback = nullptr;
        wrapper_.stopCallback = nullptr;
        wrapper_.volumeAttachedCallback = nullptr;
        wrapper_.volumeRemovedCallback = nullptr;
    }

    int Run(int argc, char** argv)
    {
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, 2)) {
            return 1;
        }
        try {
            wrapper_.Run(argc, argv);
            return 0;
        } catch (const std::system_error& error) {
            std::cerr << "The service control dispatcher could not be entered: " << error.what() << std::endl;
            RequestStop(TerminationReason::ManualStop);
            const int low = error.code().value() & 0xFF;
            return low != 0 ? low : 1;
        }
    }

    void RequestStop(TerminationReason reason)
    {
        int running = 2;
        int started = 3;
        if (!state_.compare_exchange_strong(running, 4) && !state_.compare_exchange_strong(started, 4)) {
            return;
        }
        try {
            wrapper_.Stop(reason);
        } catch (...) {
        }
    }

private:
    std::atomic<int> state_{0};
    Service::Windows::ServiceImpl<Tervalis::ServiceStopPreventionPolicy, Tervalis::ServiceFullMemoryCrashDumpPolicy>
        wrapper_;
};

}  // namespace

int main(int argc, char** argv)
{
    LogToStandardError();
    Tervalis::InstallDelayLoadHooks();
    TestService service;
    return service.Run(argc, argv);
}
