/*
 * Runs a Session against the simulated communication port, from connecting to stopping. A test
 * starts a session, sends notifications to its connection key and compares what the recorder saw
 * in the callback with the outcome the port reports. Gate and Turnstile hold callbacks inside,
 * which lets a test fix how many workers are busy at a given moment. The port has to be open
 * before a session starts, and held callbacks have to be let go before the test can finish.
 */
#include "common/testing/ScopedMachineRoot.h"
#include "core/common/ErrorText.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/dll/tests/NotificationSamples.h"
#include "kernel/win/vardeno/sim/CommunicationPort.h"
#include "kernel/win/vardeno/sim/NotificationEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

using namespace Driver::Api;
using namespace std::chrono_literals;
namespace Sim = Platform::DriverSim;

// Bounds waits that normally end early, so a slow machine does not fail a test and a hang still
// ends.
constexpr auto kLongWait = 60s;

// The HRESULT attached to an error, 0 when none is.
std::uint32_t AttachedHResult(const Common::Error& error)
{
    // The code hangs on the next error in the chain, not on the outer one that carries the
    // message.
    const Common::Error cause = error.Next();
    const Common::ErrorRecord* record = cause.Record();
    return record == nullptr ? 0 : static_cast<std::uint32_t>(record->operations->GetIntegerValue(record, "code"));
}

// Each wide character is cut to one byte, which suits the plain ASCII messages compared here. An
// error without a record gives an empty text.
std::string MessageOf(const Common::Error& error)
{
    std::wstring text;
    if (error.Record() != nullptr) {
        error.Record()->operations->GetMessageText(text, error.Record());
    }
    return std::string(text.begin(), text.end());
}

// The modifier is left at its default, so the message arrives as a read by process 0x99 on C:.
FileReadNotification ReadOf(std::u16string path)
{
    FileReadNotification read;
    read.volumeName = kSystemVolume;
    read.path = std::move(path);
    read.id = 0x99;
    return read;
}

// Holds callbacks inside until released, counting those that have entered.
class Gate {
public:
    // Announces the entry before waiting, so a test can see that the callback is inside. Once the
    // gate is open, later callers pass straight through.
    void Enter()
    {
        std::unique_lock lock(lock_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // The count never goes down, so it means callbacks that have entered so far, not those inside
    // now. Gives false after kLongWait.
    bool WaitForEntered(int count)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kLongWait, [&] { return entered_ >= count; });
    }
    void Open()
    {
        {
            std::lock_guard lock(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Holds callbacks inside and lets them out one at a time or all at once, noting how many run at
// once and, for each that enters, how many had been let out before it.
class Turnstile {
public:
    // The whole passage runs under one lock apart from the wait, so the counts of entered, inside
    // and let out always agree with one another.
    void Enter()
    {
        std::unique_lock lock(lock_);
        // One entry for each caller, in order of arrival; its position is the caller's number
        // counted from zero.
        letOutBeforeEntry_.push_back(letOut_);
        maxInside_ = std::max(maxInside_, ++inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_ || permits_ > 0; });
        // Once open, callers leave without a permit. Taking one then could bring the count below
        // zero.
        if (!open_) {
            --permits_;
        }
        --inside_;
        ++letOut_;
        changed_.notify_all();
    }
    // The list grows by one for each entry and never shrinks, so its length is the number of
    // entries.
    bool WaitForEntered(std::size_t count)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kLongWait, [&] { return letOutBeforeEntry_.size() >= count; });
    }
    // A permit given while nobody waits is kept for the next caller. All waiters are woken because
    // the test's own wait shares this condition variable, and waking a single one might pick the
    // wrong thread.
    void LetOneOut()
    {
        std::lock_guard lock(lock_);
        ++permits_;
        changed_.notify_all();
    }
    void Open()
    {
        std::lock_guard lock(lock_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<int> LetOutBeforeEntry() const
    {
        std::lock_guard lock(lock_);
        return letOutBeforeEntry_;
    }
    int MaxInside() const
    {
        std::lock_guard lock(lock_);
        return maxInside_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> letOutBeforeEntry_;
    int inside_ = 0;
    int maxInside_ = 0;
    int letOut_ = 0;
    int permits_ = 0;
    bool open_ = false;
};

// Whether the thread of this process has ended, waiting for it at most kLongWait.
bool ThreadEnds(pid_t thread)
{
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    // Signal 0 delivers nothing and just asks whether the thread exists. Only ESRCH counts as
    // ended; errno is read solely after a failed call.
    while (::syscall(SYS_tgkill, ::getpid(), thread, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Gives each test a fresh port, recorder and trace capture. Sessions are locals of the tests, so
// they are destroyed before these members.
class SessionPortTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a port.
    void SetUp() override { ASSERT_EQ(port_.Open(), 0u); }

    // The block passed in dies when this returns, which works because the session copies it;
    // TheSessionKeepsItsOwnCopyOfTheClientsBlock checks that.
    std::unique_ptr<Session> MakeSession()
    {
        const VardenoSessionParameters parameters = CallbackRecorder::Parameters();
        return std::make_unique<Session>(Shared::Guid(), &parameters);
    }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<Session> StartSession()
    {
        auto session = MakeSession();
        const Common::Error error = session->Start();
        EXPECT_TRUE(error.IsEmpty()) << MessageOf(error);
        return session;
    }

    // The connection id is 0 after a stop, so a test that needs the key afterwards must take it
    // beforehand.
    static Sim::ConnectionKey KeyOf(const Session& session) { return Sim::LocalConnection(session.GetConnectionId()); }

    Morvane::Testing::ScopedMachineRoot root_;
    TraceCapture traces_;
    CallbackRecorder recorder_;
    Sim::CommunicationPort port_;
};

// Sends the samples one by one through the same connection. The recorder is cleared each time, so
// exactly one call must belong to the sample.
TEST_F(SessionPortTest, EveryKindTravelsThroughThePortAndItsAnswerComesBack)
{
    auto session = StartSession();
    for (const KindSample& sample : KindSamples()) {
        SCOPED_TRACE(sample.name);
        recorder_.Clear();
        // Must be set before the send, as the callback answers from it on a worker thread.
        recorder_.answers = sample.answers;
        const Sim::NotificationResult result = port_.Send(KeyOf(*session), sample.notification);
        ASSERT_EQ(result.outcome, Sim::NotificationOutcome::Replied);
        EXPECT_EQ(result.reply, sample.reply);
        ASSERT_EQ(recorder_.CallCount(), 1u);
        EXPECT_EQ(recorder_.Calls()[0], sample.call);
    }
}

TEST_F(SessionPortTest, TheConnectionIsKnownToThePortByThisProcessAndItsConnectionId)
{
    auto session = StartSession();
    const auto connection = port_.FindConnection(KeyOf(*session));
    ASSERT_TRUE(connection.has_value());
    // The simulated driver lives in the test process, so the peer is this process itself.
    EXPECT_EQ(connection->peerPid, ::getpid());
    EXPECT_NE(session->GetConnectionId(), 0u);
}

// Each message breaks one check and must leave its own trace line without ending the session,
// which goes on to handle the others.
TEST_F(SessionPortTest, MessagesThatFailTheChecksGetNoReply)
{
    auto session = StartSession();
    const auto key = KeyOf(*session);
    const std::vector<std::byte> good = Sim::EncodeNotification(ReadOf(u"\\good.txt"));
    std::vector<std::byte> badMagic = good;
    badMagic[0] = std::byte{0};
    // Keeps the 12 header bytes and 10 bytes of data while the header still states the full size.
    std::vector<std::byte> shortBody(good.begin(), good.begin() + 12 + 10);

    std::vector<Sim::PendingNotification> pending;
    const auto send = [&](std::span<const std::byte> body, std::optional<std::uint32_t> replyLength = std::nullopt) {
        pending.push_back(port_.SendBody(key, body, 11, Sim::SendOptions{replyLength, std::nullopt}));
    };
    send(badMagic);
    send(shortBody);
    send({});
    // One byte less than the 16 of the reply header, so the message is turned away before the
    // callback.
    send(good, 15);
    // Leaves 33 - 16 = 17 bytes for a 16-byte reply: the callback runs, then the sizes do not
    // match, traced as 0x10 and 0x11.
    send(good, 16 + 16 + 1);  // a reply of 16 bytes does not fill 17
    send(good, 16);           // handled, nothing to answer with
    const std::byte tiny[8] = {};
    ASSERT_EQ(port_.SendRecord(key, tiny), 0u);

    for (const wchar_t* line :
         {L"Packet header magic invalid", L"Packet size too large", L"No payload in message",
          L"ReplyLength 0xf smaller than flt reply header", L"IO bytes 0x8 smaller than flt message header",
          L"Reply size mismatch 0x10 0x11"}) {
        EXPECT_TRUE(traces_.WaitFor(line)) << std::string(line, line + std::wcslen(line));
    }
    // The two messages with enough reply space reach the callback.
    ASSERT_TRUE(recorder_.WaitForCalls(2));
    // None of these messages gets a reply, so it is the stop that ends their waits, with
    // PortClosed. After it no further callback can change the count.
    EXPECT_TRUE(session->Stop().IsEmpty());
    for (auto& message : pending) {
        EXPECT_EQ(message.Wait().outcome, Sim::NotificationOutcome::PortClosed);
    }
    EXPECT_EQ(port_.UnmatchedReplyCount(), 0u);
    EXPECT_EQ(recorder_.CallCount(), 2u);
}

// No callback returns before the gate opens, so sixteen entries mean sixteen callbacks running
// side by side.
TEST_F(SessionPortTest, SixteenCallbacksOfOneSessionRunAtOnce)
{
    Gate gate;
    recorder_.inside = [&gate] { gate.Enter(); };
    auto session = StartSession();
    std::vector<Sim::PendingNotification> pending;
    for (int i = 0; i < 16; ++i) {
        pending.push_back(port_.SendAsync(KeyOf(*session), ReadOf(u"\\f" + std::u16string(1, u'a' + i))));
    }
    // An EXPECT, so that the gate is opened and the workers are released even when this fails.
    EXPECT_TRUE(gate.WaitForEntered(16));
    gate.Open();
    for (auto& message : pending) {
        EXPECT_EQ(message.Wait().outcome, Sim::NotificationOutcome::Replied);
    }
}

// Shows that sixteen is also the upper limit: the last message may enter only after a permit has
// let one callback out.
TEST_F(SessionPortTest, WithSixteenCallbacksHeldTheSeventeenthMessageWaitsUntilOneReturns)
{
    Turnstile turnstile;
    recorder_.inside = [&turnstile] { turnstile.Enter(); };
    auto session = StartSession();
    std::vector<Sim::PendingNotification> pending;
    for (int i = 0; i < 17; ++i) {
        pending.push_back(port_.SendAsync(KeyOf(*session), ReadOf(u"\\f" + std::u16string(1, u'a' + i))));
    }
    ASSERT_TRUE(turnstile.WaitForEntered(16));
    turnstile.LetOneOut();
    ASSERT_TRUE(turnstile.WaitForEntered(17));
    turnstile.Open();
    for (auto& message : pending) {
        EXPECT_EQ(message.Wait().outcome, Sim::NotificationOutcome::Replied);
    }
    // Leaving lowers the inside count in the same locked step that raises the let-out count, so
    // the seventeenth entry brings it from 15 back to 16.
    EXPECT_EQ(turnstile.MaxInside(), 16);
    // The seventeenth callback began only once one of the sixteen had been let out.
    EXPECT_EQ(turnstile.LetOutBeforeEntry().at(16), 1);
    EXPECT_EQ(port_.UnmatchedReplyCount(), 0u);
}

// Stops a session while messages are queued and more keep coming, then checks that each one got an
// end and that the worker threads are gone.
TEST_F(SessionPortTest, AStopDuringABurstLeavesNoWorkerAndNoMessageWaitingForItsReply)
{
    std::mutex lock;
    std::set<pid_t> workers;
    std::atomic<bool> stopped{false};
    std::atomic<int> calledAfterStop{0};
    recorder_.inside = [&] {
        // Set after Stop has returned, so a callback counted here would have started on a stopped
        // session.
        if (stopped) {
            ++calledAfterStop;
        }
        std::lock_guard guard(lock);
        // The kernel's thread id is what ThreadEnds needs; the set is locked because callbacks run
        // in parallel.
        workers.insert(static_cast<pid_t>(::gettid()));
    };
    auto session = StartSession();
    const auto key = KeyOf(*session);
    // With this limit a message left behind would show as a timeout, not be mistaken for a slow
    // answer.
    const Sim::SendOptions waitLong{std::nullopt, kLongWait};
    std::vector<Sim::PendingNotification> pending;
    for (int i = 0; i < 64; ++i) {
        pending.push_back(port_.SendAsync(key, ReadOf(u"\\burst.txt"), waitLong));
    }
    // The first eight are answered before the stop. (A callback that has begun is not yet
    // answered: the stop may fail its reply with the connection.)
    std::size_t replied = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(pending[i].Wait().outcome, Sim::NotificationOutcome::Replied);
        ++replied;
    }
    // These have been waited for and counted, and must not be waited for again below.
    pending.erase(pending.begin(), pending.begin() + 8);
    // The driver goes on sending while the session stops.
    std::vector<Sim::PendingNotification> during;
    // Only this thread touches the list until the join, so it needs no lock.
    std::thread sender([&] {
        for (int i = 0; i < 256; ++i) {
            during.push_back(port_.SendAsync(key, ReadOf(u"\\during.txt"), waitLong));
        }
    });
    EXPECT_TRUE(session->Stop().IsEmpty());
    stopped = true;
    sender.join();

    for (auto* messages : {&pending, &during}) {
        for (auto& message : *messages) {
            const Sim::NotificationOutcome outcome = message.Wait().outcome;
            // Answered, or failed by the end of the connection: none is left to time out.
            EXPECT_TRUE(outcome == Sim::NotificationOutcome::Replied || outcome == Sim::NotificationOutcome::PortClosed ||
                        outcome == Sim::NotificationOutcome::NotConnected)
                << static_cast<int>(outcome);
            replied += outcome == Sim::NotificationOutcome::Replied ? 1 : 0;
        }
    }
    // A reply needs a callback, but a callback may finish after the connection has closed and its
    // reply be lost, so the two numbers need not be equal.
    EXPECT_LE(replied, recorder_.CallCount());
    EXPECT_EQ(calledAfterStop, 0);
    EXPECT_EQ(port_.UnmatchedReplyCount(), 0u);
    EXPECT_TRUE(port_.WaitForDisconnect(key, kLongWait));
    std::lock_guard guard(lock);
    EXPECT_FALSE(workers.empty());
    for (const pid_t worker : workers) {
        EXPECT_TRUE(ThreadEnds(worker)) << worker;
    }
}

// Here the end comes from the driver's side, and the workers must leave by themselves before Stop
// is called.
TEST_F(SessionPortTest, ThePortClosedByTheDriverEndsEveryWorker)
{
    Gate gate;
    std::mutex lock;
    std::set<pid_t> workers;
    recorder_.inside = [&] {
        {
            // The set's lock is released before the gate; holding it would keep the other workers
            // from entering.
            std::lock_guard guard(lock);
            workers.insert(static_cast<pid_t>(::gettid()));
        }
        gate.Enter();
    };
    auto session = StartSession();
    // Sixteen callbacks held at once: every worker has shown itself.
    std::vector<Sim::PendingNotification> pending;
    for (int i = 0; i < 16; ++i) {
        pending.push_back(port_.SendAsync(KeyOf(*session), ReadOf(u"\\f" + std::u16string(1, u'a' + i))));
    }
    ASSERT_TRUE(gate.WaitForEntered(16));
    gate.Open();
    for (auto& message : pending) {
        EXPECT_EQ(message.Wait().outcome, Sim::NotificationOutcome::Replied);
    }
    // All replies are in, so the workers are back to asking the port for messages, and that
    // request now fails.
    port_.Close();
    EXPECT_TRUE(traces_.WaitFor(L"Can't request message"));
    std::lock_guard guard(lock);
    // Sixteen callbacks held at once need sixteen different threads, so the set covers the whole
    // pool.
    EXPECT_EQ(workers.size(), 16u);
    for (const pid_t worker : workers) {
        EXPECT_TRUE(ThreadEnds(worker)) << worker;
    }
    EXPECT_TRUE(session->Stop().IsEmpty());
}

// Checks that leftovers of an earlier message in a worker's receive buffer do not leak into a
// shorter one.
TEST_F(SessionPortTest, AShortMessageReadsZeroWhereAnEarlierLongOneWrote)
{
    Gate gate;
    recorder_.inside = [&gate] { gate.Enter(); };
    auto session = StartSession();
    // Sixteen long messages held in their callbacks at once: every worker has had one.
    const std::u16string longName = u"\\" + std::u16string(2000, u'x');
    std::vector<Sim::PendingNotification> pending;
    for (int i = 0; i < 16; ++i) {
        pending.push_back(port_.SendAsync(KeyOf(*session), ReadOf(longName)));
    }
    ASSERT_TRUE(gate.WaitForEntered(16));
    gate.Open();
    for (auto& message : pending) {
        ASSERT_EQ(message.Wait().outcome, Sim::NotificationOutcome::Replied);
    }
    // A packet that ends inside its path, without a terminator: the rest of the path must read
    // as zero, not as the long name a worker received before.
    const std::vector<std::byte> full = Sim::EncodeNotification(ReadOf(u"\\abc"));
    // Header of 12 bytes, then 1024 + 8 bytes of data: the cut falls right after the four two-byte
    // characters of \abc, before the terminator.
    std::vector<std::byte> cut(full.begin(), full.begin() + 12 + 1024 + 8);
    const std::uint32_t dataSize = 1024 + 8;
    // The size in the header, at offset 8, must shrink to 1032 as well, or the packet would be
    // refused as too large.
    std::memcpy(cut.data() + 8, &dataSize, sizeof(dataSize));
    recorder_.Clear();
    // The gate is already open, so the callback passes through. Any worker may take it, since each
    // has held a long name.
    EXPECT_EQ(port_.SendBody(KeyOf(*session), cut, 11).Wait().outcome, Sim::NotificationOutcome::Replied);
    ASSERT_EQ(recorder_.CallCount(), 1u);
    EXPECT_EQ(recorder_.Calls()[0].texts, (std::vector<std::u16string>{u"C:\\abc"}));
}

// Stop runs on its own thread because it has to block while the callback is held.
TEST_F(SessionPortTest, StopReturnsOnlyAfterABlockedCallbackAndThePortSeesTheClose)
{
    Gate gate;
    std::atomic<bool> callbackReturned{false};
    recorder_.inside = [&] {
        gate.Enter();
        callbackReturned = true;
    };
    auto session = StartSession();
    // Taken now, because the session no longer has a connection id once it is stopped.
    const auto key = KeyOf(*session);
    auto blocked = port_.SendAsync(key, ReadOf(u"\\blocked.txt"));
    ASSERT_TRUE(gate.WaitForEntered(1));

    bool returnedAfterCallback = false;
    std::thread stopper([&] {
        session->Stop();
        // Read at the moment Stop returns: true only if the callback had finished by then. The
        // test reads the result after the join.
        returnedAfterCallback = callbackReturned;
    });
    // The stop ends the port connection first: the stand-in fails the notification that waits.
    EXPECT_TRUE(port_.WaitForDisconnect(key, kLongWait));
    EXPECT_EQ(blocked.Wait().outcome, Sim::NotificationOutcome::PortClosed);
    gate.Open();
    stopper.join();
    EXPECT_TRUE(returnedAfterCallback);
    EXPECT_EQ(session->GetConnectionId(), 0u);
}

TEST_F(SessionPortTest, StoppingFromItsOwnCallbackFailsInsteadOfWaitingForItself)
{
    std::unique_ptr<Session> session;
    Common::Error fromCallback;
    // Runs on the session's worker; a stop that waits for its workers would wait for itself here.
    recorder_.inside = [&] { fromCallback = session->Stop(); };
    session = StartSession();
    EXPECT_EQ(port_.Send(KeyOf(*session), ReadOf(u"\\a.txt")).outcome, Sim::NotificationOutcome::Replied);
    EXPECT_EQ(fromCallback.Code(), 1u);
    // 0x8007046B is 0x80070000 plus 0x46B, which is 1131.
    EXPECT_EQ(AttachedHResult(fromCallback), 0x8007046Bu);  // 1131, a possible deadlock
    // The session still runs.
    EXPECT_EQ(port_.Send(KeyOf(*session), ReadOf(u"\\b.txt")).outcome, Sim::NotificationOutcome::Replied);
    // The recorder outlives this test's locals, so the function that refers to them is removed
    // first.
    recorder_.inside = nullptr;
}

// The refused start must leave the connection id as it was and the session able to answer.
TEST_F(SessionPortTest, ASecondStartFailsAndTheRunningConnectionStays)
{
    auto session = StartSession();
    const std::uint64_t id = session->GetConnectionId();
    const Common::Error again = session->Start();
    EXPECT_EQ(MessageOf(again), "Connection already exists");
    EXPECT_EQ(AttachedHResult(again), 0x800700B7u);  // 183
    EXPECT_EQ(session->GetConnectionId(), id);
    EXPECT_EQ(port_.Send(KeyOf(*session), ReadOf(u"\\a.txt")).outcome, Sim::NotificationOutcome::Replied);
}

TEST_F(SessionPortTest, EachStartMakesANewConnectionAndStopIsHarmlessWhenStopped)
{
    auto session = MakeSession();
    // Stopping a session that was never started succeeds, as does the second stop in a row below.
    EXPECT_TRUE(session->Stop().IsEmpty());
    EXPECT_EQ(session->GetConnectionId(), 0u);
    ASSERT_TRUE(session->Start().IsEmpty());
    const std::uint64_t first = session->GetConnectionId();
    EXPECT_TRUE(session->Stop().IsEmpty());
    EXPECT_TRUE(session->Stop().IsEmpty());
    ASSERT_TRUE(session->Start().IsEmpty());
    // An id is not reused by the next start, so the old connection can be told apart while the
    // port notices its end.
    EXPECT_NE(session->GetConnectionId(), first);
    EXPECT_TRUE(port_.WaitForDisconnect(Sim::LocalConnection(first), std::chrono::seconds(10)));
    EXPECT_EQ(port_.Send(KeyOf(*session), ReadOf(u"\\a.txt")).outcome, Sim::NotificationOutcome::Replied);
}

TEST_F(SessionPortTest, StartingWithoutAPortFailsAndLeavesTheSessionStopped)
{
    // Closed before the session exists, so connecting finds no port: code 2, file not found, in
    // the HRESULT.
    port_.Close();
    auto session = MakeSession();
    const Common::Error error = session->Start();
    EXPECT_EQ(MessageOf(error), "Flt server connection failed");
    EXPECT_EQ(AttachedHResult(error), 0x80070002u);
    EXPECT_EQ(session->GetConnectionId(), 0u);
    EXPECT_EQ(traces_.Count(L"Connect failure: Error 0x1: Flt server connection failed", L"E"), 1u);
}

TEST_F(SessionPortTest, TransportConnectFailuresCarryTheirHResult)
{
    // Connecting needs a handler, but no case gets as far as a message, so it does nothing.
    struct NoMessages final : Usermode::Minifilter::FltMessageHandler {
        Common::Error PrepareMessageHandler() override { return {}; }
        void HandleMessage(std::uint64_t, std::uint32_t, std::byte*, std::uint32_t, bool*) override {}
        void FinalizeMessageHandler() override {}
    } handler;
    struct Case {
        std::wstring port;
        std::uint32_t threads;
        const char* message;
        std::uint32_t hresult;
    };
    // No worker threads is an invalid parameter (0x57), a name without its leading backslash an
    // invalid name (0x7B), and a well-formed name that no port has is not found (2).
    const Case cases[] = {
        {CommunicationPortName(), 0, "Invalid io thread count", 0x80070057},
        {L"VardenoServer10061", 16, "Flt server connection failed", 0x8007007B},
        {L"\\VardenoServer10060", 16, "Flt server connection failed", 0x80070002},
    };
    const std::byte context[20] = {};
    for (const Case& c : cases) {
        Common::Error status;
        EXPECT_EQ(Usermode::Minifilter::FltConnection::Connect(&handler, c.port, context, sizeof(context), c.threads,
                                                               status),
                  nullptr);
        EXPECT_EQ(MessageOf(status), c.message);
        EXPECT_EQ(AttachedHResult(status), c.hresult);
    }
}

TEST_F(SessionPortTest, TheSessionKeepsItsOwnCopyOfTheClientsBlock)
{
    auto parameters = std::make_unique<VardenoSessionParameters>(CallbackRecorder::Parameters());
    Session session(Shared::Guid(), parameters.get());
    // Wiped and freed before the start, so a session that had kept the pointer would find no
    // callbacks to call.
    std::memset(parameters.get(), 0, sizeof(*parameters));
    parameters.reset();
    ASSERT_TRUE(session.Start().IsEmpty());
    EXPECT_EQ(port_.Send(KeyOf(session), ReadOf(u"\\a.txt")).outcome, Sim::NotificationOutcome::Replied);
    EXPECT_EQ(recorder_.CallCount(), 1u);
}

TEST_F(SessionPortTest, ANotificationWithoutAnswerInTimeIsAllowed)
{
    Gate gate;
    recorder_.inside = [&gate] { gate.Enter(); };
    auto session = StartSession();
    const Sim::NotificationResult result =
        port_.Send(KeyOf(*session), FileAccessNotification{kSystemVolume, u"\\f", 1, 0x12019F, 1},
                   Sim::SendOptions{std::nullopt, 0ms});
    EXPECT_EQ(result.outcome, Sim::NotificationOutcome::TimedOut);
    // The answer then equals the default for this kind: the requested mask 0x12019F granted in
    // full, and decision 1.
    EXPECT_EQ(result.answer, (Sim::DriverReply{0, 0x12019F, 1, 0}));
    // Lets the held callback return before the gate it waits on is destroyed.
    gate.Open();
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
