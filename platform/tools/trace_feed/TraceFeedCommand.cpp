/*
 * Reads a file of event lines, checks all of it, then sends the lines one by one to the trace bus
 * over its endpoint. Reading and sending are separate passes over a list of numbered lines, so a
 * malformed line stops the run before a connection is opened. In the second pass each line waits
 * for the bus's answer before the next is sent, and the first failure ends the run.
 */
#include "platform/tools/trace_feed/TraceFeedCommand.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/trace/TraceBusServer.h"
#include "platform/trace/TraceEventLine.h"

#include <cstdint>
#include <fstream>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvane::Platform::Tools {
namespace {

constexpr int kDelivered = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNoBus = 3;

// Keeps the position in the file, skipped lines counted, so that errors in the sending pass name
// the line an editor shows.
struct Line {
    std::size_t number;
    std::string text;
};

// '\r' counts as blank because getline leaves it on lines that end in CRLF.
bool Skipped(const std::string& line)
{
    const auto first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

}  // namespace

int RunTraceFeed(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    // A request for help takes the same path as a wrong call: usage on the error stream and status
    // 2.
    if (arguments.size() != 1 || arguments[0].empty() || arguments[0] == "-h" || arguments[0] == "--help") {
        err << "usage: tervalis_trace_feed FILE\n";
        return kUsage;
    }
    std::ifstream file(arguments[0], std::ios::binary);
    if (!file) {
        err << "cannot read " << arguments[0] << "\n";
        return kRefused;
    }
    std::vector<Line> lines;
    std::string text;
    for (std::size_t number = 1; std::getline(file, text); ++number) {
        if (Skipped(text)) continue;
        Trace::TraceEvent event;
        std::string reason;
        if (text.size() > Trace::kTraceBusMaxMessage) {
            err << "line " << number << ": the line is longer than " << Trace::kTraceBusMaxMessage << " bytes\n";
            return kRefused;
        }
        // The parsed event serves as a check and is dropped; what gets sent is the text as read.
        if (!Trace::ParseTraceEventLine(text, event, reason)) {
            err << "line " << number << ": " << reason << "\n";
            return kRefused;
        }
        lines.push_back(Line{number, text});
    }
    // getline also ends the loop at a normal end of file; bad() tells a read error from that, so a
    // partly read file is not sent.
    if (file.bad()) {
        err << "cannot read " << arguments[0] << "\n";
        return kRefused;
    }

    std::uint32_t status = 0;
    const int socket = Device::ConnectEndpoint(Trace::kTraceBusEndpoint, status);
    if (socket < 0) {
        err << "no trace bus answers (Win32 error " << status << ")\n";
        return kNoBus;
    }
    int result = kDelivered;
    std::size_t delivered = 0;
    for (const Line& line : lines) {
        std::uint32_t answer = 0;
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the process. A short send or a short answer counts as a lost bus.
        if (::send(socket, line.text.data(), line.text.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.text.size()) ||
            ::recv(socket, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer))) {
            err << "line " << line.number << ": the trace bus stopped answering\n";
            result = kNoBus;
            break;
        }
        if (answer != 0) {
            err << "line " << line.number << ": the trace bus refused the event (" << answer
                << (answer == Trace::kTraceInstanceNotFound ? ": no running session takes events of its provider" : "")
                << ")\n";
            result = kRefused;
            break;
        }
        ++delivered;
    }
    ::close(socket);
    // Printed after a failure too: if the third event is refused, the count is 2, and those two
    // stay delivered.
    out << delivered << " events delivered\n";
    return result;
}

}  // namespace Morvane::Platform::Tools
