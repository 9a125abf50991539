/*
 * Holds the parts of the server session that do not depend on its stream type, and instantiates
 * the session for TCP sockets. FramingFault judges a parsed header and names the reason to refuse
 * it, ToRequest copies a header into the library's own Request, and PeerGone asks the socket
 * whether the other end has finished. None of them keeps state between calls.
 */
#include "http/detail/ServerSession.h"

#include "http/detail/ServerSessionImpl.h"

#include <boost/beast/core/string.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Http::Detail {

namespace {

// Verbs without a counterpart here, HEAD and PATCH among them, become Unknown.
Method ToMethod(http::verb verb) noexcept
{
    switch (verb) {
    case http::verb::delete_: return Method::Delete;
    case http::verb::get: return Method::Get;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    default: return Method::Unknown;
    }
}

// The elements of a field's comma-separated list, without the blanks around them; empty elements
// are left out.
std::vector<std::string_view> ListElements(std::string_view value)
{
    // The elements are views into `value`, so they are valid only while its text is. "gzip,
    // chunked" gives "gzip" and "chunked"; ", ," gives none.
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
            element.remove_prefix(1);
        }
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
            element.remove_suffix(1);
        }
        if (!element.empty()) {
            elements.push_back(element);
        }
    }
    return elements;
}

}  // namespace

const char* FramingFault(const http::request_header<>& header)
{
    if (header.count(http::field::host) > 1) {
        return "more than one Host field";
    }
    // The management server checks the Origin of a request: a second one could hide behind the
    // first, so it is as ambiguous as a second Host.
    if (header.count(http::field::origin) > 1) {
        return "more than one Origin field";
    }
    std::vector<std::string_view> codings;
    bool transferEncoding = false;
    // The codings of repeated fields are joined in order, so two fields "gzip" and "chunked" are
    // judged like one "gzip, chunked".
    for (const auto& field : header) {
        if (field.name() == http::field::transfer_encoding) {
            transferEncoding = true;
            const auto elements = ListElements(field.value());
            codings.insert(codings.end(), elements.begin(), elements.end());
        }
    }
    // The flag is needed beside the list: a Transfer-Encoding field with no elements leaves the
    // list empty, yet must be refused below.
    if (!transferEncoding) {
        return nullptr;
    }
    if (header.count(http::field::content_length) != 0) {
        return "Transfer-Encoding together with Content-Length";
    }
    const auto chunked = [](std::string_view coding) { return boost::beast::iequals(coding, "chunked"); };
    // The empty test comes first, as back() and end() - 1 need an element. "gzip, chunked" passes;
    // "chunked, gzip" and "chunked, chunked" are refused.
    if (codings.empty() || !chunked(codings.back()) ||
        std::any_of(codings.begin(), codings.end() - 1, chunked)) {
        return "Transfer-Encoding whose final coding is not chunked, once";
    }
    return nullptr;
}

Request ToRequest(const http::request_header<>& header)
{
    Request request;
    request.method = ToMethod(header.method());
    for (const auto& field : header) {
        // Names and values are copied into strings of their own, so the request does not depend on
        // the header's storage.
        request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    request.target = std::string(header.target());
    return request;
}

bool SessionStreamEnds<boost::asio::ip::tcp::socket>::PeerGone(boost::asio::ip::tcp::socket& socket)
{
    char byte = 0;
    ssize_t received = 0;
    do {
        // Peeking leaves the byte for the next real read, and MSG_DONTWAIT keeps the I/O thread
        // from blocking. A result of 0 is the end of the stream; a waiting byte, or EAGAIN when
        // nothing has come, means the peer is not gone.
        received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The header declares this instantiation extern, so the code that includes it links to the one
// made here.
template class BasicServerSession<boost::asio::ip::tcp::socket>;

}  // namespace Morvane::Dravik::Http::Detail
