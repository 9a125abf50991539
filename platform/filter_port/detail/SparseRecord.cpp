#include "platform/filter_port/detail/SparseRecord.h"

#include "platform/filter_port/detail/SeqPacketSocket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace Morvane::Platform::FilterPort::Detail {

namespace {

// Blocks are left out whole: small enough to catch the zeros after a short path, large enough
// that a message has few extents.
constexpr std::size_t kBlock = 512;
// More runs than this and the message goes whole (one with scattered zeros gains nothing).
constexpr std::size_t kMaxExtents = 64;

struct Extent {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// Where the kept bytes go; of a fixed size, so that it can be received apart from them.
struct Map {
    std::uint32_t extents = 0;
    std::uint32_t fullSize = 0;
    std::array<Extent, kMaxExtents> table{};
};

bool IsZero(const std::byte* data, std::size_t size)
{
    static constexpr std::array<std::byte, kBlock> kZeros{};
    return std::memcmp(data, kZeros.data(), size) == 0;
}

// Adds the runs of the part's blocks that are not all zero, at the part's place in the
// message; false when there are more than the table takes.
bool AddExtents(std::span<const std::byte> part, std::uint32_t at, Map& map)
{
    for (std::size_t begin = 0; begin < part.size(); begin += kBlock) {
        const std::size_t size = std::min(kBlock, part.size() - begin);
        if (IsZero(part.data() + begin, size)) {
            continue;
        }
        const auto offset = static_cast<std::uint32_t>(at + begin);
        Extent* last = map.extents == 0 ? nullptr : &map.table[map.extents - 1];
        if (last != nullptr && last->offset + last->size == offset) {
            last->size += static_cast<std::uint32_t>(size);
        } else if (map.extents == kMaxExtents) {
            return false;
        } else {
            map.table[map.extents++] = Extent{offset, static_cast<std::uint32_t>(size)};
        }
    }
    return true;
}

}  // namespace

int SendSparseRecord(int socket, std::span<const std::byte> first, std::span<const std::byte> second)
{
    Map map;
    map.fullSize = static_cast<std::uint32_t>(first.size() + second.size());
    if (!AddExtents(first, 0, map) || !AddExtents(second, static_cast<std::uint32_t>(first.size()), map)) {
        map.extents = 1;
        map.table[0] = Extent{0, map.fullSize};
    }

    // The map, then each extent's bytes: from one part, or from the end of the first and the
    // start of the second.
    std::array<iovec, kMaxExtents * 2 + 1> pieces{};
    std::size_t used = 0;
    pieces[used++] = iovec{&map, sizeof(map)};
    for (std::size_t i = 0; i < map.extents; ++i) {
        std::size_t offset = map.table[i].offset;
        std::size_t left = map.table[i].size;
        if (offset < first.size()) {
            const std::size_t size = std::min(left, first.size() - offset);
            pieces[used++] = iovec{const_cast<std::byte*>(first.data() + offset), size};
            offset += size;
            left -= size;
        }
        if (left != 0) {
            pieces[used++] = iovec{const_cast<std::byte*>(second.data() + (offset - first.size())), left};
        }
    }
    return SendPieces(socket, std::span(pieces.data(), used));
}

ssize_t ReceiveSparseRecord(int socket, std::span<std::byte> buffer, int& error)
{
    Map map;
    const iovec pieces[2] = {{&map, sizeof(map)}, {buffer.data(), buffer.size()}};
    const ssize_t received = ReceivePieces(socket, pieces, error);
    if (received <= 0) {
        return received;
    }
    const auto malformed = [&error] {
        error = EPROTO;
        return ssize_t{-1};
    };
    if (static_cast<std::size_t>(received) < sizeof(map) || map.extents > kMaxExtents) {
        return malformed();
    }
    const std::size_t dataSize = static_cast<std::size_t>(received) - sizeof(map);
    std::size_t packed = 0;
    std::size_t end = 0;
    for (std::size_t i = 0; i < map.extents; ++i) {
        const Extent& extent = map.table[i];
        if (extent.offset < end || extent.size == 0 || extent.offset + std::size_t{extent.size} > map.fullSize) {
            return malformed();
        }
        end = extent.offset + std::size_t{extent.size};
        packed += extent.size;
    }
    if (packed != dataSize) {
        return malformed();
    }
    if (map.fullSize > buffer.size()) {
        return static_cast<ssize_t>(map.fullSize);  // the caller's buffer is too small
    }
    // From the last extent back: each goes at or after where it arrived, past the earlier ones,
    // and the gap after it is filled with zeros.
    std::size_t gapEnd = map.fullSize;
    for (std::size_t i = map.extents; i-- > 0;) {
        const Extent& extent = map.table[i];
        packed -= extent.size;
        std::memmove(buffer.data() + extent.offset, buffer.data() + packed, extent.size);
        const std::size_t extentEnd = extent.offset + std::size_t{extent.size};
        std::memset(buffer.data() + extentEnd, 0, gapEnd - extentEnd);
        gapEnd = extent.offset;
    }
    std::memset(buffer.data(), 0, gapEnd);
    return static_cast<ssize_t>(map.fullSize);
}

}  // namespace Morvane::Platform::FilterPort::Detail
