// Notifications per second over the communication port: file-write packets with 4096 bytes of
// data sent by the driver stand-in, received by a session of the driver API library, handed to
// an empty callback and answered, against a bare SOCK_SEQPACKET echo of the same message and
// reply sizes between two threads. Both keep the same number of messages in flight (the driver
// sends from many threads at once), after 50 ms of untimed messages one at a time while the
// answering side's threads start.
//
// The ratio is taken over five pairs of runs, each pair one run of both measured one after the
// other, and printed as its minimum, median and maximum; then again while a busy loop in one
// process per usable processor, started for each run and ended after it, keeps every core busy.
// The rates with one and with 64 messages in flight, and with a callback that works for 100 µs,
// are measured once each. Each run is measured a third time with the library replaced by one
// thread that answers on the port directly: what the driver stand-in's end costs by itself, and
// so the best ratio the library could reach. The last two lines are the medians, busy and quiet:
//
//   ratio port_busy: <median with every core busy>
//   ratio port: <median on a quiet machine>

#include "bench/BenchReport.h"
#include "contracts/vardeno/ConnectionContext.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "kernel/win/vardeno/sim/CommunicationPort.h"
#include "kernel/win/vardeno/sim/NotificationEncoder.h"
#include "platform/filter_port/CommunicationPort.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/PortStatus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <deque>
#include <memory>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
namespace Dll = Morvane::Kernel::Vardeno::Dll;
namespace Sim = Morvane::Platform::DriverSim;
namespace FilterPort = Morvane::Platform::FilterPort;

// The packet the stand-in sends: a file write with a full 4096-byte change and past range.
std::vector<std::byte> FileWritePacket()
{
    static const std::vector<std::byte> data(4096, std::byte{0x5A});
    Api::FileWriteNotification write;
    write.volumeName = u"\\Device\\HarddiskVolume2";
    write.path = u"\\Users\\Public\\Documents\\report.docx";
    write.id = 4242;
    write.change = Api::DataRange{4096, 4096, data};
    write.pastRange = Api::DataRange{4096, 4096, data};
    return Sim::EncodeNotification(write);
}

// The reply of a file write: the packet header and a status.
constexpr std::size_t kReplySize = FilterPort::kReplyHeaderSize + Api::kPacketHeaderSize + sizeof(Api::PacketReply);

void EmptyFileWrite(const char16_t*, std::uint64_t, const VardenoDataRange*, const VardenoDataRange*, std::uint32_t) {}

// A callback that works for 100 µs before it returns, as one that logs its notice and queues it
// for analysis does on a slow machine: shorter than the library's hand-over time, so one worker
// handles the notices in turn.
constexpr auto kSlowCallback = std::chrono::microseconds(100);

void SlowFileWrite(const char16_t*, std::uint64_t, const VardenoDataRange*, const VardenoDataRange*, std::uint32_t)
{
    const auto until = std::chrono::steady_clock::now() + kSlowCallback;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A machine root of its own for the run.
class BenchMachineRoot {
public:
    BenchMachineRoot()
    {
        char pattern[] = "/tmp/morvane-bench-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("MORVANE_ROOT", path_.c_str(), 1);
    }
    ~BenchMachineRoot()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }

private:
    std::filesystem::path path_;
};

// Messages in flight at once in the runs that give the ratio.
constexpr int kInFlight = 8;
constexpr int kRatioRuns = 5;

// The processors this process may run on (all of them unless it was started with taskset).
unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// One process per usable processor, each spinning, from construction to destruction.
class BusyLoad {
public:
    explicit BusyLoad(bool wanted)
    {
        const unsigned cores = wanted ? UsableCores() : 0;
        for (unsigned i = 0; i < cores; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                std::atomic<unsigned long> spins{0};
                for (;;) {
                    spins.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (child > 0) {
                children_.push_back(child);
            }
        }
    }
    ~BusyLoad()
    {
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

// How long each run exchanges messages one at a time before it is timed: the answering side's
// threads start with the connection (the library's sixteen workers each clear a receive buffer
// of 256 KiB), which is no part of what a message costs; on busy cores that start-up lasted
// into the timed part of a short run.
constexpr auto kWarmUp = std::chrono::milliseconds(50);

// Calls roundTrip (true when it went through) until the warm-up time has passed; false when one
// failed.
template <typename RoundTrip>
bool WarmUp(RoundTrip roundTrip)
{
    const auto until = std::chrono::steady_clock::now() + kWarmUp;
    while (std::chrono::steady_clock::now() < until) {
        if (!roundTrip()) {
            return false;
        }
    }
    return true;
}

// The driver's side of a run: keeps inFlight file writes waiting for their replies on the
// connection, one more sent for each answered.
void SendNotifications(benchmark::State& state, Sim::CommunicationPort& port, const Sim::ConnectionKey& key,
                       int inFlight)
{
    const std::vector<std::byte> packet = FileWritePacket();
    const auto send = [&] { return port.SendBody(key, packet, static_cast<std::uint32_t>(Api::PacketType::FileWrite)); };
    if (!WarmUp([&] { return send().Wait().outcome == Sim::NotificationOutcome::Replied; })) {
        state.SkipWithError("a notification was not answered");
        return;
    }
    std::deque<Sim::PendingNotification> pending;
    for (auto _ : state) {
        while (static_cast<int>(pending.size()) < inFlight) {
            pending.push_back(send());
        }
        const Sim::NotificationResult result = pending.front().Wait();
        pending.pop_front();
        if (result.outcome != Sim::NotificationOutcome::Replied) {
            state.SkipWithError("a notification was not answered");
            break;
        }
    }
    while (!pending.empty()) {
        pending.front().Wait();
        pending.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}

void PortNotificationsTo(benchmark::State& state, int inFlight, bool busy, VardenoFileWriteCallback callback)
{
    const BusyLoad load(busy);
    BenchMachineRoot root;
    Sim::CommunicationPort port;
    if (port.Open() != 0) {
        state.SkipWithError("the port could not be opened");
        return;
    }
    VardenoSessionParameters parameters{};
    parameters.onFileWrite = callback;
    Dll::Session session(Morvane::Kernel::Shared::Guid(), &parameters);
    if (!session.Start().IsEmpty()) {
        state.SkipWithError("the session could not start");
        return;
    }
    SendNotifications(state, port, Sim::LocalConnection(session.GetConnectionId()), inFlight);
    session.Stop();
}

void PortNotifications(benchmark::State& state, int inFlight, bool busy)
{
    PortNotificationsTo(state, inFlight, busy, EmptyFileWrite);
}

void PortNotificationsSlowCallback(benchmark::State& state, int inFlight, bool busy)
{
    PortNotificationsTo(state, inFlight, busy, SlowFileWrite);
}

// What the stand-in's end of the port costs by itself: the same run answered by one thread that
// receives and replies on the port directly, without the library.
void BarePortClient(benchmark::State& state, int inFlight, bool busy)
{
    const BusyLoad load(busy);
    BenchMachineRoot root;
    Sim::CommunicationPort port;
    if (port.Open() != 0) {
        state.SkipWithError("the port could not be opened");
        return;
    }
    constexpr std::uint64_t kConnectionId = 1;
    Dll::ConnectionContext context;
    context.ProcessId.Set(static_cast<std::uint64_t>(::getpid()));
    context.ConnectionId.Set(kConnectionId);
    context.Magic.Set(Dll::kConnectionContextMagic);
    std::unique_ptr<FilterPort::CommunicationPortInterface> client;
    if (FilterPort::ConnectCommunicationPort(Sim::kCommunicationPortName, std::as_bytes(std::span(&context, 1)),
                                             client) != FilterPort::kPortOk) {
        state.SkipWithError("the port could not be connected");
        return;
    }
    std::thread answering([&client] {
        std::vector<std::byte> buffer(FilterPort::kMaxMessageSize);
        // The reply the library makes to a file write: the packet header of a reply and status 0.
        std::vector<std::byte> reply(kReplySize);
        Api::PacketHeader packet;
        packet.Magic.Set(Api::kPacketMagic);
        packet.Type.Set(Api::kReplyPacketType);
        packet.DataSize.Set(sizeof(Api::PacketReply));
        std::memcpy(reply.data() + FilterPort::kReplyHeaderSize, &packet, sizeof(packet));
        std::uint32_t received = 0;
        while (client->GetMessage(buffer, received) == FilterPort::kPortOk) {
            FilterPort::ReplyHeader header;
            std::memcpy(&header.messageId, buffer.data() + offsetof(FilterPort::MessageHeader, messageId),
                        sizeof(header.messageId));
            std::memcpy(reply.data(), &header, sizeof(header));
            client->ReplyMessage(reply);
        }
    });
    SendNotifications(state, port, Sim::LocalConnection(kConnectionId), inFlight);
    client->Shutdown();
    answering.join();
}

void BareSeqPacketEcho(benchmark::State& state, int inFlight, bool busy)
{
    const BusyLoad load(busy);
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int size = 1 << 20;
    ::setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    const std::vector<std::byte> packet = FileWritePacket();
    std::vector<std::byte> message(FilterPort::kMessageHeaderSize + packet.size());
    std::copy(packet.begin(), packet.end(), message.begin() + FilterPort::kMessageHeaderSize);

    std::thread echo([peer = sockets[1]] {
        std::vector<std::byte> buffer(FilterPort::kMaxMessageSize);
        std::vector<std::byte> reply(kReplySize);
        while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
            if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
    std::vector<std::byte> reply(kReplySize);
    int sent = 0;
    bool failed = !WarmUp([&] {
        return ::send(sockets[0], message.data(), message.size(), MSG_NOSIGNAL) >= 0 &&
               ::recv(sockets[0], reply.data(), reply.size(), 0) > 0;
    });
    for (auto _ : state) {
        while (sent < inFlight && !failed) {
            failed = ::send(sockets[0], message.data(), message.size(), MSG_NOSIGNAL) < 0;
            ++sent;
        }
        failed = failed || ::recv(sockets[0], reply.data(), reply.size(), 0) <= 0;
        --sent;
        if (failed) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    while (sent-- > 0 && !failed) {
        ::recv(sockets[0], reply.data(), reply.size(), 0);
    }
    state.SetItemsProcessed(state.iterations());
    ::shutdown(sockets[0], SHUT_RDWR);
    echo.join();
    ::close(sockets[0]);
    ::close(sockets[1]);
}

std::string RunName(const char* function, int inFlight, int run, bool busy)
{
    return std::string(function) + "/" + std::to_string(inFlight) + (busy ? "/busy" : "") +
           (run > 0 ? "/run:" + std::to_string(run) : "");
}

void Register(int inFlight, int run, bool busy)
{
    for (const auto& [name, function] : {std::pair{"PortNotifications", &PortNotifications},
                                         std::pair{"BarePortClient", &BarePortClient},
                                         std::pair{"BareSeqPacketEcho", &BareSeqPacketEcho}}) {
        benchmark::RegisterBenchmark(RunName(name, inFlight, run, busy).c_str(), function, inFlight, busy)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

// Notifications per second of a run (its time is in microseconds), 0 when it is missing.
double Rate(const Morvane::Bench::RecordingReporter& reporter, const std::string& name)
{
    const auto time = reporter.Time(name);
    return !time || *time <= 0 ? 0.0 : 1e6 / *time;
}

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The ratios of the runs measured together, the function's rate over the reference's; nothing
// when a run is missing.
std::optional<Spread> RatioSpread(const Morvane::Bench::RecordingReporter& reporter, const char* function, bool busy,
                                  const char* reference = "BareSeqPacketEcho")
{
    std::vector<double> ratios;
    for (int run = 1; run <= kRatioRuns; ++run) {
        const double ours = Rate(reporter, RunName(function, kInFlight, run, busy));
        const double referenceRate = Rate(reporter, RunName(reference, kInFlight, run, busy));
        if (ours <= 0 || referenceRate <= 0) {
            return std::nullopt;
        }
        ratios.push_back(ours / referenceRate);
    }
    std::sort(ratios.begin(), ratios.end());
    return Spread{ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

void PrintRates(const Morvane::Bench::RecordingReporter& reporter, int inFlight)
{
    std::printf("%d in flight: port %.0f/s, bare port client %.0f/s, bare echo %.0f/s\n", inFlight,
                Rate(reporter, RunName("PortNotifications", inFlight, 0, false)),
                Rate(reporter, RunName("BarePortClient", inFlight, 0, false)),
                Rate(reporter, RunName("BareSeqPacketEcho", inFlight, 0, false)));
}

void PrintSpread(const char* what, const std::optional<Spread>& spread)
{
    if (spread) {
        std::printf("%s, %d in flight, %d runs: min %.3f, median %.3f, max %.3f\n", what, kInFlight, kRatioRuns,
                    spread->min, spread->median, spread->max);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (const bool busy : {false, true}) {
        for (int run = 1; run <= kRatioRuns; ++run) {
            Register(kInFlight, run, busy);
        }
    }
    Register(1, 0, false);
    Register(64, 0, false);
    benchmark::RegisterBenchmark(RunName("PortNotificationsSlowCallback", kInFlight, 0, false).c_str(),
                                 PortNotificationsSlowCallback, kInFlight, false)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }

    PrintRates(*reporter, 1);
    PrintRates(*reporter, 64);
    std::printf("%d in flight, a callback of %lld us: port %.0f/s\n", kInFlight,
                static_cast<long long>(kSlowCallback.count()),
                Rate(*reporter, RunName("PortNotificationsSlowCallback", kInFlight, 0, false)));
    PrintSpread("ratio bare port client (the stand-in alone)", RatioSpread(*reporter, "BarePortClient", false));
    PrintSpread("ratio bare port client with every core busy", RatioSpread(*reporter, "BarePortClient", true));
    PrintSpread("port over bare port client (the library's own cost)",
                RatioSpread(*reporter, "PortNotifications", false, "BarePortClient"));
    const auto busy = RatioSpread(*reporter, "PortNotifications", true);
    PrintSpread("ratio port with every core busy", busy);
    const auto idle = RatioSpread(*reporter, "PortNotifications", false);
    PrintSpread("ratio port", idle);
    // Both medians as ratio lines, the quiet one last, so that bench/repeat shows them side by side.
    if (busy) {
        Morvane::Bench::PrintRatio("port_busy", busy->median);
    }
    if (idle) {
        Morvane::Bench::PrintRatio("port", idle->median);
    }
    return 0;
}
