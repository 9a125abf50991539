#pragma once

// What the list benchmarks send to the management interface: one request over a new loopback
// connection, and the body of a change of N made-up paths.
//
//   Send(port, http::verb::put, "/lists/excludes", ChangeBody(100000, "C:\\\\Data\\\\Folder", "\\\\*", false));  // 200

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace Morvane::Bench {

// The status of one request over a new connection; 0 when the exchange failed.
inline unsigned Send(std::uint16_t port, boost::beast::http::verb verb, const std::string& target, std::string body = {})
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    try {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = std::move(body);
            request.prepare_payload();
        }
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.result_int();
    } catch (const std::exception&) {
        return 0;
    }
}

// {"additions": [...], "removals": []} or the other way round, of N paths made from the pattern
// (prefix, six digits, suffix).
inline std::string ChangeBody(std::size_t count, const std::string& prefix, const std::string& suffix, bool removals)
{
    std::string items;
    items.reserve(count * (prefix.size() + suffix.size() + 24));
    for (std::size_t i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%06zu", i);
        items += (i == 0 ? "" : ",");
        items += "{\"path\": \"" + prefix + number + suffix + "\"}";
    }
    const std::string list = "[" + items + "]";
    return removals ? R"({"additions": [], "removals": )" + list + "}"
                    : R"({"additions": )" + list + R"(, "removals": []})";
}

}  // namespace Morvane::Bench
