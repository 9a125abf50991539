// The management server's request rate on loopback against a bare Boost.Beast HTTP/1.1 server,
// both loaded in the same run by the same client: 8 kept-alive connections sending
// GET /api/tervalis/v2/healthcheck one after the other for a fixed time (the best of three
// rounds of 2 s). The bare server answers
// every request on one thread with status 200 and the health check's body; ours is the management
// test host's assembly in-process (protocol/tools/ManagementTestHost.h): the library server on its
// "http" thread with the management server's routes, reception, request handler and writers, and
// posted requests on its "TervalisService" thread. The rate of the posted GET /statistics is
// printed for information.
//
// The host without a log folder switches the process logger off: the per-request debug lines are
// neither composed nor written.
//
// Last line: "ratio management_server: <our rate / bare rate>" (1 is as fast).

#include "BenchReport.h"

#include "protocol/tools/ManagementTestHost.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace Morvane::Dravik;

constexpr int kConnections = 8;
constexpr auto kLoadTime = std::chrono::seconds(2);
// Each side is loaded this many times and its best rate kept, so that a moment of load from
// other work on the machine does not decide the ratio.
constexpr int kRounds = 3;
// The health check's answer as our writer sends it.
const std::string kHealthBody = "{\n\t\"errorCode\" : 0\n}";

// Requests per second of kConnections clients, each sending GET target over one kept-alive
// connection as fast as the answers come; 0 when an answer was not 200.
double Load(std::uint16_t port, const std::string& target)
{
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kLoadTime;
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&] {
            try {
                asio::io_context context;
                tcp::socket socket(context);
                socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
                socket.set_option(tcp::no_delay(true));
                http::request<http::empty_body> request{http::verb::get, target, 11};
                request.set(http::field::host, "127.0.0.1");
                beast::flat_buffer buffer;
                std::uint64_t count = 0;
                while (std::chrono::steady_clock::now() < deadline) {
                    http::write(socket, request);
                    http::response<http::string_body> response;
                    http::read(socket, buffer, response);
                    if (response.result_int() != 200) {
                        failed = true;
                        break;
                    }
                    ++count;
                }
                answered += count;
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? 0.0 : static_cast<double>(answered.load()) / seconds;
}

// The reference: one thread, every request answered 200 with the health check's body.
class BareServer {
public:
    BareServer() : acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0})
    {
        Accept();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~BareServer()
    {
        context_.stop();
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Connection : std::enable_shared_from_this<Connection> {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        void Read()
        {
            request = {};
            http::async_read(socket, buffer, request, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (!error) {
                    self->Write();
                }
            });
        }
        void Write()
        {
            response = http::response<http::string_body>(http::status::ok, request.version());
            response.keep_alive(request.keep_alive());
            response.body() = kHealthBody;
            response.prepare_payload();
            http::async_write(socket, response, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (!error) {
                    self->Read();
                }
            });
        }
        tcp::socket socket;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::string_body> response;
    };

    void Accept()
    {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!error) {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<Connection>(std::move(socket))->Read();
                Accept();
            }
        });
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

double BestRate(std::uint16_t port, const std::string& target)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double rate = Load(port, target);
        if (rate <= 0) {
            return 0;
        }
        best = std::max(best, rate);
    }
    return best;
}

double bareRate = 0;
double ourRate = 0;

void BareHealthCheck(benchmark::State& state)
{
    BareServer server;
    for (auto _ : state) {
        bareRate = BestRate(server.Port(), "/api/tervalis/v2/healthcheck");
    }
    state.counters["requests/s"] = bareRate;
}

void OurHealthCheck(benchmark::State& state)
{
    Tervalis::Tools::ManagementTestHost server({});
    server.Run();
    for (auto _ : state) {
        ourRate = BestRate(server.Port(), "/api/tervalis/v2/healthcheck");
    }
    state.counters["requests/s"] = ourRate;
}

void OurPostedStatistics(benchmark::State& state)
{
    Tervalis::Tools::ManagementTestHost server({});
    server.Run();
    double rate = 0;
    for (auto _ : state) {
        rate = BestRate(server.Port(), "/statistics");
    }
    state.counters["requests/s"] = rate;
}

BENCHMARK(BareHealthCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(OurHealthCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(OurPostedStatistics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (!Morvane::Bench::InitializeBenchmarks(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bareRate <= 0 || ourRate <= 0) {
        std::printf("a load failed: bare %.0f/s, ours %.0f/s\n", bareRate, ourRate);
        return 1;
    }
    Morvane::Bench::PrintRatio("management_server", ourRate / bareRate);
    return 0;
}
