/*
 * Records requests instead of sending them, so a test can inspect them and finish each one by its
 * index. Entries are never removed, so an index stays valid and counts both kinds of send in
 * order.
 */
#include "http/testing/FakeClient.h"

namespace Morvane::Testing {

void FakeClient::Send(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
                      Dravik::Http::ResponseCallback callback)
{
    std::lock_guard guard(lock_);
    calls_.push_back({false, host, port, request, false, std::move(callback)});
}

void FakeClient::SendSecure(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
                            Dravik::Http::ResponseCallback callback, bool verifyPeer)
{
    std::lock_guard guard(lock_);
    calls_.push_back({true, host, port, request, verifyPeer, std::move(callback)});
}

std::vector<FakeClient::Call> FakeClient::Calls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

Dravik::Http::ResponseCallback FakeClient::CallbackOf(std::size_t index) const
{
    std::lock_guard guard(lock_);
    // An index past the recorded calls throws std::out_of_range.
    return calls_.at(index).callback;
}

void FakeClient::Answer(std::size_t index, const Dravik::Http::Response& response)
{
    // The callback runs on the caller's thread after the lock is released, so it can send again
    // without deadlock.
    CallbackOf(index)(response, boost::system::error_code());
}

void FakeClient::Fail(std::size_t index, const boost::system::error_code& error)
{
    CallbackOf(index)(boost::none, error);
}

}  // namespace Morvane::Testing
