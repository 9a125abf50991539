// Notifications per second over the communication port: file-write packets with 4096 bytes of
// data sent by the driver stand-in, received by a session of the driver API library, handed to
// an empty callback and answered, against a bare SOCK_SEQPACKET echo of the same message and
// reply sizes between two threads, measured in the same run. Both keep the same number of
// messages in flight (the driver sends from many threads at once); the single round trip of
// each is measured as well.

#include "bench/BenchReport.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "platform/driver_sim/CommunicationPort.h"
#include "platform/driver_sim/NotificationEncoder.h"
#include "platform/filter_port/PortRecords.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <sys/socket.h>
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

// Messages in flight at once in the throughput runs.
constexpr int kInFlight = 8;

void PortNotifications(benchmark::State& state)
{
    const int inFlight = static_cast<int>(state.range(0));
    BenchMachineRoot root;
    Sim::CommunicationPort port;
    if (port.Open() != 0) {
        state.SkipWithError("the port could not be opened");
        return;
    }
    VardenoSessionParameters parameters{};
    parameters.onFileWrite = EmptyFileWrite;
    Dll::Session session(Morvane::Kernel::Shared::Guid(), &parameters);
    if (!session.Start().IsEmpty()) {
        state.SkipWithError("the session could not start");
        return;
    }
    const Sim::ConnectionKey key = Sim::LocalConnection(session.GetConnectionId());
    const std::vector<std::byte> packet = FileWritePacket();
    const auto send = [&] { return port.SendBody(key, packet, static_cast<std::uint32_t>(Api::PacketType::FileWrite)); };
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
    session.Stop();
}

void BareSeqPacketEcho(benchmark::State& state)
{
    const int inFlight = static_cast<int>(state.range(0));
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
    bool failed = false;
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

// Each is run five times and compared by its median, which a busy machine disturbs least.
BENCHMARK(PortNotifications)
    ->Arg(1)
    ->Arg(kInFlight)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BareSeqPacketEcho)
    ->Arg(1)
    ->Arg(kInFlight)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Medians);
    if (!reporter) {
        return 1;
    }

    // Microseconds per notification; the rates are their inverses.
    const auto rate = [&reporter](const std::string& name) {
        const auto time = reporter->Time(name);
        return !time || *time <= 0 ? 0.0 : 1e6 / *time;
    };
    const std::string window = std::to_string(kInFlight);
    const double ours = rate("PortNotifications/" + window);
    const double reference = rate("BareSeqPacketEcho/" + window);
    std::printf("one at a time: port %.0f/s, bare echo %.0f/s\n", rate("PortNotifications/1"),
                rate("BareSeqPacketEcho/1"));
    std::printf("%s in flight: port %.0f/s, bare echo %.0f/s\n", window.c_str(), ours, reference);
    if (ours <= 0 || reference <= 0) {
        return 0;
    }
    Morvane::Bench::PrintRatio("port", ours / reference);
    return 0;
}
