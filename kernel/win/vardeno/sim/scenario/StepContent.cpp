/*
 * Produces the bytes for a step, choosing by the kind of its data source. Text and decoded bytes
 * are copied as they are, and random bytes come from the kernel. Enciphering and copying both read
 * an existing file through SourceRange, which checks existence and size before it reads. Failures
 * leave as StepFailure, so a caller gets either the whole content or an exception.
 */
#include "kernel/win/vardeno/sim/scenario/StepContent.h"

#include "kernel/win/vardeno/sim/scenario/FileReading.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"
#include "kernel/win/vardeno/sim/scenario/StepFileChecks.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <string>
#include <sys/random.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

std::vector<std::byte> RandomBytes(std::uint64_t count)
{
    std::vector<std::byte> bytes(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest until the buffer is full. A count of 0 never enters it.
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw StepFailure("no random bytes to be had");
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::vector<std::byte> TextBytes(const std::string& text)
{
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(begin, begin + text.size());
}

}  // namespace

std::vector<std::byte> ContentBytes(const DataSource& data, const ResolvedPath& file, std::uint64_t offset,
                                    const ReplaySalt& salt, HostFiles hostFiles)
{
    switch (data.kind) {
    case DataSource::Kind::Text:
        return TextBytes(data.text);
    case DataSource::Kind::Random:
        // Without a length, no random bytes are made.
        return RandomBytes(data.length.value_or(0));
    case DataSource::Kind::Bytes: {
        const auto* begin = reinterpret_cast<const std::byte*>(data.bytes.data());
        return std::vector<std::byte>(begin, begin + data.bytes.size());
    }
    case DataSource::Kind::Encipher: {
        const auto plain = SourceRange(file, offset, data.length, "encipher");
        // The offset goes into the cipher along with the bytes. Only the default key is paired
        // with a nonce made from the salt and the Windows path.
        std::vector<std::byte> enciphered =
            data.key.empty() ? EncipherContent(plain, offset, DefaultContentKey(), FileNonce(salt, file.windowsPath))
                             : EncipherContent(plain, offset, data.key);
        // An intermittent encryption: the bytes outside each span stay as they were.
        for (std::size_t i = 0; data.stride != 0 && i < enciphered.size(); ++i) {
            // With stride 4096 and span 1024, bytes 0 to 1023 of each 4096 stay enciphered and
            // 1024 to 4095 are put back. Positions count from the start of the range, not of the
            // file. A stride of 0 leaves everything enciphered.
            if (i % data.stride >= data.span) {
                enciphered[i] = plain[i];
            }
        }
        return enciphered;
    }
    case DataSource::Kind::CopyFrom: {
        const ResolvedPath source = ResolveScenarioPath(data.copyPath, hostFiles);
        // Both checks let a missing file pass; SourceRange then reports it.
        CheckIsFile(data.copyPath, source);
        CheckSingleLink(data.copyPath, source);
        return SourceRange(source, data.copyOffset, data.length, "copy");
    }
    }
    return {};
}

std::vector<std::byte> SourceRange(const ResolvedPath& file, std::uint64_t offset,
                                   std::optional<std::uint64_t> length, const char* what)
{
    if (!FileExists(file.native)) {
        throw StepFailure("the file " + Text::WideToUtf8(file.windowsPath) + " does not exist: nothing to " + what);
    }
    const std::uint64_t size = FileSizeOf(file);
    // Comparing first keeps the unsigned subtraction from wrapping: for a size of 100, offset 40
    // leaves 60 and offset 150 leaves 0.
    const std::uint64_t available = offset < size ? size - offset : 0;
    // The limit is on what remains after offset, so the tail of a very large file can still be
    // taken without a length.
    if (!length && available > kMaxStepBytes) {
        throw StepFailure("the file " + Text::WideToUtf8(file.windowsPath) + " is too large to " + what + " in one step");
    }
    return ReadFileRange(file, offset, length.value_or(available));
}

}  // namespace Morvane::Platform::DriverSim::Scenario
