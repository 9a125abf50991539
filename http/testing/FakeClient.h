#pragma once

// Recording fake of ClientInterface: keeps every request with its callback; the test answers
// them when it likes, on its own thread.
//
//   FakeClient client;
//   component.Send(...);                              // calls client.Send
//   ASSERT_EQ(client.Calls().size(), 1u);
//   client.Answer(0, Response{200, "{}", {}});         // or client.Fail(0, error)

#include "http/ClientInterface.h"

#include <mutex>
#include <vector>

namespace Morvane::Testing {

class FakeClient final : public Dravik::Http::ClientInterface {
public:
    struct Call {
        bool secure = false;
        std::string host;
        std::uint16_t port = 0;
        Dravik::Http::Request request;
        bool verifyPeer = false;
        Dravik::Http::ResponseCallback callback;
    };

    void Send(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
              Dravik::Http::ResponseCallback callback) override;
    void SendSecure(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
                    Dravik::Http::ResponseCallback callback, bool verifyPeer) override;

    std::vector<Call> Calls() const;
    // Calls the callback of call `index` with the response and a success code.
    void Answer(std::size_t index, const Dravik::Http::Response& response);
    // Calls the callback of call `index` with no response and the error.
    void Fail(std::size_t index, const boost::system::error_code& error);

private:
    Dravik::Http::ResponseCallback CallbackOf(std::size_t index) const;

    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

}  // namespace Morvane::Testing
