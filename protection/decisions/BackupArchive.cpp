#include "protection/decisions/BackupArchive.h"

#include "platform/fs/SharedOpen.h"
#include "platform/paths/WindowsPath.h"
#include "protection/decisions/ArchiveHeaderChecksum.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

bool HasSignature(const std::array<std::uint8_t, 4>& bytes)
{
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                (static_cast<std::uint32_t>(bytes[3]) << 24);
    return value == BackupArchiveSignature::First || value == BackupArchiveSignature::Second ||
           value == BackupArchiveSignature::Third;
}

bool IsHeaderBlock(std::array<std::uint8_t, BackupArchiveHeaderSize>& block)
{
    if (block[0] != BackupArchiveHeaderMarker) {
        return std::all_of(block.begin(), block.end(), [](std::uint8_t byte) { return byte == 0; });
    }
    if (block[2] != 0) {
        return false;
    }
    const std::uint32_t stored = (static_cast<std::uint32_t>(block[4]) << 24) |
                                 (static_cast<std::uint32_t>(block[5]) << 16) |
                                 (static_cast<std::uint32_t>(block[6]) << 8) | static_cast<std::uint32_t>(block[7]);
    std::fill(block.begin() + 4, block.begin() + 8, std::uint8_t{0});
    return ArchiveHeaderChecksum(block) == stored;
}

}  // namespace

bool ReadFileStart(const std::wstring& path, std::span<std::uint8_t> buffer)
{
    const Platform::FileDescriptor file = Platform::Fs::OpenForReading(
        path, Platform::Fs::FileShare::Read | Platform::Fs::FileShare::Write | Platform::Fs::FileShare::Delete);
    if (!file.Valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t count = ::read(file.Get(), buffer.data() + done, buffer.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool IsBackupArchive(const std::wstring& path)
{
    const std::wstring extension = Platform::Paths::Extension(path);
    if (extension == L".wyn" || extension == L".wyna" || extension == L".oqa") {
        std::array<std::uint8_t, 4> start{};
        return ReadFileStart(path, start) && HasSignature(start);
    }
    if (extension == L".wynx") {
        std::array<std::uint8_t, BackupArchiveHeaderSize> block{};
        return ReadFileStart(path, block) && IsHeaderBlock(block);
    }
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
