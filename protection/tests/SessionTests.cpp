// The protection session against the recording fake of the driver API wrapper.

#include "protection/session/Session.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "protection/session/SessionId.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "platform/driver_sim/testing/RecordingDroppedNoticesReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::SessionTests {

using Morvane::Testing::ScopedLogCapture;
using Testing::RecordingVardenoAPI;

namespace {

namespace Severity = Logging::Severity;

// The fake's session id: small groups, so that every leading zero shows.
const std::string sessionId = "1D2C3B4A-0005-00A6-0007-08090A0B0C0D";

// One captured log line reduced to what the tests compare. Equality covers both fields, so the
// right text at the wrong severity still fails a test. The severity is a plain int that takes the
// constants of the Severity namespace.
struct Line {
    int severity;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
    // GoogleTest picks this operator up when it prints a failed comparison, so a mismatch between
    // two vectors of lines shows severity and text instead of raw bytes.
    friend std::ostream& operator<<(std::ostream& stream, const Line& line)
    {
        return stream << line.severity << " " << line.message;
    }
};

// The lines of a successful start, from "Starting ..." on.
std::vector<Line> StartedLines(bool file, bool self, bool network, bool server)
{
    // Turns a switch into the word the log uses. The order of the four feature lines below is part
    // of the expectation, because the tests compare whole vectors rather than search for single
    // lines.
    const auto state = [](bool on) { return std::string(on ? "enabled" : "disabled"); };
    return {{Severity::Info, "Starting driver session (" + sessionId + ") ..."},
            {Severity::Info, "Driver session (" + sessionId + ") started successfully"},
            {Severity::Info, "File protection is " + state(file)},
            {Severity::Info, "Self defense is " + state(self)},
            {Severity::Info, "Network file protection is " + state(network)},
            {Severity::Info, "File server protection is " + state(server)}};
}

// Lets an expected log be written as a sum of blocks. The left side is taken by value, so shared
// blocks such as createdLines are not changed by appending to the copy. A bare braced list cannot
// be an operand of +, which is why the tables spell out std::vector<Line> where a sum begins with
// literal lines.
std::vector<Line> operator+(std::vector<Line> left, const std::vector<Line>& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Built from sessionId during static initialisation. Within one source file such objects are
// initialised in the order of their definitions, so this one has to stay below sessionId, or it
// would read a string that is not constructed yet.
const std::vector<Line> createdLines = {
    {Severity::Info, "Creating driver session..."},
    {Severity::Info, "Driver session (" + sessionId + ") created successfully"}};

// Clears the whole structure bytewise, padding and the folder array included, so that a test only
// sees values it set itself. This relies on the type being a plain C-style structure; a member
// with a constructor would make the memset invalid.
VardenoSessionParameters ZeroParameters()
{
    VardenoSessionParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    return parameters;
}

// GoogleTest builds a new fixture for each test, so the fake and the list of callbacks start out
// empty. The callbacks capture the fixture's address, so a session must not outlive it; the tests
// keep their sessions in local variables.
class SessionTest : public ::testing::Test {
protected:
    // Hands the session the fake that api points to at this moment. A test that wants a new fake
    // has to replace api before calling this. The callbacks are attached after construction, so
    // nothing the constructor does can show up in the list.
    std::unique_ptr<Windows::Session> MakeSession()
    {
        auto session = std::make_unique<Windows::Session>(api);
        session->onSessionCreated = [this] { callbacks.push_back("created"); };
        session->onSessionStarted = [this] { callbacks.push_back("started"); };
        session->onSessionDeleted = [this] { callbacks.push_back("deleted"); };
        return session;
    }
    // Shared with the session, so a test can change the answer of a driver function or read the
    // recorded calls while the session is alive.
    std::shared_ptr<RecordingVardenoAPI> api = std::make_shared<RecordingVardenoAPI>();
    std::vector<std::string> callbacks;
};

// Keeps the order of capture, which the whole-vector comparisons depend on.
std::vector<Line> Lines(const ScopedLogCapture& log)
{
    std::vector<Line> lines;
    for (const auto& record : log.Records()) {
        lines.push_back({record.severity, record.message});
    }
    return lines;
}

}  // namespace

// Each row runs one operation on a session prepared for it and compares everything visible from
// outside: return values, driver calls, log lines, callbacks and the final state. The comparisons
// are exact, so an extra call or an extra log line fails a row just as a missing one does.
TEST_F(SessionTest, EachOperationSendsWhatItShouldLogsItsLinesAndCallsItsCallbacks)
{
    struct Case {
        const char* what;
        // Driver function name to the status it answers with. These are applied after the
        // preparation, so a row can make an operation fail although the preparation used the same
        // function successfully.
        std::map<std::string, std::uint32_t> statuses;
        std::function<void(Windows::Session&)> before;  // not logged, not recorded
        std::function<std::vector<bool>(Windows::Session&)> act;
        std::vector<bool> results;
        // A call is written as its name followed by its numbers, separated by spaces.
        // "VardenoSetFeaturesEnabled 2 1" is feature bit 2 switched on, and
        // "VardenoSetFeaturesEnabled 16 0" is feature bit 16 switched off.
        std::vector<std::string> calls;  // with the start mask after a start
        std::vector<Line> lines;
        std::vector<std::string> callbacks;
        bool created;
        bool started;
    };
    // Wraps the single result in a vector, so that rows with one operation and rows with two share
    // the same type of act.
    const auto start = [](Windows::Session& session) { return std::vector<bool>{session.StartSession()}; };
    // Preparation that stores parameters but makes no session. Creation is refused without stored
    // parameters, as the row "a start without parameters sends nothing" shows.
    const auto parameters = [](Windows::Session& session) { session.SetSessionParameters(ZeroParameters()); };
    const Case cases[] = {
        {"a start before any creation creates first", {}, parameters, start, {true},
         {"VardenoCreateSession", "VardenoStartSession 0"},
         std::vector<Line>{{Severity::Warning, "Session start called before session is created: Creating session now"}} +
             createdLines + StartedLines(false, false, false, false),
         {"created", "started"}, true, true},
        {"file and network file protection start with mask 9", {},
         [](Windows::Session& session) {
             // The start mask is the sum of the bits of the enabled features: file protection is 1
             // and network file protection is 8, so this row expects 1 + 8 = 9.
             session.SetSessionParameters(ZeroParameters());
             session.SetFileProtectionEnabled(true);
             session.SetNetworkFileProtectionEnabled(true);
             session.CreateSession();
         },
         start, {true}, {"VardenoStartSession 9"}, StartedLines(true, false, true, false), {"started"}, true, true},
        {"all four features start with mask 27", {},
         [](Windows::Session& session) {
             // With self defense as 2 and file server protection as 16, all four features add up
             // to 1 + 2 + 8 + 16 = 27.
             session.SetSessionParameters(ZeroParameters());
             session.SetFileProtectionEnabled(true);
             session.SetSelfDefenseEnabled(true);
             session.SetNetworkFileProtectionEnabled(true);
             session.SetFileServerProtectionEnabled(true);
             session.CreateSession();
         },
         start, {true}, {"VardenoStartSession 27"}, StartedLines(true, true, true, true), {"started"}, true, true},
        {"a feature switched on before any session reaches the next start", {}, parameters,
         [](Windows::Session& session) {
             // Without a session there is nothing to send the switch to, so it is remembered and
             // only logged. It then arrives as bit 1 in the start mask, with no separate
             // VardenoSetFeaturesEnabled call.
             session.SetFileProtectionEnabled(true);
             return std::vector<bool>{session.CreateSession(), session.StartSession()};
         },
         {true, true}, {"VardenoCreateSession", "VardenoStartSession 1"},
         std::vector<Line>{{Severity::Info, "The file protection switch (on) goes with the driver session's start"}} +
             createdLines +
             StartedLines(true, false, false, false),
         {"created", "started"}, true, true},
        {"a feature switched on a created session is sent at once", {{"VardenoSetFeaturesEnabled", 5}},
         [](Windows::Session& session) {
             // The session is created but not started here, which is already enough for a switch
             // to go to the driver immediately.
             session.SetSessionParameters(ZeroParameters());
             session.CreateSession();
         },
         [](Windows::Session& session) {
             // The driver answers both switches with 5, yet the getters return what was asked for:
             // true and false. A refusal is logged as an error and does not roll the stored choice
             // back. Switching off a feature that was not on is sent as well.
             session.SetSelfDefenseEnabled(true);
             session.SetFileServerProtectionEnabled(false);
             return std::vector<bool>{session.IsSelfDefenseEnabled(), session.IsFileServerProtectionEnabled()};
         },
         {true, false}, {"VardenoSetFeaturesEnabled 2 1", "VardenoSetFeaturesEnabled 16 0"},
         {{Severity::Error, "Failed to start self defense: 5"}, {Severity::Error, "Failed to stop file server protection: 5"}},
         {}, true, false},
        {"a start without parameters sends nothing", {}, {}, start, {false}, {},
         {{Severity::Warning, "Session start called before session is created: Creating session now"},
          {Severity::Warning, "Failed to create driver session: Session parameters not found"}},
         {}, false, false},
        {"a refused start leaves the session created", {{"VardenoStartSession", 1359}},
         [](Windows::Session& session) {
             // Only the start is refused, so the session stays created and the "started" callback
             // does not fire. The failure is expected at Info level, unlike a refused creation or
             // deletion, which are errors.
             session.SetSessionParameters(ZeroParameters());
             session.CreateSession();
         },
         start, {false}, {"VardenoStartSession 0"},
         {{Severity::Info, "Starting driver session (" + sessionId + ") ..."},
          {Severity::Info, "Failed to start driver session (" + sessionId + "): Error code 1359"}},
         {}, true, false},
        {"a refused creation", {{"VardenoCreateSession", 8}}, parameters,
         [](Windows::Session& session) { return std::vector<bool>{session.CreateSession()}; }, {false},
         {"VardenoCreateSession"},
         {{Severity::Info, "Creating driver session..."},
          {Severity::Error, "Failed to create driver session: Error code 8"}},
         {}, false, false},
        {"a second creation and a second start only warn", {},
         [](Windows::Session& session) {
             // Starting without an explicit creation does both steps. Repeating either step
             // afterwards returns true, since the wanted state already holds, and reaches neither
             // the driver nor the callbacks.
             session.SetSessionParameters(ZeroParameters());
             session.StartSession();
         },
         [](Windows::Session& session) { return std::vector<bool>{session.CreateSession(), session.StartSession()}; },
         {true, true}, {},
         {{Severity::Warning, "Failed to create driver session: Session already created"},
          {Severity::Warning, "Failed to start driver session: Session already started"}},
         {}, true, true},
        {"deleting a started session stops it first", {},
         [](Windows::Session& session) {
             // Deletion goes through the stop first, so the driver sees the stop before the
             // delete. There is one callback for the whole sequence, "deleted"; the stop has none
             // of its own.
             session.SetSessionParameters(ZeroParameters());
             session.StartSession();
         },
         [](Windows::Session& session) { return std::vector<bool>{session.DeleteSession()}; }, {true},
         {"VardenoStopSession", "VardenoDeleteSession"},
         {{Severity::Warning, "Session delete called before session is stopped: Stopping session now"},
          {Severity::Info, "Stopping driver session (" + sessionId + ") ..."},
          {Severity::Info, "Driver session (" + sessionId + ") stopped successfully"},
          {Severity::Info, "Deleting driver session (" + sessionId + ") ..."},
          {Severity::Info, "Driver session (" + sessionId + ") deleted successfully"}},
         {"deleted"}, false, false},
        {"a delete whose stop fails keeps the session created and started", {{"VardenoStopSession", 31}},
         [](Windows::Session& session) {
             // A failed stop ends the deletion before VardenoDeleteSession is sent. The session
             // therefore remains both created and started, and the caller gets false.
             session.SetSessionParameters(ZeroParameters());
             session.StartSession();
         },
         [](Windows::Session& session) { return std::vector<bool>{session.DeleteSession()}; }, {false},
         {"VardenoStopSession"},
         {{Severity::Warning, "Session delete called before session is stopped: Stopping session now"},
          {Severity::Info, "Stopping driver session (" + sessionId + ") ..."},
          {Severity::Info, "Failed to stop driver session (" + sessionId + "): Error code 31"}},
         {}, true, true},
        {"a refused delete keeps the session created", {{"VardenoDeleteSession", 2}},
         [](Windows::Session& session) {
             // After the refused deletion the session still exists but was not started, so the
             // stop that follows returns true with a warning and no driver call. In the last row,
             // where no session exists at all, the results are the other way round: deletion
             // returns true and the stop returns false.
             session.SetSessionParameters(ZeroParameters());
             session.CreateSession();
         },
         [](Windows::Session& session) { return std::vector<bool>{session.DeleteSession(), session.StopSession()}; },
         {false, true}, {"VardenoDeleteSession"},
         {{Severity::Info, "Deleting driver session (" + sessionId + ") ..."},
          {Severity::Error, "Failed to delete driver session (" + sessionId + "): Error code 2"},
          {Severity::Warning, "Failed to stop driver session: Session already stopped"}},
         {}, true, false},
        {"delete and stop without a session", {}, {},
         [](Windows::Session& session) { return std::vector<bool>{session.DeleteSession(), session.StopSession()}; },
         {true, false}, {},
         {{Severity::Warning, "Failed to delete driver session: Session not created"},
          {Severity::Warning, "Failed to stop driver session: Session not created"}},
         {}, false, false},
    };
    for (const auto& item : cases) {
        // A new fake for each row, so that statuses set by one row do not reach the next. It has
        // to come before MakeSession, which passes the pointer on.
        api = std::make_shared<RecordingVardenoAPI>();
        auto session = MakeSession();
        // Rows without preparation leave this function empty, and calling an empty std::function
        // throws.
        if (item.before) {
            item.before(*session);
        }
        for (const auto& [name, status] : item.statuses) {
            api->SetStatus(name, status);
        }
        // Drops the calls of the constructor and of the preparation, VardenoInit among them.
        // Together with clearing the callbacks and opening the log capture only now, this limits
        // the comparison to the operation under test.
        api->ClearCalls();
        callbacks.clear();
        ScopedLogCapture log;

        EXPECT_EQ(item.act(*session), item.results) << item.what;

        std::vector<std::string> calls;
        for (const auto& call : api->Calls()) {
            std::string text = call.name;
            // Builds the text form used in the table: a start recorded with the number 9 becomes
            // "VardenoStartSession 9".
            for (const auto number : call.numbers) {
                text += " " + std::to_string(number);
            }
            // Not every recorded call carries an identifier, but one that does must name the
            // session the fake handed out.
            if (call.sessionId) {
                EXPECT_EQ(SessionIdText(*call.sessionId), sessionId) << item.what << ": " << call.name;
            }
            calls.push_back(text);
        }
        EXPECT_EQ(calls, item.calls) << item.what;
        EXPECT_EQ(Lines(log), item.lines) << item.what;
        EXPECT_EQ(callbacks, item.callbacks) << item.what;
        EXPECT_EQ(session->IsSessionCreated(), item.created) << item.what;
        EXPECT_EQ(session->IsSessionStarted(), item.started) << item.what;
    }
}

// The library is initialised exactly once by the constructor and released by the destructor. A
// failing release is only logged, while a failing initialisation throws, because a session without
// the library would be of no use to its owner.
TEST_F(SessionTest, ConstructionInitialisesTheLibraryAndDestructionReleasesIt)
{
    {
        ScopedLogCapture log;
        auto session = MakeSession();
        EXPECT_EQ(api->CallNames(), std::vector<std::string>{"VardenoInit"});
        EXPECT_EQ(api->Calls()[0].numbers, std::vector<std::uint64_t>{18});
        EXPECT_EQ(log.SeverityOf("Driver initialized successfully"), Severity::Info);
        // Set while the session is alive, so that the release inside reset() is the call that
        // fails. The reset happens within the scope of the capture, otherwise its log line would
        // be missed.
        api->SetStatus("VardenoDone", 21);
        session.reset();
        EXPECT_EQ(log.SeverityOf("Failed to uninitialize driver: Error code 21"), Severity::Error);
    }

    api = std::make_shared<RecordingVardenoAPI>();
    api->SetStatus("VardenoInit", 21);
    ScopedLogCapture log;
    // The constructor throws, so there is no session object and its destructor does not run. The
    // check on the call names below confirms that a library which was not initialised is not
    // released either.
    try {
        MakeSession();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize Session");
    }
    EXPECT_EQ(log.SeverityOf("Failed to initialize driver: Error code 21"), Severity::Error);
    EXPECT_EQ(api->CallNames(), std::vector<std::string>{"VardenoInit"}) << "no VardenoDone after a failed start";
}

// The field holds 512 UTF-16 units including the terminating zero, which leaves 511 for the path.
// The test covers both sides of that limit and the replacement of a longer path by a shorter one.
TEST_F(SessionTest, TheRecoveredFilesFolderFitsItsFieldWithItsTerminatingZero)
{
    auto session = MakeSession();
    ScopedLogCapture log;
    // The folder is stored inside the session parameters, so there is nowhere to put it until they
    // are set.
    EXPECT_FALSE(session->SetRecoveredFilesFolder(L"C:\\Restored"));
    EXPECT_EQ(log.SeverityOf("Failed to set recovered files folder: Session parameters not found"), Severity::Warning);

    session->SetSessionParameters(ZeroParameters());
    EXPECT_TRUE(session->SetRecoveredFilesFolder(std::wstring(511, L'a')));
    log.Clear();
    // 512 characters would need a 513th unit for the terminating zero. The path is refused as a
    // whole and not cut, and the one stored before stays in place, as the check on the 511 letters
    // "a" shows.
    EXPECT_FALSE(session->SetRecoveredFilesFolder(std::wstring(512, L'b')));
    EXPECT_EQ(log.SeverityOf("Failed to set recovered files folder: Path is too long"), Severity::Warning);
    EXPECT_EQ(session->GetBasicSessionInformation()->recoveredFilesFolder, std::wstring(511, L'a'));

    // The shorter path follows the longer one on purpose. If only 300 characters and a zero were
    // written, remains of the 400 letters "x" would still sit behind them and be sent to the
    // driver.
    EXPECT_TRUE(session->SetRecoveredFilesFolder(std::wstring(400, L'x')));
    EXPECT_TRUE(session->SetRecoveredFilesFolder(std::wstring(300, L'y')));
    ASSERT_TRUE(session->CreateSession());
    const auto sent = api->CreatedParameters();
    ASSERT_TRUE(sent);
    // Constructed with an explicit length, so the string takes all 512 units and does not end at
    // the first zero. The expectation is 300 letters "y" plus 212 zeros, 512 in all.
    const std::u16string field(sent->recoveredFilesFolder, 512);
    EXPECT_EQ(field, std::u16string(300, u'y') + std::u16string(212, u'\0'));
}

TEST_F(SessionTest, TheStoredParametersAreACopyThatOnlyTheSettersChange)
{
    auto session = MakeSession();
    {
        ScopedLogCapture log;
        // Without parameters this setter fails silently, whereas the folder setter logs a warning
        // in the same situation.
        EXPECT_FALSE(session->SetStorageSize(4096));
        EXPECT_TRUE(log.Records().empty());
    }
    auto parameters = ZeroParameters();
    parameters.maxFiles = 10240;
    session->SetSessionParameters(parameters);
    // Changes the caller's structure after it was handed over. Had the session kept a reference,
    // the driver would receive 1 instead of 10240.
    parameters.maxFiles = 1;
    EXPECT_TRUE(session->SetStorageSize(4096));
    ASSERT_TRUE(session->CreateSession());
    EXPECT_EQ(api->CreatedParameters()->maxFiles, 10240u);
    EXPECT_EQ(api->CreatedParameters()->storageSize, 4096u);
}

// The return value is the mark as it was before the call: false the first time, true from then on.
// A requested deletion leaves the mark alone; losing the session with its driver does clear it,
// which the tests of KeepSession check.
TEST_F(SessionTest, MarkFlagAnswersThePreviousMarkWhichNoDeletionClears)
{
    auto session = MakeSession();
    session->SetSessionParameters(ZeroParameters());
    EXPECT_FALSE(session->IsFlagMarked());
    EXPECT_FALSE(session->MarkFlag());
    EXPECT_TRUE(session->MarkFlag());
    ASSERT_TRUE(session->CreateSession());
    ASSERT_TRUE(session->DeleteSession());
    ASSERT_TRUE(session->CreateSession());
    EXPECT_TRUE(session->IsFlagMarked());
    EXPECT_TRUE(session->MarkFlag());
}

TEST_F(SessionTest, BasicInformationAddsTheFirstTwoCountersIn64Bits)
{
    auto session = MakeSession();
    // The first two counters are chosen to overflow: 0xFFFFFFFF + 2 is 0x100000001 in 64 bits, but
    // would wrap to 1 if the addition were done in 32. The second and third counters are also
    // reported on their own, as 2 and 7.
    const std::uint32_t counters[] = {0xFFFFFFFFu, 2, 7};
    std::memcpy(api->basicInformation.data(), counters, sizeof counters);
    // Neither parameters nor a session exist here. The counters are still asked of the driver, and
    // only the folder, which comes from the stored parameters, is absent.
    const auto noParameters = session->GetBasicSessionInformation();
    ASSERT_TRUE(noParameters);
    EXPECT_EQ(*noParameters, (BasicSessionInformation{0x100000001ull, 2, 7, std::nullopt}));

    session->SetSessionParameters(ZeroParameters());
    ASSERT_TRUE(session->SetRecoveredFilesFolder(L"C:\\ProgramData\\Morvane\\Restored Network Files"));
    EXPECT_EQ(session->GetBasicSessionInformation()->recoveredFilesFolder,
              L"C:\\ProgramData\\Morvane\\Restored Network Files");

    // When the driver refuses, the caller gets an empty result and not zeroed counters, so a
    // failure can be told from a session in which nothing happened.
    api->SetStatus("VardenoGetBasicSessionInformation", 2);
    ScopedLogCapture log;
    EXPECT_FALSE(session->GetBasicSessionInformation());
    EXPECT_EQ(log.SeverityOf("Failed to retrieve basic session info from driver (2)"), Severity::Error);
}

// The identifier outlives the deletion, so a non-zero identifier does not mean that a session
// exists. IsSessionCreated answers that question.
TEST_F(SessionTest, TheIdentifierIsAllZeroBeforeTheFirstSessionAndStaysAfterADeletion)
{
    auto session = MakeSession();
    EXPECT_EQ(SessionIdText(session->GetSessionId()), "00000000-0000-0000-0000-000000000000");
    session->SetSessionParameters(ZeroParameters());
    ASSERT_TRUE(session->CreateSession());
    ASSERT_TRUE(session->DeleteSession());
    EXPECT_FALSE(session->IsSessionCreated());
    EXPECT_EQ(SessionIdText(session->GetSessionId()), sessionId);
}

TEST(SessionCreation, TwoCreationsAtOnceMakeOneDriverSession)
{
    // Both may find no session before either takes the lock; the one that waited must then see
    // the other's session instead of creating a second one. Repeated to meet that interleaving.
    for (int round = 0; round < 200; ++round) {
        auto api = std::make_shared<RecordingVardenoAPI>();
        Windows::Session session(api);
        session.SetSessionParameters(ZeroParameters());
        std::atomic<int> ready{0};
        // Both threads announce themselves and spin until the other has arrived, so that the two
        // creations begin as close together as possible. Without this, one thread could be
        // finished before the other has even started, and the race would hardly be met.
        const auto create = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            // Both callers must get true: the one that comes second finds the session already
            // made, and that counts as success.
            EXPECT_TRUE(session.CreateSession());
        };
        std::thread first(create);
        std::thread second(create);
        first.join();
        second.join();
        ASSERT_EQ(api->CallNames(), (std::vector<std::string>{"VardenoInit", "VardenoCreateSession"})) << "round " << round;
    }
}

namespace {

// Both texts are built from sessionId and have to stay below its definition. The error code is
// fixed at 31, so the line fits only tests whose driver answers with that status.
const std::string lostLine = "Lost the driver session (" + sessionId +
                             "): Error code 31; protection is off until the driver answers again";
const std::string backLine = "Driver session (" + sessionId + ") started again: protection is back";

}  // namespace

// KeepSession asks the driver for the basic information of the session and decides by the status
// alone. An error that still proves the driver knows the session must not drop it, since
// forgetting a live session would leave it running in the driver with no one in charge of it.
TEST_F(SessionTest, KeepingForgetsTheSessionOnlyWhenTheDriverNoLongerHoldsIt)
{
    struct Case {
        std::uint32_t status;  // of the driver's answer about the session
        bool lost;
    };
    const Case cases[] = {
        {0, false}, {8, false}, {122, false}, {1359, false},  // the driver answers: it holds the session
        {2, true},                                            // no such session
        {6, true}, {21, true}, {31, true},                    // the library's device handle is gone
    };
    for (const Case& item : cases) {
        api = std::make_shared<RecordingVardenoAPI>();
        callbacks.clear();
        auto session = MakeSession();
        session->SetSessionParameters(ZeroParameters());
        ASSERT_TRUE(session->StartSession());
        session->MarkFlag();
        api->SetStatus("VardenoGetBasicSessionInformation", item.status);
        // Set after the constructor, which would throw otherwise. With the library refusing to
        // open again, the check stops after forgetting the session; if it succeeded, the same call
        // would make a new session and hide the loss from the state checks below.
        api->SetStatus("VardenoInit", 21);  // and it does not answer again yet
        api->ClearCalls();
        callbacks.clear();
        ScopedLogCapture log;

        session->KeepSession();

        const std::string what = "status " + std::to_string(item.status);
        EXPECT_EQ(session->IsSessionCreated(), !item.lost) << what;
        EXPECT_EQ(session->IsSessionStarted(), !item.lost) << what;
        EXPECT_EQ(session->IsFlagMarked(), !item.lost) << what;
        EXPECT_EQ(callbacks, item.lost ? std::vector<std::string>{"deleted"} : std::vector<std::string>{}) << what;
        // On a loss the library is closed and opened anew, since its device handle may be stale.
        // The failing VardenoInit ends the attempt, so no creation follows. If the driver still
        // holds the session, the question is the only call.
        EXPECT_EQ(api->CallNames(),
                  item.lost ? (std::vector<std::string>{"VardenoGetBasicSessionInformation", "VardenoDone", "VardenoInit"})
                            : std::vector<std::string>{"VardenoGetBasicSessionInformation"})
            << what;
        const std::vector<Line> lost = {
            {Severity::Error, "Lost the driver session (" + sessionId + "): Error code " + std::to_string(item.status) +
                                  "; protection is off until the driver answers again"}};
        EXPECT_EQ(Lines(log), item.lost ? lost : std::vector<Line>{}) << what;
    }
}

TEST_F(SessionTest, ALostSessionIsReportedOffOnceAndStartedAgainWhenTheDriverAnswers)
{
    auto session = MakeSession();
    session->SetSessionParameters(ZeroParameters());
    session->SetFileProtectionEnabled(true);
    ASSERT_TRUE(session->StartSession());
    session->MarkFlag();
    callbacks.clear();

    // The driver goes away.
    api->SetStatus("VardenoGetBasicSessionInformation", 31);
    api->SetStatus("VardenoInit", 21);
    {
        // The second check finds the loss already handled. It may try to open the library again,
        // but it adds no second error line and no second "deleted" callback, so a long outage does
        // not fill the log.
        ScopedLogCapture log;
        session->KeepSession();
        session->KeepSession();
        EXPECT_EQ(Lines(log), (std::vector<Line>{{Severity::Error, lostLine}})) << "logged once";
    }
    EXPECT_FALSE(session->IsSessionStarted());
    EXPECT_FALSE(session->IsFlagMarked());
    EXPECT_EQ(callbacks, std::vector<std::string>{"deleted"});

    // It answers again: the library is opened anew and the session made as at a first start.
    api->SetStatus("VardenoInit", 0);
    // The order of calls expected below contains no question about the session, because after a
    // loss there is none to ask about. The status matters again for the last check of this test.
    api->SetStatus("VardenoGetBasicSessionInformation", 0);
    api->ClearCalls();
    callbacks.clear();
    ScopedLogCapture log;
    session->KeepSession();
    EXPECT_EQ(api->CallNames(), (std::vector<std::string>{"VardenoDone", "VardenoInit", "VardenoCreateSession",
                                                          "VardenoStartSession"}));
    // Index 3 is VardenoStartSession in the list just checked. Its mask of 1 shows that file
    // protection, switched on before the loss, survived it without the caller setting it again.
    EXPECT_EQ(api->Calls()[3].numbers, std::vector<std::uint64_t>{1}) << "the features it had";
    const std::vector<Line> back = {{Severity::Info, backLine}};
    EXPECT_EQ(Lines(log), createdLines + StartedLines(true, false, false, false) + back);
    EXPECT_EQ(callbacks, (std::vector<std::string>{"created", "started"}));
    EXPECT_TRUE(session->IsSessionStarted());

    // Back and held: the next check only asks.
    api->ClearCalls();
    session->KeepSession();
    EXPECT_EQ(api->CallNames(), std::vector<std::string>{"VardenoGetBasicSessionInformation"});
}

// What is brought back follows the last request, not the state at the moment of the loss. Requests
// made while the driver is away count too, although there is no session they could act on.
TEST_F(SessionTest, KeepingBringsBackWhatTheCallersLastAskedFor)
{
    struct Case {
        const char* what;
        std::function<void(Windows::Session&)> ask;
        std::vector<std::string> calls;  // when the driver answers again
    };
    const Case cases[] = {
        {"started", [](Windows::Session& session) { session.StartSession(); },
         {"VardenoDone", "VardenoInit", "VardenoCreateSession", "VardenoStartSession"}},
        {"created only", [](Windows::Session& session) { session.CreateSession(); },
         {"VardenoDone", "VardenoInit", "VardenoCreateSession"}},
        {"stopped after the loss", [](Windows::Session& session) {
             // Here the loss happens inside the preparation, and the stop comes after it. It
             // lowers the wish from started to created, so the session is made again but not
             // started.
             session.StartSession();
             session.KeepSession();  // lost
             session.StopSession();
         },
         {"VardenoDone", "VardenoInit", "VardenoCreateSession"}},
        {"switched off after the loss", [](Windows::Session& session) {
             // After the deletion no session is wanted at all, so the later check makes no driver
             // call, not even to open the library again.
             session.StartSession();
             session.KeepSession();  // lost
             session.StopSession();
             session.DeleteSession();
         },
         {}},
    };
    for (const Case& item : cases) {
        api = std::make_shared<RecordingVardenoAPI>();
        auto session = MakeSession();
        session->SetSessionParameters(ZeroParameters());
        // Both statuses are set before the row's requests, because some rows already lose the
        // session inside them. Creating and starting are not affected, as they use other driver
        // functions.
        api->SetStatus("VardenoGetBasicSessionInformation", 2);
        api->SetStatus("VardenoInit", 21);
        item.ask(*session);
        // For the first two rows this is the check that notices the loss. For the other two the
        // loss is already known, and this is one more check while the driver is away.
        session->KeepSession();
        api->SetStatus("VardenoInit", 0);
        api->SetStatus("VardenoGetBasicSessionInformation", 0);
        // Leaves only the calls of the check that runs once the driver answers again.
        api->ClearCalls();
        session->KeepSession();
        EXPECT_EQ(api->CallNames(), item.calls) << item.what;
    }
}

// The library opens again at once here, so a single check goes through the loss, a new creation
// and a refused start. The created half is given up, which gives the callbacks "deleted",
// "created", "deleted", and the next check begins from nothing.
TEST_F(SessionTest, ASessionHalfMadeAgainIsForgottenAndTriedAgain)
{
    auto session = MakeSession();
    session->SetSessionParameters(ZeroParameters());
    ASSERT_TRUE(session->StartSession());
    api->SetStatus("VardenoGetBasicSessionInformation", 31);
    api->SetStatus("VardenoStartSession", 1359);  // the driver goes again between create and start
    callbacks.clear();
    session->KeepSession();
    EXPECT_FALSE(session->IsSessionCreated());
    EXPECT_EQ(callbacks, (std::vector<std::string>{"deleted", "created", "deleted"}));

    // The question about the session would still be answered with 31. The second check succeeds
    // all the same, because with no session left it goes straight to making one.
    api->SetStatus("VardenoStartSession", 0);
    callbacks.clear();
    session->KeepSession();
    EXPECT_TRUE(session->IsSessionStarted());
    EXPECT_EQ(callbacks, (std::vector<std::string>{"created", "started"}));
}

}  // namespace Morvane::Dravik::Tervalis::Protection::SessionTests

namespace Morvane::Dravik::Tervalis::Protection::SessionTests {

TEST_F(SessionTest, AfterEachStartWhatTheDriverDroppedOfTheNoticesItKeptIsLoggedWithItsProcesses)
{
    using Platform::DriverSim::DroppedNotices;
    // No answer at all and an answer with zero drops are separate rows, and neither may log
    // anything. In the last row the parts add up to the total: 5206 + 1 for two processes, 2 for a
    // connection and 1 about no process make 5210. A process without a known path is named by its
    // number alone.
    struct Case {
        const char* what;
        std::optional<DroppedNotices> answer;
        std::vector<Line> lines;  // after the started lines
    };
    const Case cases[] = {
        {"no stand-in answers", std::nullopt, {}},
        {"nothing dropped", DroppedNotices{}, {}},
        {"a flood of one process, a connection and notices about nobody",
         DroppedNotices{5210, {{4242, "Z:\\usr\\bin\\python3", "noise", 5206}, {4243, "", "", 1}}, {{7, 2}}, 1},
         {{Severity::Warning,
           "The driver dropped 5210 of the notices it kept for driver session (" + sessionId +
               "), while no client was connected or while they were handed over: 5206 of process 4242 (\"Z:\\usr\\bin\\python3\"), 1 of process 4243, 2 of connection 7, 1 about "
               "no process; their changed files are still restored from the session's record when they are judged"}}},
    };
    for (const Case& item : cases) {
        auto reader = std::make_shared<Platform::DriverSim::Testing::RecordingDroppedNoticesReader>();
        reader->answer = item.answer;
        // Built directly because MakeSession passes no reader. These sessions have no callbacks
        // attached, and all rows share the fixture's fake.
        auto session = std::make_unique<Windows::Session>(api, reader);
        session->SetSessionParameters(ZeroParameters());
        ASSERT_TRUE(session->CreateSession()) << item.what;
        ScopedLogCapture log;
        ASSERT_TRUE(session->StartSession()) << item.what;
        // The dropped line has to follow the started lines and be there when StartSession returns,
        // since nothing here waits for it.
        EXPECT_EQ(Lines(log), StartedLines(false, false, false, false) + item.lines) << item.what;
        // An answer that is not marked as still handing over is final, so the reader is asked
        // once, with the identifier of the session.
        EXPECT_EQ(reader->asked, std::vector<std::string>{sessionId}) << item.what;
        ASSERT_TRUE(session->StopSession());
        ASSERT_TRUE(session->DeleteSession());
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::SessionTests

namespace Morvane::Dravik::Tervalis::Protection::SessionTests {

// While the hand-over lasts, the count can still grow, so an interim figure must not be logged.
// The reader gives 0, then 1097, both marked as unfinished, and then the final 5206, which is the
// only one to appear.
TEST_F(SessionTest, WhileTheDriverStillHandsTheKeptNoticesOverTheDroppedCountIsAskedAgainAndLoggedOnceAtItsEnd)
{
    using Platform::DriverSim::DroppedNotices;
    const auto handingOver = [](std::uint64_t total) {
        DroppedNotices dropped{total, {{4242, "", "", total}}, {}, 0};
        dropped.handingOver = true;
        return dropped;
    };
    auto reader = std::make_shared<Platform::DriverSim::Testing::RecordingDroppedNoticesReader>();
    // The queued answers are used first and the single answer after them, which makes three
    // questions in all. The leading 0 checks that an unfinished count of zero is not mistaken for
    // "nothing dropped".
    reader->answers = {handingOver(0), handingOver(1097)};
    reader->answer = DroppedNotices{5206, {{4242, "", "", 5206}}, {}, 0};
    auto session = std::make_unique<Windows::Session>(api, reader);
    session->SetSessionParameters(ZeroParameters());
    ASSERT_TRUE(session->CreateSession());
    ScopedLogCapture log;
    ASSERT_TRUE(session->StartSession());

    const std::string line = "The driver dropped 5206 of the notices it kept for driver session (" + sessionId +
                             "), while no client was connected or while they were handed over: 5206 of process "
                             "4242; their changed files are still restored from the session's record when they are "
                             "judged";
    // The repeated questions go on after StartSession has returned, so the line has to be waited
    // for. The loop ends as soon as it appears and gives up after about 1000 times 10 ms, or ten
    // seconds.
    for (int i = 0; i < 1000 && !log.Contains(line); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(log.SeverityOf(line), static_cast<int>(Severity::Warning));
    // Destroying the session ends the asking, so the reader's list is read without another thread
    // writing to it, and its length of three is final.
    session.reset();  // its asking has ended
    EXPECT_EQ(reader->asked, (std::vector<std::string>{sessionId, sessionId, sessionId}));
    EXPECT_FALSE(log.ContainsSubstring("dropped 1097")) << "nothing is logged while the hand-over goes on";
}

TEST_F(SessionTest, ASessionThatGoesBeforeTheHandOverEndsStopsAskingAndLogsNothing)
{
    using Platform::DriverSim::DroppedNotices;
    DroppedNotices dropped{7, {}, {}, 7};
    dropped.handingOver = true;
    auto reader = std::make_shared<Platform::DriverSim::Testing::RecordingDroppedNoticesReader>();
    // Since every answer says that the hand-over goes on, the asking has no end of its own.
    // Destroying the session must break it off; if the destructor waited for a final count, this
    // test would hang.
    reader->answer = dropped;  // never ends
    auto session = std::make_unique<Windows::Session>(api, reader);
    session->SetSessionParameters(ZeroParameters());
    ASSERT_TRUE(session->CreateSession());
    ScopedLogCapture log;
    ASSERT_TRUE(session->StartSession());
    // Reset while the capture is still open, so that a line written during the destruction would
    // be caught by the check below.
    session.reset();
    EXPECT_FALSE(log.ContainsSubstring("driver dropped"));
}

}  // namespace Morvane::Dravik::Tervalis::Protection::SessionTests

namespace Morvane::Dravik::Tervalis::Protection::SessionTests {

// The earlier run died and its session went with the driver that kept it: the start says at
// warning level that what happened meanwhile is lost. A session the driver still holds under its
// old id (not taken over) is only told.
TEST_F(SessionTest, AnEarlierSessionTheDriverNoLongerHoldsIsToldAsLost)
{
    // Differs from the identifier the fake hands out, so the new session cannot pass for the
    // earlier one.
    const std::string earlier = "0000001A-0002-0003-0004-000000000005";
    struct Case {
        const char* what;
        // The driver's answer when asked about the earlier session: 2 means it does not know it, 0
        // that it still holds it. This alone decides between the warning about lost events and the
        // plain information line.
        std::uint32_t informationStatus;
        int severity;
        std::string line;
    };
    const Case cases[] = {
        {"gone", 2, Severity::Warning,
         "Driver session (" + sessionId + ") did not take over the earlier driver session (" + earlier +
             "): the driver no longer holds it, so what happened while the service was down can no longer be "
             "judged or restored"},
        {"still held", 0, Severity::Info,
         "Driver session (" + sessionId + ") did not take over the earlier driver session (" + earlier + ")"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        api = std::make_shared<RecordingVardenoAPI>();
        auto session = MakeSession();
        session->SetSessionParameters(ZeroParameters());
        // Has to be set before the creation, which is the step that reports what became of the
        // earlier session.
        session->SetEarlierSession(*ParseSessionIdText(earlier));
        api->SetStatus("VardenoGetBasicSessionInformation", item.informationStatus);
        ScopedLogCapture log;
        ASSERT_TRUE(session->CreateSession());
        EXPECT_FALSE(session->TookOverEarlierSession());
        const std::vector<Line> lines = Lines(log);
        // Searched for and not compared as a whole, because the creation writes its usual lines
        // too. Severity and text still have to match together.
        EXPECT_NE(std::find(lines.begin(), lines.end(), Line{item.severity, item.line}), lines.end())
            << ::testing::PrintToString(lines);
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::SessionTests
