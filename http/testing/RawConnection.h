#pragma once

// Test helper: a blocking TCP connection to a loopback port that sends raw bytes and reads raw
// HTTP responses, for tests that look at the bytes on the wire.
//
//   RawConnection connection(server.LocalPort());
//   connection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::optional<std::string> response = connection.ReadResponse();   // status line to body
//   EXPECT_TRUE(connection.ReadsEndOfStream());
//
// Every wait is bounded by a generous safety limit so that a fault fails the test instead of
// hanging it; no test relies on the limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Testing {

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    // A socket not yet connected (made now, so that its descriptor exists before Connect).
    RawConnection();
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connect(std::uint16_t port);
    // False when the peer is gone.
    bool Send(std::string_view bytes);
    // Shuts down the sending direction.
    void FinishSending();
    // Closes the connection with a reset (SO_LINGER 0): the server's next read or write of it
    // fails. Nothing may be sent or read afterwards.
    void Reset();
    // One response: the header block and as many body bytes as its Content-Length says (none
    // without it). Nothing when the stream ends or fails first.
    std::optional<std::string> ReadResponse();
    // Every byte until the end of the stream (or a reset).
    std::string ReadToEnd();
    // True when the next read sees the end of the stream (or a reset) with no byte before it.
    bool ReadsEndOfStream();

private:
    bool Fill();

    int fd_ = -1;
    std::string pending_;
};

}  // namespace Morvane::Testing
