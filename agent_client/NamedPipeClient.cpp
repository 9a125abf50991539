/*
 * Carries one GET over a named pipe. The constructor opens the pipe, Get writes the request and
 * has ReadResponse gather pieces from ReadChunk until the parser reports a complete answer; the
 * status is returned and the body stays in body_ for GetBody. All waiting goes through waits_, so
 * the clock and the sleep can be replaced.
 */
#include "agent_client/NamedPipeClient.h"

#include "agent_client/PipeHttpResponseParser.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"
#include "platform/errors/Win32Error.h"
#include "platform/pipe/PipeClient.h"

#include <stdexcept>
#include <thread>

namespace Zub {

namespace Error = Morvane::Platform::Error;

NamedPipeClient::NamedPipeClient(std::string pipeName)
    : NamedPipeClient(std::move(pipeName), std::make_unique<Morvane::Platform::Pipe::PipeClient>())
{
}

// The pipe must not be null, since Open uses it at once. The default sleep and clock are set
// before Open because a busy pipe already needs the sleep. When Open throws, the destructor does
// not run.
NamedPipeClient::NamedPipeClient(std::string pipeName,
                                 std::unique_ptr<Morvane::Platform::Pipe::PipeClientInterface> pipe, PipeWaits waits)
    : pipeName_(std::move(pipeName)), pipe_(std::move(pipe)), waits_(std::move(waits))
{
    if (!waits_.sleep) {
        waits_.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    }
    if (!waits_.now) {
        waits_.now = [] { return std::chrono::steady_clock::now(); };
    }
    Open();
}

NamedPipeClient::~NamedPipeClient()
{
    pipe_->Close();
}

void NamedPipeClient::Open()
{
    std::uint32_t error = Error::Success;
    for (int attempt = 1; attempt <= kPipeOpenAttempts; ++attempt) {
        error = pipe_->Open(pipeName_);
        if (error == Error::Success) {
            return;
        }
        // No sleep follows the last attempt, so five busy answers cost four waits, 4 s by default.
        if (error == Error::PipeBusy && attempt != kPipeOpenAttempts) {
            waits_.sleep(waits_.busyRetry);
        }
    }
    const std::string message = "can't open pipe '" + pipeName_ + "', err code = " + std::to_string(error);
    if (error == Error::FileNotFound) {
        throw ZubErrorException(ZUB_CONNECTION_ERROR, message);
    }
    throw std::runtime_error(message);
}

std::string NamedPipeClient::ReadChunk()
{
    // Taken anew for each piece, so a slow answer may last longer than pieceTimeout in total as
    // long as pieces keep coming.
    const auto start = waits_.now();
    std::size_t available = 0;
    for (;;) {
        if (const std::uint32_t error = pipe_->BytesAvailable(available); error != Error::Success) {
            throw std::runtime_error("reading from pipe failed, err code = " + std::to_string(error));
        }
        if (available > 0) {
            break;
        }
        // Checked only after an empty poll, so data that arrived during the last sleep is still
        // read.
        if (waits_.now() - start >= waits_.pieceTimeout) {
            throw std::runtime_error("failed to read response from pipe: timeout");
        }
        waits_.sleep(waits_.poll);
    }
    std::string piece(available, '\0');
    std::size_t received = 0;
    if (const std::uint32_t error = pipe_->Read(piece.data(), piece.size(), received); error != Error::Success) {
        throw std::runtime_error("reading from pipe failed, err code = " + std::to_string(error));
    }
    // Read may deliver fewer bytes than were announced; the unused zero fill must not reach the
    // parser.
    piece.resize(received);
    return piece;
}

PipeHttpResponse NamedPipeClient::ReadResponse()
{
    std::string received;
    for (;;) {
        received += ReadChunk();
        // Both are new in each round because the whole text is parsed again from its first byte; a
        // parser that kept its state would take the status line for a later part.
        PipeHttpResponse response;
        PipeHttpResponseParser parser;
        const PipeParseResult result =
            received.size() > kMaxPipeAnswerBytes ? PipeParseResult::Error : parser.Parse(response, received);
        if (result == PipeParseResult::Completed) {
            return response;
        }
        if (result == PipeParseResult::Error) {
            throw std::runtime_error("parsing error: " + received);
        }
    }
}

std::uint32_t NamedPipeClient::Get(const std::string& path)
{
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (const std::uint32_t error = pipe_->WriteAll(request); error != Error::Success) {
        throw std::runtime_error("writing to pipe failed, err code = " + std::to_string(error));
    }
    const PipeHttpResponse response = ReadResponse();
    // Reached only after a complete answer, so a failed Get leaves the previous body in place.
    body_.assign(response.content.begin(), response.content.end());
    return response.statusCode;
}

}  // namespace Zub
