/*
 * Tests the COM layer from GUID text and message encoding up to live calls between a client and a
 * server. The ComTest fixture registers a class in the registry and starts a LocalServer whose
 * factory makes EchoObjects; tests then activate them with CoCreateInstance and call slots through
 * an ObjectProxy. The server runs inside the test process, so tests can compare its object count
 * with the proxies they hold. Failures are expected as HRESULT values, whether they come from
 * activation, the object or a lost connection.
 */
#include "platform/com/ClassRegistration.h"
#include "platform/com/ComClient.h"
#include "platform/com/ComMessage.h"
#include "platform/com/ComServer.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Platform::Com {

// Declared outside the unnamed namespace below, because inside it the name would have internal
// linkage and could not refer to a definition in another source file.
int FuzzComMessage(const std::uint8_t* data, std::size_t size);

namespace {

using Registry::Predefined;
using Registry::Root;

// The parse results are dereferenced unchecked during static initialisation, so these literals
// must stay valid GUID texts.
const ComGuid kClass = *ParseGuid(L"{11111111-2222-3333-4444-555555555555}");
const ComGuid kInterface = *ParseGuid(L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

// Slot 3 echoes its arguments; slot 4 fills a GUID pointer; slot 5 waits for slot 6 of another
// object, which answers only when both run at once.
class EchoObject final : public ServerObject {
public:
    explicit EchoObject(std::atomic<int>& calls, std::shared_future<void> partner, std::promise<void>* arrived)
        : calls_(calls), partner_(std::move(partner)), arrived_(arrived)
    {
    }

    std::uint32_t Invoke(std::uint32_t slot, const std::vector<Value>& arguments,
                         std::vector<Value>& outs) noexcept override
    {
        // Counted before the slot is looked at, so refused calls count too. The counter is atomic
        // because two objects can be served at the same time.
        ++calls_;
        switch (slot) {
        case 3:
            outs = arguments;
            return HResult::Ok;
        case 4:
            if (arguments.size() != 1 || arguments[0].kind != Value::Kind::GuidPointer) {
                return HResult::InvalidArgument;
            }
            outs = {Value::Guid(kClass)};
            return HResult::Ok;
        case 5:
            partner_.wait();
            return HResult::Ok;
        case 6:
            // The promise can be fulfilled once per fixture. A second call of slot 6 in the same
            // test would throw out of this noexcept method and end the process.
            arrived_->set_value();
            return HResult::Ok;
        default:
            return 0x80070032;
        }
    }

private:
    std::atomic<int>& calls_;
    std::shared_future<void> partner_;
    std::promise<void>* arrived_;
};

class ComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writes only the class key and its default value. Without a LocalServer32 entry there is
        // no program to launch, so a test has to call StartServer before it activates the class.
        ASSERT_EQ(Registry::PutString(Predefined(Root::ClassesRoot), L"CLSID\\" + GuidText(kClass), L"", L"Echo"),
                  0u);
    }

    std::unique_ptr<LocalServer> StartServer()
    {
        // The factory captures the fixture, and the objects keep a reference to calls and a
        // pointer to arrived. The server therefore has to go before the fixture, which holds while
        // tests keep it in a local variable.
        auto server = std::make_unique<LocalServer>(std::vector<ServedClass>{
            {kClass, kInterface, [this] { return std::make_shared<EchoObject>(calls, partner, &arrived); }}});
        EXPECT_EQ(server->Start(), 0u);
        return server;
    }

    Morvane::Testing::ScopedMachineRoot root;
    std::atomic<int> calls{0};
    std::promise<void> arrived;
    // Initialised from arrived, so it must stay declared after it.
    std::shared_future<void> partner = arrived.get_future().share();
};

TEST(ComGuid, TextRoundTripsInTheWindowsLayout)
{
    const auto guid = ParseGuid(L"{38b624cd-0d79-4f04-9fd2-10aca30a08e8}");
    ASSERT_TRUE(guid);
    // The first three groups are stored with their low byte first: 38b624cd begins with CD and
    // 0d79 with 79. The last two groups keep the order of the text, so byte 8 is 9F.
    EXPECT_EQ(guid->bytes[0], 0xCD);
    EXPECT_EQ(guid->bytes[4], 0x79);
    EXPECT_EQ(guid->bytes[8], 0x9F);
    EXPECT_EQ(GuidText(*guid), L"{38B624CD-0D79-4F04-9FD2-10ACA30A08E8}");
    EXPECT_EQ(ParseGuid(L"38B624CD-0D79-4F04-9FD2-10ACA30A08E8"), guid);
    // In turn: empty text, one digit too few, a G that is no hexadecimal digit, and a 0 where the
    // first hyphen belongs.
    for (const wchar_t* bad : {L"", L"{38B624CD-0D79-4F04-9FD2-10ACA30A08E}", L"{38B624CD-0D79-4F04-9FD2-10ACA30A08EG}",
                               L"38B624CD00D79-4F04-9FD2-10ACA30A08E8"}) {
        EXPECT_FALSE(ParseGuid(bad)) << std::wstring(bad).size();
    }
}

TEST(ComMessage, EveryKindRoundTripsAndNoPrefixDecodes)
{
    Message call;
    call.kind = MessageKind::Call;
    call.slot = 5;
    // The values include pairs that an encoding could confuse: a null string and an empty one, and
    // a 64-bit 0xFFFFFFFF next to a 32-bit -1, which share their low 32 bits.
    call.values = {Value::Bstr(u"C:\\Demo\\*"), Value::Bstr(std::nullopt), Value::Bstr(u""),
                   Value::Record({Value::Int64(0xFFFFFFFFll), Value::Int32(-1)}), Value::GuidPointer(),
                   Value::Null(), Value::Guid(kClass)};
    Message activate;
    activate.kind = MessageKind::Activate;
    activate.clsid = kClass;
    activate.iid = kInterface;
    Message reply;
    reply.kind = MessageKind::Reply;
    reply.hresult = HResult::ServerUnavailable;
    Message release;
    release.kind = MessageKind::Release;
    for (const Message& message : {call, activate, reply, release}) {
        const std::vector<std::uint8_t> bytes = EncodeMessage(message);
        EXPECT_EQ(DecodeMessage(bytes), message);
        // Every cut, from no bytes to one byte short, must be refused. Together with the extra
        // byte below, this shows that a message has to fill its buffer exactly.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_FALSE(DecodeMessage(std::span(bytes.data(), length))) << length;
        }
        std::vector<std::uint8_t> longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(DecodeMessage(longer));
    }
}

TEST(ComMessage, RecordsNestedTooDeepAreRefused)
{
    Value value = Value::Int32(1);
    // The loop runs kMaxRecordDepth + 1 times, so value ends one record deeper than allowed. Its
    // inner field, used for the second check, sits exactly at the limit and must decode.
    for (std::size_t depth = 0; depth <= kMaxRecordDepth; ++depth) {
        value = Value::Record({value});
    }
    Message call;
    call.kind = MessageKind::Call;
    call.values = {value};
    EXPECT_FALSE(DecodeMessage(EncodeMessage(call)));
    call.values = {value.fields[0]};
    EXPECT_TRUE(DecodeMessage(EncodeMessage(call)));
}

TEST(ComMessageFuzz, SeedsAndMutationsNeverCrash)
{
    Message call;
    call.kind = MessageKind::Call;
    call.slot = 3;
    call.values = {Value::Record({Value::Bstr(u"C:\\"), Value::Bstr(std::nullopt), Value::Int64(1024),
                                 Value::Int32(1024), Value::Int32(1024)}),
                   Value::GuidPointer()};
    Message reply;
    reply.kind = MessageKind::Reply;
    reply.values = {Value::Guid(kClass)};
    // The fixed seed makes each run produce the same inputs, so a failure can be repeated.
    std::mt19937 random(46);
    for (const Message& seedMessage : {call, reply}) {
        const std::vector<std::uint8_t> seed = EncodeMessage(seedMessage);
        FuzzComMessage(seed.data(), seed.size());
        for (int round = 0; round < 20000; ++round) {
            std::vector<std::uint8_t> input = seed;
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i) {
                const std::size_t position = random() % input.size();
                switch (random() % 4) {
                case 0: input[position] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: input[position] = static_cast<std::uint8_t>(random()); break;
                // The position is below the current size, so this always shortens the input, and
                // position 0 empties it.
                case 2: input.resize(position); break;
                default: input[position] = 0xFF; break;
                }
                // Another change would compute a remainder by a size of 0. The empty input itself
                // is still passed on below.
                if (input.empty()) {
                    break;
                }
            }
            FuzzComMessage(input.data(), input.size());
        }
    }
}

TEST_F(ComTest, CallsCarryArgumentsAndOutValuesAndObjectsGoWithTheirProxy)
{
    const auto server = StartServer();
    std::unique_ptr<ObjectProxy> object;
    ASSERT_EQ(CoCreateInstance(kClass, kInterface, object), HResult::Ok);
    EXPECT_EQ(server->ObjectCount(), 1u);

    const std::vector<Value> arguments = {Value::Bstr(u"path"), Value::Bstr(std::nullopt),
                                          Value::Record({Value::Int64(4294967295ll), Value::Int32(2100)})};
    std::vector<Value> outs;
    EXPECT_EQ(object->Call(3, arguments, &outs), HResult::Ok);
    EXPECT_EQ(outs, arguments);
    EXPECT_EQ(object->Call(4, {Value::GuidPointer()}, &outs), HResult::Ok);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].guid, kClass);
    // The object itself refuses this argument, so the check shows that its HRESULT reaches the
    // caller unchanged. Slot 99 below does the same through the default branch.
    EXPECT_EQ(object->Call(4, {Value::Null()}, &outs), HResult::InvalidArgument);
    EXPECT_EQ(object->Call(99, {}), 0x80070032u);

    object.reset();
    std::unique_ptr<ObjectProxy> other;
    ASSERT_EQ(CoCreateInstance(kClass, kInterface, other), HResult::Ok);
    other.reset();
    // Both objects went with their proxies; the server saw every release.
    server->RunUntilIdle(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    EXPECT_EQ(server->ObjectCount(), 0u);
}

TEST_F(ComTest, CallsOfTwoObjectsAreServedAtOnce)
{
    const auto server = StartServer();
    std::unique_ptr<ObjectProxy> first;
    std::unique_ptr<ObjectProxy> second;
    ASSERT_EQ(CoCreateInstance(kClass, kInterface, first), HResult::Ok);
    ASSERT_EQ(CoCreateInstance(kClass, kInterface, second), HResult::Ok);
    // Slot 5 blocks until slot 6 has run, so it needs a thread of its own here. If slot 6 comes
    // first, the future is already ready and slot 5 returns at once.
    auto waiting = std::async(std::launch::async, [&] { return first->Call(5, {}); });
    EXPECT_EQ(second->Call(6, {}), HResult::Ok);
    EXPECT_EQ(waiting.get(), HResult::Ok);
}

TEST_F(ComTest, ActivationFailuresAreHResults)
{
    std::unique_ptr<ObjectProxy> object;
    const ComGuid unknown = *ParseGuid(L"{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(CoCreateInstance(unknown, kInterface, object), HResult::ClassNotRegistered);

    // Registered, nothing listening, and a server program that does not exist.
    ASSERT_EQ(Registry::PutString(Predefined(Root::ClassesRoot), L"CLSID\\" + GuidText(kClass) + L"\\LocalServer32",
                                  L"", (root.Path() / "missing-server").wstring()),
              0u);
    EXPECT_EQ(CoCreateInstance(kClass, kInterface, object), HResult::ServerExecFailure);

    // The missing program is still registered at this point. Getting NoInterface instead of
    // ServerExecFailure shows that activation reached the listening server and launched nothing.
    const auto server = StartServer();
    EXPECT_EQ(CoCreateInstance(kClass, unknown, object), HResult::NoInterface);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(server->ObjectCount(), 0u);
}

TEST_F(ComTest, ALostConnectionFailsTheCallAndReleasesTheObject)
{
    const auto server = StartServer();
    std::unique_ptr<ObjectProxy> object;
    ASSERT_EQ(CoCreateInstance(kClass, kInterface, object), HResult::Ok);
    // The proxy is still alive here: stopping the server must drop the object without a release
    // from the client, and the later call must return an error.
    server->Stop();
    EXPECT_EQ(server->ObjectCount(), 0u);
    EXPECT_EQ(object->Call(3, {}), HResult::ServerUnavailable);
}

TEST_F(ComTest, OnlyTheServersOwnUserMayCall)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const auto server = StartServer();
    ::chmod(root.Path().c_str(), 0755);
    const std::string endpoint = ClassEndpoint(kClass).string();

    // The endpoint itself refuses the other user; opened up, the server refuses the peer.
    for (const bool openedUp : {false, true}) {
        if (openedUp) {
            ::chmod(endpoint.c_str(), 0666);
        }
        // The child reports through its exit code: 10 when the socket's permissions refuse it, 11
        // when the server answers AccessDenied, and 2, 3 or 4 for other outcomes. It leaves with
        // _exit so that destructors and exit handlers inherited from the test do not run twice.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, endpoint.c_str(), sizeof(address.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(errno == EACCES ? 10 : 3);
            }
            Message activate;
            activate.kind = MessageKind::Activate;
            activate.clsid = kClass;
            activate.iid = kInterface;
            // With the socket opened up, connect succeeds, so the refusal can only be seen in the
            // reply to a first message.
            const auto reply = Exchange(fd, activate);
            ::_exit(reply && reply->hresult == HResult::AccessDenied ? 11 : 4);
        }
        int result = 0;
        ASSERT_EQ(::waitpid(child, &result, 0), child);
        ASSERT_TRUE(WIFEXITED(result));
        EXPECT_EQ(WEXITSTATUS(result), openedUp ? 11 : 10);
    }
    // Neither attempt may reach an object: no Invoke was counted and no object was created.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(server->ObjectCount(), 0u);
}

}  // namespace
}  // namespace Morvane::Platform::Com
