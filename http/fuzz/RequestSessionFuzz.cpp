// Fuzz entry point of the server session's request reading: the bytes are one connection's
// input. An in-memory stream carries them to the server's session with the server's default
// limits and ends after them; every request read is turned into a Request and answered, and the
// answers go to the stream's peer. No socket is opened: the fuzzer runs any number of inputs.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMORVANE_FUZZ=ON
//   build-fuzz/http/http_request_fuzzer -max_total_time=60 CORPUS http/fuzz/seeds/http_request_fuzzer

#include "http/ServerLimits.h"
#include "common/time/Clock.h"
#include "http/detail/ServerSessionImpl.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Http::Detail {

template <>
struct SessionStreamEnds<boost::beast::test::stream> {
    static void StopSending(boost::beast::test::stream& stream, boost::system::error_code& error)
    {
        error = {};
        stream.close();
    }
    static void StopReading(boost::beast::test::stream& stream) { stream.close(); }
    static void Close(boost::beast::test::stream& stream) { stream.close(); }
    static std::optional<std::uint32_t> PeerUser(boost::beast::test::stream&) { return std::nullopt; }
    static bool PeerGone(boost::beast::test::stream&) { return false; }
};

template class BasicServerSession<boost::beast::test::stream>;

}  // namespace Morvane::Dravik::Http::Detail

namespace {

// Lines of their own for each input, as for each server: one input writes each refusal's line at
// most once, and every input writes the lines it reaches, whatever came before it in the process.
std::shared_ptr<Morvane::Dravik::Http::Detail::SessionLogLines> FuzzSessionLogLines()
{
    static const Morvane::Dravik::Common::Clock clock;
    return std::make_shared<Morvane::Dravik::Http::Detail::SessionLogLines>(clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Morvane::Dravik::Http::Response;
    using Morvane::Dravik::Http::ServerSessionInterface;
    using Stream = boost::beast::test::stream;

    boost::asio::io_context context;
    Stream accepted(context);
    // The peer receives the answers; it stays open until the session has written them all.
    Stream peer = boost::beast::test::connect(accepted);
    accepted.append(std::string_view(reinterpret_cast<const char*>(data), size));
    accepted.close_remote();

    auto session = std::make_shared<Morvane::Dravik::Http::Detail::BasicServerSession<Stream>>(
        std::move(accepted),
        [](std::shared_ptr<ServerSessionInterface> served) {
            const auto request = served->GetRequest();
            served->SendResponse(Response{200, request.target + std::to_string(request.body.size()), {}});
        },
        Morvane::Dravik::Http::ServerLimits{}, FuzzSessionLogLines());
    session->Start();
    session.reset();
    context.run();
    return 0;
}
