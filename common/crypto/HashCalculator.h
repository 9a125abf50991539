#pragma once

// The hash calculator: MD5, SHA-1 and SHA-256 of buffers and files through OpenSSL's digests.
// Stateless; any number of threads may use one instance at once.

#include "common/crypto/HashCalculatorInterface.h"

namespace Morvane::Dravik::Common {

class HashCalculator : public HashCalculatorInterface {
public:
    boost::optional<Sha1Hash> HashBufferSha1(const void* data, std::size_t size) const override;
    boost::optional<Sha1Hash> HashFileSha1(const std::filesystem::path& path, std::size_t chunkSize) const override;
    boost::optional<Sha256Hash> HashBufferSha256(const void* data, std::size_t size) const override;
    boost::optional<Sha256Hash> HashFileSha256(const std::filesystem::path& path, std::size_t chunkSize) const override;
    boost::optional<Md5Hash> HashBufferMd5(const void* data, std::size_t size) const override;
    boost::optional<Md5Hash> HashFileMd5(const std::filesystem::path& path, std::size_t chunkSize) const override;
};

namespace Windows {

// The calculator as the service creates it: file operations run with the calling thread's
// file-system redirection switched off, and switched back afterwards.
class HashCalculator : public Common::HashCalculator {
public:
    boost::optional<Sha1Hash> HashFileSha1(const std::filesystem::path& path, std::size_t chunkSize) const override;
    boost::optional<Sha256Hash> HashFileSha256(const std::filesystem::path& path, std::size_t chunkSize) const override;
    boost::optional<Md5Hash> HashFileMd5(const std::filesystem::path& path, std::size_t chunkSize) const override;
};

}  // namespace Windows

}  // namespace Morvane::Dravik::Common
