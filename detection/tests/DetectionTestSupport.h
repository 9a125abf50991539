/*
 * Supplies the detection tests with accessor records, test bytes and filters over captured log
 * messages. The byte makers are deterministic: the same arguments give the same bytes again, so a
 * test can build its input twice and compare. They differ in how evenly they use the byte values,
 * which is what a chi-square test measures: prose is very uneven, seeded random bytes are nearly
 * even, and a whole number of permutations is perfectly even.
 */
#pragma once

// What the detection tests share: accessor records, byte buffers of known character and the
// log lines of one severity.

#include "common/crypto/CryptoHash.h"
#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

inline constexpr const char* ImageHashText = "A9993E364706816ABA3E25717850C26C9CD0D89D";

// The two ids differ by 1000, so Process(7) has internal id 7 and system-wide id 1007, and a test
// that checks a log line sees at once if they are swapped.
inline ProcessInfo Process(std::uint64_t id, std::wstring image = L"C:\\Tools\\crypter.exe")
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(id);
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(id + 1000);
    process.imagePath = std::move(image);
    process.imageHash = Common::HashFromHexString(ImageHashText);
    process.running = true;
    return process;
}

inline ConnectionInfo Connection(std::uint64_t id)
{
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-7-1001";
    connection.address = L"192.0.2.7";
    connection.port = 445;
    return connection;
}

// The 256 byte values once each, in a fixed shuffled order; repeated to the size asked.
inline std::string Permutation(std::size_t size)
{
    // A size that is a multiple of 256 holds each value equally often: 4096 bytes hold each one 16
    // times. A smaller size such as 100 holds 100 different values.
    std::vector<char> values(256);
    std::iota(values.begin(), values.end(), static_cast<char>(0));
    std::shuffle(values.begin(), values.end(), std::mt19937(20261213));
    std::string bytes;
    while (bytes.size() < size) {
        bytes.append(values.begin(), values.end());
    }
    bytes.resize(size);
    return bytes;
}

inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// English prose repeated to the size asked.
inline std::string Text(std::size_t size, int variant = 0)
{
    // Even variants choose the first sentence and odd ones the second; a negative variant must not
    // be passed, as -1 % 2 is -1.
    const std::string sentences[] = {
        "The quarterly report lists the sales of every branch, the costs of the new warehouse and the plans "
        "for the coming year. ",
        "Meeting notes: the team agreed to move the release to Friday and to review the open questions on "
        "Monday morning. ",
    };
    std::string text;
    while (text.size() < size) {
        text += sentences[variant % 2];
    }
    text.resize(size);
    return text;
}

// Severity is matched exactly, so records of a higher severity are left out too.
inline std::vector<std::string> MessagesOf(const Morvane::Testing::ScopedLogCapture& log, int severity)
{
    std::vector<std::string> messages;
    for (const auto& record : log.Records()) {
        if (record.severity == severity) {
            messages.push_back(record.message);
        }
    }
    return messages;
}

// Plain, case-sensitive substring search; the messages keep their logged order.
inline std::vector<std::string> MessagesContaining(const Morvane::Testing::ScopedLogCapture& log,
                                                   const std::string& text)
{
    std::vector<std::string> messages;
    for (const std::string& message : log.Messages()) {
        if (message.find(text) != std::string::npos) {
            messages.push_back(message);
        }
    }
    return messages;
}

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
