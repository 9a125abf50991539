// The order of the backend build, over the recording build steps.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/util/XMLExceptMsgs.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/util/XMLUniDefs.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "config/xml/XmlLibrary.h"
#include "service/windows/assembly/Builder.h"
#include "service/windows/assembly/testing/RecordingBuildSteps.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

using Morvane::Testing::SharedCallLog;

// One expected call. Only `call` is compared; the number is there for the reader, so a wrong one
// fails no test.
struct StepCall {
    int step;  // the build's own step number: Build's in the first rows, then BuildBackend's
    const char* call;
};

// Build 1 to 3, BuildBackend 1 to 49, then Build 5.
const std::vector<StepCall> kBuildOrder = {
    {1, "CreateClock"}, {2, "InitializeXerces"}, {3, "CreateEncryptorFactory"},
    {2, "InitializeCurl"}, {3, "SetCurrentDirectory"}, {4, "GenerateDefaultFiles"},
    {5, "CreateConfigurationUpdaters"}, {6, "RecoverServiceSettings"}, {7, "CopyOldConfigRetention"},
    {8, "RecoverConfiguration"}, {9, "CreateCommandLineParser"}, {10, "CreateProcessInfoCollection"},
    {11, "CreateFileInfoProvider"}, {12, "CreateSignatureVerifier"}, {13, "CreateHashCalculator"},
    {13, "CreatePosixTime"}, {14, "CreateEnvironmentInfoProvider"}, {15, "CreateNamedExecutor analytics"},
    {15, "CreateAnalyticsCollector"}, {16, "CreateNamedExecutor telemetry"}, {16, "CreateTelemetryCollector"},
    {16, "SetQuentaTelemetryConfigPath"}, {16, "CreateExternalConfigReader"}, {17, "CreateSession"},
    {18, "CreateNamedExecutor statistics"}, {18, "CreateStatisticsSerializer"}, {19, "CreateStatisticsCollector"},
    {19, "RegisterFirstSettingsEvent"}, {20, "CreateNamedExecutor rules"}, {20, "CreateDriveNotifier"},
    {21, "CreateNamedExecutor restore"}, {21, "CreateExecutor ml"}, {21, "CreateNamedExecutor perf"},
    {21, "CreatePerfMonitor"}, {22, "CreateNamedExecutor http"}, {22, "CreateVendorInfoCollection"},
    {22, "CreateFileRestoration"}, {23, "CreateMonitor"}, {24, "SetSessionProtectionSwitches"},
    {25, "CreateTrustStatusChecker"}, {26, "CreateProcessFamilySuspender"}, {27, "CreateNamedExecutor cloud"},
    {27, "CreateCloudWhiteList"}, {28, "CreateExecutor client"}, {28, "CreateUserAlerter"},
    {29, "CreateNamedExecutor userAction"}, {29, "CreateUserActionManager"}, {30, "CreateSuspiciousProcessManager"},
    {31, "CreateUserFilteringLists"}, {32, "CreateHeuristicsEngine"}, {33, "CreateVardeno"},
    {34, "CreateProcessProtector"}, {34, "CreateRegistryProtector"}, {36, "CreateNamedExecutor CPEngine"},
    {36, "CreateCryptominingProviders"}, {37, "CreateNamedExecutor Visibility"}, {37, "CreateCryptominingEngine"},
    {38, "CreateNamedExecutor updates"}, {38, "CreateCdnUpdater"}, {39, "CreatePasswordProtector"},
    {40, "CreateRequestHandler"}, {41, "CreateAuthenticator"}, {42, "CreateAlertClient"},
    {42, "InstallAlertSink"}, {43, "CreatePosixTimeAdjustor"}, {44, "CreateLibraryServer"},
    {45, "CreateManagementServer"}, {46, "SubscribeConfigurationChanges"}, {47, "CreateUpdaterList"},
    {48, "CreateCoreTimer"}, {49, "CreateBackendCore"}, {5, "CreateService"},
};

// Gives the rows from the start through `last`, inclusive: "InitializeCurl" yields CreateClock,
// InitializeXerces, CreateEncryptorFactory and InitializeCurl. A name that is not in the table
// yields the whole table, so a misspelt one shows up as a mismatch in the caller.
std::vector<std::string> CallsUpTo(const std::string& last)
{
    std::vector<std::string> calls;
    for (const auto& row : kBuildOrder) {
        calls.emplace_back(row.call);
        // Tested after the append, which keeps `last` in the result. No call appears twice in the
        // table, so the first match is the right one.
        if (calls.back() == last) {
            break;
        }
    }
    return calls;
}

// GoogleTest makes a new fixture for each test, so log, steps and builder start fresh there, but
// not between the cases that one test loops over.
class BuilderTest : public ::testing::Test {
protected:
    std::unique_ptr<Tervalis::Windows::Service> Build()
    {
        auto logManager = std::make_unique<Logging::Testing::RecordingLoggingManager>(log_);
        // The address is taken before ownership moves into the builder. After a successful build
        // the steps object owns the manager and the pointer is good; after a failed one the
        // manager may be gone, so it must not be dereferenced.
        logManagerSeen_ = logManager.get();
        auto logCollector = std::make_unique<Async::Testing::ManualExecutor>();
        logCollectorSeen_ = logCollector.get();
        return builder_.Build(steps_, serviceExecutor_, proxyExecutor_, std::move(logManager),
                              std::move(logCollector));
    }

    // Declared first, so it is in force before the builder is constructed and goes after it.
    const Morvane::Testing::ScopedMachineRoot root_;
    std::shared_ptr<SharedCallLog> log_ = std::make_shared<SharedCallLog>();
    // Initialized from `log_`, which therefore has to be declared above it.
    Testing::RecordingBuildSteps steps_{log_};
    // Two separate executors, so that their addresses tell whether the build passed the right one
    // to a step.
    Async::Testing::ManualExecutor serviceExecutor_;
    Async::Testing::ManualExecutor proxyExecutor_;
    Builder builder_;
    Logging::LoggingManagerInterface* logManagerSeen_ = nullptr;
    Async::ExecutorInterface* logCollectorSeen_ = nullptr;
};

// The call log cannot show where a log line falls between two steps, so the observer checks the
// captured lines at the moment a step is recorded.
TEST_F(BuilderTest, BuildRecordsEveryStepInOrder)
{
    const Morvane::Testing::ScopedLogCapture capture;
    std::vector<std::string> logged;
    // Holds references to locals of this test, so no build may run on these steps once the test
    // body has returned.
    steps_.onStep = [&](const std::string& name) {
        if (name == "CreateEncryptorFactory") {
            EXPECT_TRUE(capture.Contains("Initializing Xercesc"));
        }
        if (name == "InitializeCurl") {
            EXPECT_TRUE(capture.Contains("Initializing Tervalis service"));
        }
        // These are the last call numbered 34 and the first numbered 36. Finding the message
        // absent at one and present at the other pins it between them.
        if (name == "CreateNamedExecutor CPEngine" || name == "CreateRegistryProtector") {
            logged.push_back(name + (capture.Contains("Initializing Cryptomining Protection component") ? " after" : " before"));
        }
    };

    Build();

    // CreateService is the last row, so this is the whole table; a missing, extra or swapped call
    // fails. The steps object still holds the log manager here, so its destruction adds no entry.
    EXPECT_EQ(log_->Calls(), CallsUpTo("CreateService"));
    EXPECT_EQ(logged, (std::vector<std::string>{"CreateRegistryProtector before", "CreateNamedExecutor CPEngine after"}));
    EXPECT_EQ(builder_.DataFolder(), L"C:\\ProgramData\\Morvane\\Tervalis");
    // The service receives the core of the last step, the host's log manager and executors.
    EXPECT_NE(steps_.receivedCore, nullptr);
    // Compares addresses, which shows that the very object passed in came through, not a
    // substitute.
    EXPECT_EQ(steps_.receivedLogManager.get(), logManagerSeen_);
    EXPECT_EQ(steps_.receivedLogCollectorExecutor.get(), logCollectorSeen_);
    EXPECT_EQ(steps_.receivedServiceExecutor, &serviceExecutor_);
    // The host's executors and log manager go to these steps and no other.
    const Async::ExecutorInterface* service = &serviceExecutor_;
    const Async::ExecutorInterface* proxy = &proxyExecutor_;
    // The map holds untyped addresses. The pointers are converted from the same interface types as
    // in the recording steps, since another base of the same object could have a different
    // address.
    const std::map<std::string, const void*> given = {
        {"CreateDriveNotifier", service},    {"CreateSuspiciousProcessManager", service},
        {"CreateCdnUpdater", service},       {"CreateManagementServer", service},
        {"CreateCoreTimer", service},        {"CreateBackendCore", service},
        {"CreateBackendCore proxy", proxy},  {"CreateRequestHandler", logManagerSeen_},
        {"CreateAuthenticator", logManagerSeen_},
    };
    // Comparing whole maps also catches a step that was given an executor it should not have.
    EXPECT_EQ(steps_.given, given);
}

constexpr int kCritical = Logging::Severity::Fatal;

// One way for a build to fail. An empty `thrown` stands for an exception without a message, such
// as a thrown int; the xerces row leaves `logged` and `thrown` empty because its checks are
// written out in the loop.
struct FailureCase {
    const char* name;
    const char* failing;
    std::function<void()> error;  // empty: the operation reports failure
    std::vector<std::pair<std::string, int>> logged;  // line, severity
    std::string thrown;
};

TEST_F(BuilderTest, FailuresAreLoggedRethrownAndStopTheBuild)
{
    // InitializeXerces is only recorded by the double, yet the last case throws a real Xerces
    // exception, whose message loading needs the library initialized.
    const XmlLibraryScope xml;
    // The first three steps report false and the build turns that into an exception; the others
    // throw from inside the step. The encryptor row expects two lines, one at the failure and one
    // where the exception is caught.
    const std::vector<FailureCase> cases = {
        {"encryptor", "CreateEncryptorFactory", {},
         {{"Failed to initialize encryptor", kCritical}, {"Exception: Failed to initialize Encryptor", kCritical}},
         "Failed to initialize Encryptor"},
        {"curl", "InitializeCurl", {}, {{"Unable to initialize curl", Logging::Severity::Error}, {"Exception: Failed to initialize curl", kCritical}},
         "Failed to initialize curl"},
        {"paths", "SetCurrentDirectory", {}, {{"Exception: Failed to initialize paths", kCritical}}, "Failed to initialize paths"},
        {"standard", "CreateMonitor", [] { throw std::runtime_error("Failed to get disk free space"); },
         {{"Exception: Failed to get disk free space", kCritical}}, "Failed to get disk free space"},
        {"unknown", "CreateVardeno", [] { throw 42; }, {{"Unknown exception", kCritical}}, ""},
        {"xerces", "InitializeXerces",
         [] { throw xercesc::XMLPlatformUtilsException(__FILE__, __LINE__, xercesc::XMLExcepts::CPtr_PointerIsZero); },
         {}, ""},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        // Also drops entries left by the previous case, including the destruction of its log
        // manager.
        log_->Clear();
        steps_.failing = failure.failing;
        // Assigned even when empty, so that no case inherits the exception of another.
        steps_.error = failure.error;
        // A new capture per case, so a line logged earlier cannot satisfy a later check.
        const Morvane::Testing::ScopedLogCapture capture;
        std::string thrown;
        try {
            Build();
            ADD_FAILURE() << "the build went on";
        } catch (const std::exception& error) {
            // XMLException does not derive from std::exception, so it needs its own handler; the
            // thrown 42 reaches the last one.
            thrown = error.what();
        } catch (const xercesc::XMLException&) {
            thrown = "XMLException";
        } catch (...) {
            thrown = "";
        }
        // The message text comes from the library, so only the fixed prefix and the code in
        // parentheses are checked. The code is computed from the enumerator, not written as a
        // number.
        if (std::string(failure.name) == "xerces") {
            EXPECT_EQ(thrown, "XMLException");
            EXPECT_TRUE(capture.ContainsSubstring("Exception while initializing XercesC: "));
            EXPECT_TRUE(capture.ContainsSubstring(
                " (" + std::to_string(static_cast<int>(xercesc::XMLExcepts::CPtr_PointerIsZero)) + ")"));
        } else {
            EXPECT_EQ(thrown, failure.thrown);
        }
        // Checks each line's severity, not the order of the lines.
        for (const auto& [line, severity] : failure.logged) {
            EXPECT_EQ(capture.SeverityOf(line), severity) << line;
        }
        // Nothing after the failing step, and no core made.
        const auto calls = log_->Calls();
        // The failing step belongs to the expected list, as it is recorded before it fails: for
        // SetCurrentDirectory that makes five calls.
        auto expected = CallsUpTo(failure.failing);
        // The paths failure also records the log manager's destruction on unwinding.
        std::erase(expected, std::string("~LoggingManager"));
        // The manager's destruction is filtered out wherever it falls, because its moment is not
        // part of the step order.
        std::vector<std::string> steps;
        for (const auto& call : calls) {
            if (call != "~LoggingManager") {
                steps.push_back(call);
            }
        }
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(steps_.receivedCore, nullptr);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
