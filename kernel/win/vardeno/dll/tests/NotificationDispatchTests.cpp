/*
 * Runs notification packets through DispatchNotification and checks the calls made, the reply and
 * the trace lines. A test starts from a notification, which the fixture encodes, or from raw
 * packet bytes; either way the packet goes into a receive area, is dispatched, and the reply bytes
 * are parsed for the request's type. The recorder supplies the callbacks' answers and keeps what
 * they were called with, so answers have to be set before a dispatch and calls read after it.
 */
#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/vardeno/dll/NotificationDispatch.h"
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/dll/tests/NotificationSamples.h"
#include "kernel/win/vardeno/sim/NotificationEncoder.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

using namespace Driver::Api;
using Platform::DriverSim::DriverReply;
using Platform::DriverSim::EncodeNotification;
using Platform::DriverSim::ReadReply;

// GoogleTest builds a new fixture for each test, so the recorder, traces and buffers of one test
// don't carry into the next.
class DispatchTest : public ::testing::Test {
protected:
    // Dispatches the packet as a worker would and reads the reply back as the driver does.
    std::optional<DriverReply> Dispatch(const std::vector<std::byte>& packet, const VardenoSessionParameters& callbacks,
                                        std::uint32_t type)
    {
        area_ = ReceiveAreaWith(packet);
        const auto reply = DispatchNotification(callbacks, area_);
        if (!reply) {
            return std::nullopt;
        }
        replyBytes_.assign(reply->GetPacket(), reply->GetPacket() + reply->GetSize());
        return ReadReply(type, replyBytes_);
    }

    std::optional<DriverReply> Dispatch(const Notification& notification, const VardenoSessionParameters& callbacks)
    {
        // Replies carry type 0 in their own header, so the layout to read them with has to come
        // from the request.
        return Dispatch(EncodeNotification(notification), callbacks, static_cast<std::uint32_t>(TypeOf(notification)));
    }

    Morvane::Testing::ScopedMachineRoot root_;
    CallbackRecorder recorder_;
    TraceCapture traces_;
    std::vector<std::byte> area_;
    std::vector<std::byte> replyBytes_;
};

TEST_F(DispatchTest, EachKindCallsItsCallbackWithTheDecodedArgumentsAndRepliesWithItsAnswers)
{
    for (const KindSample& sample : KindSamples()) {
        SCOPED_TRACE(sample.name);
        // Drops the previous sample's call, so that the count of one below is about this sample
        // alone.
        recorder_.Clear();
        recorder_.answers = sample.answers;
        const auto reply = Dispatch(sample.notification, CallbackRecorder::Parameters());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, sample.reply);
        ASSERT_EQ(recorder_.Calls().size(), 1u);
        EXPECT_EQ(recorder_.Calls()[0], sample.call);
    }
}

TEST_F(DispatchTest, WithoutCallbacksEveryKindGetsTheDefaultAnswer)
{
    const VardenoSessionParameters none{};
    for (const KindSample& sample : KindSamples()) {
        SCOPED_TRACE(sample.name);
        const auto reply = Dispatch(sample.notification, none);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, sample.defaultReply);
    }
    EXPECT_EQ(recorder_.CallCount(), 0u);
}

TEST_F(DispatchTest, UnresolvedNamesAreAnswered1359WithoutACall)
{
    const auto parameters = CallbackRecorder::Parameters();
    for (KindSample sample : KindSamples()) {
        bool changed = false;
        std::visit(
            [&changed](auto& n) {
                // Which name to spoil is decided at compile time by the members a kind has: a
                // keyPath first, else a volumeName unless there is also an offset. Kinds that
                // match neither stay unchanged.
                if constexpr (requires { n.keyPath; }) {
                    n.keyPath = u"\\REGISTRY\\A\\B";
                    changed = true;
                } else if constexpr (requires { n.volumeName; } && !requires { n.offset; }) {
                    n.volumeName = kUnknownVolume;
                    changed = true;
                }
            },
            sample.notification);
        // An unchanged kind would still reach its callback, which would break the zero call count
        // after the loop.
        if (!changed) {
            continue;
        }
        SCOPED_TRACE(sample.name);
        const auto reply = Dispatch(sample.notification, parameters);
        ASSERT_TRUE(reply.has_value());
        // Only the status is written; the rest of the reply stays zero.
        EXPECT_EQ(*reply, (DriverReply{1359, 0, 0, 0}));
    }
    EXPECT_EQ(recorder_.CallCount(), 0u);
    EXPECT_GT(traces_.Count(L"Can't get volume dos name", L"E"), 0u);
    EXPECT_GT(traces_.Count(L"[FileWrite] Can't get volume dos name", L"E"), 0u);
}

TEST_F(DispatchTest, ARestoredPathWithoutDriveLetterIsPassedEmpty)
{
    // The first name resolves to C:\a.txt and the second has no drive letter. Only the first is
    // required: the callback still runs with an empty second text, and the status stays 0.
    const auto reply = Dispatch(
        FileRestoreNotification{kSystemVolume, u"\\a.txt", kUnknownVolume, u"\\b.txt", 5, 0x20},
        CallbackRecorder::Parameters());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 0u);
    ASSERT_EQ(recorder_.CallCount(), 1u);
    EXPECT_EQ(recorder_.Calls()[0].texts, (std::vector<std::u16string>{u"C:\\a.txt", u""}));
    EXPECT_EQ(traces_.Count(L"[FileRestore] failed to resolve dos name for modified filename, error 0x80070002", L"W"),
              1u);
}

TEST_F(DispatchTest, AnUnknownModifierCallsNothingAndIsTracedAsAWarning)
{
    FileWriteNotification write;
    write.volumeName = kSystemVolume;
    write.path = u"\\a.txt";
    // Modifier 2 has a name in the verbose trace, NetworkConnection, yet no callback is called for
    // it. The write is still answered with status 0, and the warning shows the raw number.
    write.modifier = 2;
    write.id = 0x44;
    const auto reply = Dispatch(write, CallbackRecorder::Parameters());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 0u);
    EXPECT_EQ(recorder_.CallCount(), 0u);
    EXPECT_EQ(traces_.Count(L"[FileWrite] unknown modifier 2, pid/cid 0x44", L"W"), 1u);
    EXPECT_EQ(traces_.Count(L"[FileWrite] C:\\a.txt paging 0 modifier NetworkConnection, pid/cid 0x44", L"V"), 1u);
}

TEST_F(DispatchTest, AnEmptyPastRangeHasNoDataButAnEmptyChangeStillPointsAtItsArea)
{
    FileWriteNotification write;
    write.volumeName = kSystemVolume;
    write.path = u"\\a.txt";
    write.change = RangeOver(5, "");
    write.pastRange = RangeOver(6, "");
    Dispatch(write, CallbackRecorder::Parameters());
    ASSERT_EQ(recorder_.CallCount(), 1u);
    // The third value tells whether the data pointer was set: true for the empty change, false for
    // the empty past range, though both have size 0.
    EXPECT_EQ(recorder_.Calls()[0].ranges, (std::vector<RecordedRange>{{5, 0, true, ""}, {6, 0, false, ""}}));
}

TEST_F(DispatchTest, TheAnomalyOfAStackTraceIsReadAfterTheCallback)
{
    struct Case {
        std::uint16_t received;
        std::optional<std::uint16_t> answer;
        std::uint32_t anomalous;
    };
    // The reply follows the value left after the callback; nullopt leaves the received one.
    // Received 2 answered with 0 gives 0, where reading it before the call would give 1. Final
    // values 2 and 3 count as anomalous, 0 and 4 don't.
    for (const Case c : {Case{2, std::nullopt, 1}, Case{2, 0, 0}, Case{0, 4, 0}, Case{1, 3, 1}, Case{4, std::nullopt, 0}}) {
        SCOPED_TRACE(c.received);
        StackTraceInfoNotification trace;
        trace.anomaly = c.received;
        recorder_.answers.anomaly = c.answer;
        const auto reply = Dispatch(trace, CallbackRecorder::Parameters());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, (DriverReply{0, 0, 0, c.anomalous}));
    }
}

TEST_F(DispatchTest, AStackTraceThatDoesNotFitItsPacketIsRefusedWith87)
{
    struct Case {
        std::uint32_t size;
        std::uint32_t dataSize;
        std::uint32_t status;
    };
    // Size must reach the fixed 42 bytes, so 41 fails. Beyond 42 it must also lie within dataSize,
    // so 100 fails against 99 and passes against 100. Size 42 needs nothing beyond the fixed part
    // and passes with dataSize 10.
    for (const Case c : {Case{41, 42, 87}, Case{100, 99, 87}, Case{100, 100, 0}, Case{42, 10, 0}}) {
        SCOPED_TRACE(c.size);
        // The buffer has 100 payload bytes in each case, so a refusal comes from the declared
        // sizes and not from a short buffer.
        std::vector<std::byte> packet(12 + 100);
        const std::uint32_t header[3] = {kPacketMagic, 21, c.dataSize};
        std::memcpy(packet.data(), header, sizeof(header));
        std::memcpy(packet.data() + 12, &c.size, sizeof(c.size));
        recorder_.Clear();
        const auto reply = Dispatch(packet, CallbackRecorder::Parameters(), 21);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(recorder_.CallCount(), c.status == 0 ? 1u : 0u);
    }
}

TEST_F(DispatchTest, TypesOutsideTheTableGetStatus1)
{
    for (const std::uint32_t type : {0u, 27u, 0xFFFFFFFFu}) {
        std::vector<std::byte> packet(12);
        const std::uint32_t header[3] = {kPacketMagic, type, 0};
        std::memcpy(packet.data(), header, sizeof(header));
        const auto reply = Dispatch(packet, CallbackRecorder::Parameters(), type);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, (DriverReply{1, 0, 0, 0}));
    }
    EXPECT_EQ(recorder_.CallCount(), 0u);
}

TEST_F(DispatchTest, FileAccessDecisionsAreTracedByName)
{
    struct Case {
        std::uint32_t decision;
        const wchar_t* name;
    };
    // 0 and 2 have names of their own, while 7 shows a value beyond them being traced as Allowed.
    for (const Case c : {Case{0, L"Disallowed"}, Case{2, L"Restricted"}, Case{7, L"Allowed"}}) {
        recorder_.answers.decision = c.decision;
        Dispatch(FileAccessNotification{kSystemVolume, u"\\f", 1, 2, 3}, CallbackRecorder::Parameters());
        EXPECT_EQ(traces_.Count(std::wstring(L"Decision(") + c.name + L")"), 1u) << c.decision;
    }
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
