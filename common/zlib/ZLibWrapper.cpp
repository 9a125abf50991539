/*
 * Expands a zlib stream held in memory into a string, feeding zlib a bounded piece of input at a
 * time and collecting output until zlib reports the end of the stream. A guard object owns the
 * zlib state, so early returns free it too. Failures are logged through ErrorText and come back as
 * an empty optional, never as partial output.
 */
#include "common/zlib/ZLibWrapper.h"

#include "common/logging/Logger.h"

#include <zlib.h>

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr std::size_t ChunkSize = 16384;

// Ends the stream on every way out of Inflate.
class InflateStream {
public:
    InflateStream() = default;
    ~InflateStream()
    {
        if (initialised_) {
            inflateEnd(&stream_);
        }
    }
    // A copy would share zlib's internal state, and both destructors would then end it.
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    int Init()
    {
        const int status = inflateInit(&stream_);
        initialised_ = status == Z_OK;
        return status;
    }
    z_stream& Get() { return stream_; }

private:
    // Zeroed because inflateInit reads the allocator fields; null ones select zlib's own
    // allocator.
    z_stream stream_{};
    bool initialised_ = false;
};

}  // namespace

void ZLibWrapper::ErrorText(int status) const
{
    switch (status) {
    case Z_VERSION_ERROR: LOG_ERROR << "ZLIB: version mismatch!"; break;
    case Z_MEM_ERROR: LOG_ERROR << "ZLIB: out of memory"; break;
    case Z_DATA_ERROR: LOG_ERROR << "ZLIB: invalid or incomplete deflate data"; break;
    case Z_STREAM_ERROR: LOG_ERROR << "ZLIB: invalid compression level"; break;
    default: LOG_ERROR << "ZLIB: unknown error"; break;
    }
}

boost::optional<std::string> ZLibWrapper::Inflate(ZLibInput input) const
{
    InflateStream inflater;
    if (const int status = inflater.Init(); status != Z_OK) {
        ErrorText(status);
        return boost::none;
    }
    z_stream& stream = inflater.Get();
    unsigned char in[ChunkSize];
    unsigned char out[ChunkSize];
    std::string result;
    auto cursor = input.begin();
    const auto end = input.end();
    int status = Z_OK;
    do {
        std::size_t taken = 0;
        for (; taken < ChunkSize && cursor != end; ++cursor) {
            in[taken++] = static_cast<unsigned char>(*cursor);
        }
        // Empty or truncated input ends here: 20000 bytes with no stream end give reads of 16384,
        // 3616 and then 0.
        if (taken == 0) {
            ErrorText(Z_DATA_ERROR);
            return boost::none;
        }
        stream.next_in = in;
        stream.avail_in = static_cast<uInt>(taken);
        do {
            stream.next_out = out;
            stream.avail_out = ChunkSize;
            status = inflate(&stream, Z_NO_FLUSH);
            if (status == Z_NEED_DICT) {
                status = Z_DATA_ERROR;
            }
            if (status == Z_DATA_ERROR || status == Z_MEM_ERROR) {
                ErrorText(status);
                return boost::none;
            }
            // Only the filled part is kept: 384 bytes left free means 16000 appended. A full
            // buffer may leave output pending, so inflate runs again before more input is read.
            result.append(reinterpret_cast<const char*>(out), ChunkSize - stream.avail_out);
        } while (stream.avail_out == 0 && status != Z_STREAM_END);
    } while (status != Z_STREAM_END);
    return result;
}

}  // namespace Morvane::Dravik::Tervalis
