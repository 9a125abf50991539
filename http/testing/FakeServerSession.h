#pragma once

// Recording fake of ServerSessionInterface: hands out the request it was made with and keeps
// every response sent; a 204 with a body is refused as the real session refuses it.
//
//   auto session = std::make_shared<FakeServerSession>(Request{Method::Get, {}, "/api/x", {}, 0});
//   handler(session);
//   ASSERT_EQ(session->Responses().size(), 1u);

#include "http/ServerSessionInterface.h"

#include <mutex>
#include <vector>

namespace Morvane::Testing {

class FakeServerSession final : public Dravik::Http::ServerSessionInterface {
public:
    explicit FakeServerSession(Dravik::Http::Request request);

    Dravik::Http::Request GetRequest() override;
    void SendResponse(const Dravik::Http::Response& response) override;

    std::vector<Dravik::Http::Response> Responses() const;
    int RequestReads() const;

private:
    mutable std::mutex lock_;
    Dravik::Http::Request request_;
    std::vector<Dravik::Http::Response> responses_;
    int requestReads_ = 0;
};

}  // namespace Morvane::Testing
