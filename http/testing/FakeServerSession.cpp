/*
 * Plays a server session for a handler under test, keeping what the handler sends and returning
 * what the test set, under one mutex so that the two may run on different threads.
 */
#include "http/testing/FakeServerSession.h"

#include <stdexcept>

namespace Morvane::Testing {

FakeServerSession::FakeServerSession(Dravik::Http::Request request) : request_(std::move(request)) {}

const Dravik::Http::Request& FakeServerSession::GetRequest()
{
    std::lock_guard guard(lock_);
    ++requestReads_;
    // The reference outlives the guard: request_ is not changed after construction, so only the
    // counter needs the lock.
    return request_;
}

void FakeServerSession::SendResponse(const Dravik::Http::Response& response)
{
    // Checked before anything is recorded, so a refused response does not show up in Responses().
    if (response.status == 204 && !response.body.empty()) {
        throw std::invalid_argument("invalid response body");
    }
    std::lock_guard guard(lock_);
    responses_.push_back(response);
}

std::optional<std::uint32_t> FakeServerSession::PeerUser()
{
    std::lock_guard guard(lock_);
    return peerUser_;
}

bool FakeServerSession::PeerGone()
{
    std::lock_guard guard(lock_);
    return peerGone_;
}

void FakeServerSession::Post(std::function<void()> task)
{
    // Run without lock_, which is not recursive: the task may call this session's other methods.
    task();
}

void FakeServerSession::LimitBody(std::uint64_t bytes)
{
    std::lock_guard guard(lock_);
    bodyLimit_ = bytes;
}

std::optional<std::uint64_t> FakeServerSession::BodyLimit() const
{
    std::lock_guard guard(lock_);
    return bodyLimit_;
}

void FakeServerSession::SetPeerUser(std::optional<std::uint32_t> user)
{
    std::lock_guard guard(lock_);
    peerUser_ = user;
}

void FakeServerSession::SetPeerGone(bool gone)
{
    std::lock_guard guard(lock_);
    peerGone_ = gone;
}

std::vector<Dravik::Http::Response> FakeServerSession::Responses() const
{
    std::lock_guard guard(lock_);
    return responses_;
}

int FakeServerSession::RequestReads() const
{
    std::lock_guard guard(lock_);
    return requestReads_;
}

}  // namespace Morvane::Testing
