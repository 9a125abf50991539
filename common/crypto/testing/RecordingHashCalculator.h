#pragma once

// Test double of HashCalculatorInterface: answers from its public members and records every
// file digest asked for as "Sha256 <path> <chunk size>" (also Sha1, Md5); buffers are recorded
// as "Buffer<kind> <size>".
//
//   Testing::RecordingHashCalculator hashes;
//   hashes.sha256 = boost::none;                      // the file cannot be read
//   hashes.beforeFileDigest = [&] { gate.wait(); };   // hold the caller on its thread
//
// Any thread may call it; beforeFileDigest runs outside the lock.

#include "common/crypto/HashCalculatorInterface.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Common::Testing {

class RecordingHashCalculator : public HashCalculatorInterface {
public:
    boost::optional<Sha1Hash> HashBufferSha1(const void*, std::size_t size) const override
    {
        return Answer("BufferSha1 " + std::to_string(size), sha1);
    }
    boost::optional<Sha1Hash> HashFileSha1(const std::filesystem::path& path, std::size_t chunk) const override
    {
        return FileAnswer("Sha1", path, chunk, sha1);
    }
    boost::optional<Sha256Hash> HashBufferSha256(const void*, std::size_t size) const override
    {
        return Answer("BufferSha256 " + std::to_string(size), sha256);
    }
    boost::optional<Sha256Hash> HashFileSha256(const std::filesystem::path& path, std::size_t chunk) const override
    {
        return FileAnswer("Sha256", path, chunk, sha256);
    }
    boost::optional<Md5Hash> HashBufferMd5(const void*, std::size_t size) const override
    {
        return Answer("BufferMd5 " + std::to_string(size), md5);
    }
    boost::optional<Md5Hash> HashFileMd5(const std::filesystem::path& path, std::size_t chunk) const override
    {
        return FileAnswer("Md5", path, chunk, md5);
    }

    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // The answers; set before the calls.
    boost::optional<Sha1Hash> sha1 = HashFromHexString<160>("A9993E364706816ABA3E25717850C26C9CD0D89D");
    boost::optional<Sha256Hash> sha256 =
        HashFromHexString<256>("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    boost::optional<Md5Hash> md5 = HashFromHexString<128>("900150983CD24FB0D6963F7D28E17F72");
    // Runs before every file digest is answered, e.g. to hold the calling thread.
    std::function<void()> beforeFileDigest;

private:
    template <class T>
    T FileAnswer(const char* kind, const std::filesystem::path& path, std::size_t chunk, const T& value) const
    {
        if (beforeFileDigest) {
            beforeFileDigest();
        }
        return Answer(std::string(kind) + " " + Logging::ToUtf8(path.wstring()) + " " + std::to_string(chunk), value);
    }

    template <class T>
    T Answer(std::string call, const T& value) const
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return value;
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Common::Testing
