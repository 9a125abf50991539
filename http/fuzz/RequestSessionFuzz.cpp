// Fuzz entry point of the server session's request reading: the bytes are one connection's
// input. A loopback connection carries them to a ServerSession with the server's default limits;
// every request read is turned into a Request and answered, and the answers are read until the
// session closes the connection.
//
//   cmake -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DMORVANE_FUZZ=ON
//   build-fuzz/http/http_request_fuzzer -max_total_time=60

#include "http/ServerLimits.h"
#include "http/detail/ServerSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using boost::asio::ip::tcp;
using Morvane::Dravik::Http::Response;
using Morvane::Dravik::Http::ServerSessionInterface;

// Reads and drops the answers until the session closes the connection.
void Drain(tcp::socket& socket, std::array<char, 65536>& buffer)
{
    socket.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t) {
        if (!error) {
            Drain(socket, buffer);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    tcp::socket accepted(context);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);

    auto session = std::make_shared<Morvane::Dravik::Http::Detail::ServerSession>(
        std::move(accepted),
        [](std::shared_ptr<ServerSessionInterface> served) {
            const auto request = served->GetRequest();
            served->SendResponse(Response{200, request.target + std::to_string(request.body.size()), {}});
        },
        Morvane::Dravik::Http::ServerLimits{});
    session->Start();
    session.reset();

    const std::string input(reinterpret_cast<const char*>(data), size);
    boost::asio::async_write(client, boost::asio::buffer(input), [&](const boost::system::error_code&, std::size_t) {
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    std::array<char, 65536> buffer;
    Drain(client, buffer);
    context.run();
    return 0;
}
