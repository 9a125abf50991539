/*
 * Starts one self-contained session per request on the executor's I/O loop. Send and SendSecure
 * differ in the session's transport policy and in the TLS checks, which are set before the session
 * is posted.
 */
#include "http/Client.h"

#include "common/async/Executor.h"
#include "http/detail/ClientSession.h"

#include <boost/asio/post.hpp>

namespace Morvane::Dravik::Http {
namespace {

template <class Policy>
void Begin(std::shared_ptr<Detail::ClientSession<Policy>> session, boost::asio::io_context& context)
{
    // Posting makes Start run on the loop's thread, never inside the caller's Send. The lambda
    // owns the session, which keeps it alive until then.
    boost::asio::post(context, [session = std::move(session)] { session->Start(); });
}

}  // namespace

Client::Client(Async::Executor& executor) : executor_(executor) {}

void Client::Send(const std::string& host, std::uint16_t port, const Request& request, ResponseCallback callback)
{
    auto& context = executor_.IoContext();
    Begin(std::make_shared<Detail::ClientSession<Detail::NoSslPolicy>>(context, host, port, request,
                                                                      std::move(callback)),
          context);
}

void Client::SendSecure(const std::string& host, std::uint16_t port, const Request& request,
                        ResponseCallback callback, bool /*verifyPeer: no switch, always verified*/)
{
    auto& context = executor_.IoContext();
    auto session = std::make_shared<Detail::ClientSession<Detail::SslPolicy>>(context, host, port, request,
                                                                             std::move(callback));
    // Must come before Begin: once posted, the session may already be running on another thread.
    session->Transport().Verify(host, TlsVerification{});
    Begin(std::move(session), context);
}

}  // namespace Morvane::Dravik::Http
