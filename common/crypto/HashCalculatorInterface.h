#pragma once

// Digests of files and memory buffers.
//
//   boost::optional<Sha256Hash> digest = calculator.HashFileSha256(L"Z:\\usr\\bin\\python3", 0);
//   if (!digest) { /* the failure is already logged */ }
//
// Failures never throw: they are logged and give an empty result. A file path is a Windows-form
// path (mapped to the native file through the drive table) or a native absolute path.

#include "common/crypto/CryptoHash.h"

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <filesystem>

namespace Morvane::Dravik::Common {

class HashCalculatorInterface {
public:
    // The chunk size used when a file operation is given 0.
    static constexpr std::size_t DefaultChunkSize = 32768;

    virtual ~HashCalculatorInterface() = default;

    virtual boost::optional<Sha1Hash> HashBufferSha1(const void* data, std::size_t size) const = 0;
    virtual boost::optional<Sha1Hash> HashFileSha1(const std::filesystem::path& path, std::size_t chunkSize) const = 0;
    virtual boost::optional<Sha256Hash> HashBufferSha256(const void* data, std::size_t size) const = 0;
    virtual boost::optional<Sha256Hash> HashFileSha256(const std::filesystem::path& path, std::size_t chunkSize) const = 0;
    virtual boost::optional<Md5Hash> HashBufferMd5(const void* data, std::size_t size) const = 0;
    virtual boost::optional<Md5Hash> HashFileMd5(const std::filesystem::path& path, std::size_t chunkSize) const = 0;
};

}  // namespace Morvane::Dravik::Common
