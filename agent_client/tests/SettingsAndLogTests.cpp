/*
 * Checks the settings of the C interface and the text of its log lines. The tests call the zub_
 * setters, then compare what CurrentSettings and the single getters return, and collect log output
 * either from standard output or through a callback. The settings are shared state, so a test that
 * changes them first creates a ScopedZubSettings. A setter reports refusal through a zub_error
 * that the test frees, and success as a null pointer.
 */
#include "agent_client/Settings.h"
#include "agent_client/Zub.h"
#include "agent_client/testing/ScopedZubSettings.h"

#include <gtest/gtest.h>

#include <string>

extern "C" int zub_c_interface_smoke(void);

namespace Zub {
namespace {

using Morvane::Testing::ScopedZubSettings;

// The last two calls use levels outside 0 to 3. They must produce no line at any limit tested
// here, so at most four lines come out.
void LogOneOfEachLevel()
{
    zub_log(ZUB_LOG_ERR, "e");
    zub_log(ZUB_LOG_WARN, "w");
    zub_log(ZUB_LOG_INF, "i");
    zub_log(ZUB_LOG_DBG, "d");
    zub_log(-1, "negative");
    zub_log(4, "above dbg");
}

std::string StandardOutputOf(int level)
{
    ScopedZubSettings settings;
    Settings withoutCallback = CurrentSettings();
    // The fields are written directly because zub_set_log_level refuses -1 and
    // zub_set_log_callback refuses null, so the setters could not produce this state.
    withoutCallback.logCallback = nullptr;
    withoutCallback.logLevel = level;
    ReplaceSettings(withoutCallback);
    testing::internal::CaptureStdout();
    LogOneOfEachLevel();
    return testing::internal::GetCapturedStdout();
}

TEST(ZubLog, WithoutACallbackWritesLinesToStandardOutputUpToTheLevel)
{
    EXPECT_EQ(StandardOutputOf(0), "level=err; message=e\n");
    EXPECT_EQ(StandardOutputOf(3),
              "level=err; message=e\nlevel=warn; message=w\nlevel=inf; message=i\nlevel=dbg; message=d\n");
    // The message logged at -1 stays out even here, so a bare comparison of message level with
    // limit is not enough.
    EXPECT_EQ(StandardOutputOf(-1), "");
}

TEST(ZubLog, TheDefaultLevelIsErr)
{
    EXPECT_EQ(Settings{}.logLevel, ZUB_LOG_ERR);
}

TEST(ZubLog, GivesTheCallbackEachLineWithItsPrefix)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_INF);
    LogOneOfEachLevel();
    // A null message still yields a line, with nothing after "message=". The callback's lines
    // carry no newline, unlike those on standard output.
    zub_log(ZUB_LOG_ERR, nullptr);
    EXPECT_EQ(settings.Lines(), (std::vector<std::string>{"level=err; message=e", "level=warn; message=w",
                                                          "level=inf; message=i", "level=err; message="}));
}

TEST(ZubSettings, LogLevelOutsideZeroToThreeIsRefusedAndKept)
{
    ScopedZubSettings settings;
    for (const int level : {0, 1, 2, 3}) {
        EXPECT_EQ(zub_set_log_level(level), nullptr) << level;
        EXPECT_EQ(LogLevel(), level);
    }
    for (const int level : {4, -1, INT32_MIN, INT32_MAX}) {
        zub_error* error = zub_set_log_level(level);
        ASSERT_NE(error, nullptr) << level;
        EXPECT_EQ(error->rc, ZUB_INVALID_ARGUMENT);
        EXPECT_STREQ(error->message, "Invalid argument is provided");
        // The loop above ended on 3, so each refused value must leave exactly 3 behind.
        EXPECT_EQ(LogLevel(), 3) << level;
        zub_error_free(error);
    }
}

TEST(ZubSettings, ANullLogCallbackIsRefused)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    zub_error* error = zub_set_log_callback(nullptr, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->rc, ZUB_NULL_ARGUMENT);
    zub_error_free(error);
    // The refused null must not displace the recording callback, which still receives this line.
    zub_log(ZUB_LOG_ERR, "still recorded");
    EXPECT_TRUE(settings.HasLine("level=err; message=still recorded"));
}

void KeepLast(const char* line, void* last)
{
    *static_cast<std::string*>(last) = line;
}

TEST(ZubSettings, SettersStoreTheirValues)
{
    ScopedZubSettings settings;
    const Settings initial = CurrentSettings();
    EXPECT_EQ(Settings{}.connectPolicy, (RetryPolicy{15000, nullptr, nullptr}));
    EXPECT_TRUE(Settings{}.verifyPeer);
    EXPECT_EQ(Settings{}.connectionPoolSize, 32);
    EXPECT_EQ(Settings{}.unitName, "");

    auto decision = [](const zub_error*, uint64_t, void*) { return true; };
    int userData = 0;
    std::string last;
    EXPECT_EQ(zub_set_unit_name("tervalis"), nullptr);
    // Null is accepted without an error but leaves the name alone: UnitName() below is still
    // "tervalis".
    EXPECT_EQ(zub_set_unit_name(nullptr), nullptr);
    EXPECT_EQ(zub_store_text("kept"), nullptr);
    EXPECT_EQ(zub_set_connect_callback(250, decision, &userData), nullptr);
    EXPECT_EQ(zub_set_connection_pool_size(65535), nullptr);
    EXPECT_EQ(zub_set_log_callback(KeepLast, &last), nullptr);
    zub_log(ZUB_LOG_ERR, "x");

    const Settings now = CurrentSettings();
    EXPECT_EQ(now.unitName, "tervalis");
    EXPECT_EQ(UnitName(), "tervalis");
    EXPECT_EQ(now.storedText, "kept");
    EXPECT_EQ(ConnectPolicy(), (RetryPolicy{250, decision, &userData}));
    EXPECT_EQ(ConnectionPoolSize(), 65535);
    EXPECT_EQ(last, "level=err; message=x");
    EXPECT_EQ(now.logLevel, initial.logLevel);
}

TEST(ZubSettings, TurningPeerVerificationOffWarns)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_WARN);
    EXPECT_EQ(zub_set_ssl_verify_peer(true), nullptr);
    // Turning verification on is silent. Lines at warn level would have been recorded, so the
    // single line expected below comes from turning it off.
    EXPECT_TRUE(settings.Lines().empty());
    EXPECT_TRUE(VerifyPeer());
    EXPECT_EQ(zub_set_ssl_verify_peer(false), nullptr);
    EXPECT_FALSE(VerifyPeer());
    EXPECT_EQ(settings.Lines(), std::vector<std::string>{"level=warn; message=ssl peer verification is turned off"});
}

TEST(ZubHeader, IsUsableFromC)
{
    ScopedZubSettings settings;
    settings.RecordLog(ZUB_LOG_ERR);
    EXPECT_EQ(zub_c_interface_smoke(), 0);
}

}  // namespace
}  // namespace Zub
