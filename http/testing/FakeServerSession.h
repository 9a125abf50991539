#pragma once

// Recording fake of ServerSessionInterface: hands out the request it was made with and keeps
// every response sent; a 204 with a body is refused as the real session refuses it. Post runs
// the task at once on the caller's thread; the peer's user and whether it has gone are what the
// test sets (nothing and false at first); LimitBody is kept for the test to see.
//
//   auto session = std::make_shared<FakeServerSession>(Request{Method::Get, {}, "/api/x", {}, 0});
//   handler(session);
//   ASSERT_EQ(session->Responses().size(), 1u);
//   session->SetPeerUser(1000);
//   session->SetPeerGone(true);

#include "http/ServerSessionInterface.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Testing {

class FakeServerSession final : public Dravik::Http::ServerSessionInterface {
public:
    explicit FakeServerSession(Dravik::Http::Request request);

    const Dravik::Http::Request& GetRequest() override;
    void SendResponse(const Dravik::Http::Response& response) override;
    std::optional<std::uint32_t> PeerUser() override;
    bool PeerGone() override;
    void Post(std::function<void()> task) override;
    void LimitBody(std::uint64_t bytes) override;

    void SetPeerUser(std::optional<std::uint32_t> user);
    void SetPeerGone(bool gone);

    std::vector<Dravik::Http::Response> Responses() const;
    int RequestReads() const;
    // The bound LimitBody set last; nothing when it was not called.
    std::optional<std::uint64_t> BodyLimit() const;

private:
    mutable std::mutex lock_;
    Dravik::Http::Request request_;
    std::vector<Dravik::Http::Response> responses_;
    int requestReads_ = 0;
    std::optional<std::uint32_t> peerUser_;
    bool peerGone_ = false;
    std::optional<std::uint64_t> bodyLimit_;
};

}  // namespace Morvane::Testing
