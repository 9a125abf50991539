// The test helper that collects the process logger's records: a capture may go while another
// thread still logs (a fixture's server stops after the test body's capture has gone).

#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "common/testing/LogCapture.h"

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace Morvane::Testing::LogCaptureTests {
namespace {

namespace logging = boost::log;

// Takes every record and keeps none: while it is in the logging core, the core's own sink (the
// standard error stream) stays quiet between captures.
class Discarding : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view&) {}
};

// Run in the ThreadSanitizer build this shows the fault: a capture whose sink was let go as it
// went, while the other thread was handing that sink a record, was a data race there.
TEST(ScopedLogCapture, CapturesComeAndGoWhileAnotherThreadLogs)
{
    const auto quiet = boost::make_shared<logging::sinks::synchronous_sink<Discarding>>();
    logging::core::get()->add_sink(quiet);
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread logger([&] {
        while (!stop.load()) {
            LOG_INFO << "from the other thread";
            logged.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        ScopedLogCapture capture;
        const int before = logged.load();
        while (logged.load() < before + 2) {
            std::this_thread::yield();
        }
        LOG_INFO << "from the test";
        EXPECT_TRUE(capture.Contains("from the test")) << round;
        EXPECT_TRUE(capture.Contains("from the other thread")) << round;
    }
    stop.store(true);
    logger.join();
    logging::core::get()->remove_sink(quiet);
}

TEST(ScopedLogCapture, EachCaptureHasWhatCameWhileItLived)
{
    ScopedLogCapture outer;
    LOG_INFO << "first";
    {
        ScopedLogCapture inner;
        LOG_WARNING << "second";
        EXPECT_EQ(inner.Messages(), std::vector<std::string>{"second"});
        EXPECT_EQ(inner.SeverityOf("second"), Dravik::Logging::Severity::Warning);
        inner.Clear();
        EXPECT_TRUE(inner.Records().empty());
    }
    LOG_INFO << "third";
    EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"first", "second", "third"}));
}

// A logging manager that ends removes every sink of the logging core: a capture made later
// still has its records.
TEST(ScopedLogCapture, CapturesAfterALoggingManagerEnded)
{
    {
        ScopedLogCapture before;
        Dravik::Logging::LoggingManager manager;
    }
    ScopedLogCapture after;
    LOG_INFO << "after the manager";
    EXPECT_EQ(after.Messages(), std::vector<std::string>{"after the manager"});
}

}  // namespace
}  // namespace Morvane::Testing::LogCaptureTests
