/*
 * Computes digests of memory buffers and files with OpenSSL. The public methods only pair an
 * algorithm with a result type and hand over to one of two templates: one feeds a buffer in a
 * single update, the other reads a file chunk by chunk. Both drive the same single-use digest
 * object and turn a failure to open, read or digest into a logged empty result. The fetched
 * algorithms are the only state that calls share.
 */
#include "common/crypto/HashCalculator.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace Morvane::Dravik::Common {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The digest algorithms, fetched once for the life of the process.
struct Algorithms {
    // A failed fetch leaves null here, which Digest reports as not initialised, so the other
    // algorithms stay usable. EVP_MD_free accepts null.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

    ~Algorithms()
    {
        EVP_MD_free(md5);
        EVP_MD_free(sha1);
        EVP_MD_free(sha256);
    }
};

const Algorithms& GetAlgorithms()
{
    // Built on the first call; the language guards this initialisation when several threads arrive
    // at once.
    static const Algorithms algorithms;
    return algorithms;
}

// One running digest: init, any number of updates, final.
class Digest {
public:
    explicit Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new())
    {
        // Tested from left to right, so EVP_DigestInit_ex never gets a null algorithm or context.
        ok_ = algorithm != nullptr && context_ && EVP_DigestInit_ex(context_.get(), algorithm, nullptr) == 1;
    }

    bool Initialised() const { return ok_; }

    // Call this and Final only when Initialised() is true, as the context may be null otherwise.
    bool Update(const void* data, std::size_t size) { return EVP_DigestUpdate(context_.get(), data, size) == 1; }

    template <class Hash>
    boost::optional<Hash> Final()
    {
        unsigned char bytes[EVP_MAX_MD_SIZE] = {};
        unsigned int size = 0;
        // The length must match the result type exactly, 20 bytes for Sha1Hash for example, so an
        // algorithm paired with the wrong type gives an empty result instead of a cut or padded
        // value.
        if (EVP_DigestFinal_ex(context_.get(), bytes, &size) != 1 || size != Hash::Size) {
            return boost::none;
        }
        return Hash(bytes, bytes + Hash::Size);
    }

private:
    DigestContext context_;
    bool ok_ = false;
};

template <class Hash>
boost::optional<Hash> DigestBuffer(const EVP_MD* algorithm, const void* data, std::size_t size)
{
    Digest digest(algorithm);
    if (digest.Initialised() && digest.Update(data, size)) {
        if (auto hash = digest.Final<Hash>()) {
            return hash;
        }
    }
    LOG_ERROR << "Failed to calculate hash of buffer.";
    return boost::none;
}

// The path's text; a native name that is not UTF-8 gets replacement characters.
std::wstring WideText(const std::filesystem::path& path)
{
    return Platform::Text::Utf8ToWide(path.native());
}

std::string Quoted(const std::filesystem::path& path)
{
    return Windows::QuotedForLog(WideText(path));
}

// A Windows-form path through the drive table; a native absolute path as it is.
std::optional<std::filesystem::path> NativeFile(const std::filesystem::path& path)
{
    // The empty test must come first, because front() on an empty string is undefined; an empty
    // path goes on to the drive table.
    if (!path.native().empty() && path.native().front() == '/') {
        return path;
    }
    return Platform::Fs::ToNativePath(WideText(path));
}

// Opens a regular file for reading; -1 for anything else (missing, unreadable, a directory, a
// device or a pipe). Every other opener keeps full access meanwhile.
int OpenForHashing(const std::filesystem::path& path)
{
    const auto native = NativeFile(path);
    if (!native) {
        return -1;
    }
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
    const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // The type is checked on the open descriptor, not on the path, so the file checked is the one
    // that will be read even if the path is renamed meanwhile.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// read() that retries when interrupted; -1 on an error.
ssize_t ReadChunk(int fd, unsigned char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        // errno is meaningful only after a negative count, hence the order of the tests. A count
        // of 0 is the end of the file and is passed on.
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

template <class Hash>
boost::optional<Hash> DigestFile(const EVP_MD* algorithm, const std::filesystem::path& path, std::size_t chunkSize)
{
    const Platform::FileDescriptor file(OpenForHashing(path));
    if (file.Get() < 0) {
        LOG_ERROR << "Failed to calculate hash of " << Quoted(path) << ": " << "Could not open file.";
        return boost::none;
    }
    Digest digest(algorithm);
    if (!digest.Initialised()) {
        LOG_ERROR << "Failed to calculate hash of " << Quoted(path) << ".";
        return boost::none;
    }
    // A buffer of size 0 would make the first read return 0, which the loop takes for the end of
    // the file. With the default of 32768, a file of 100000 bytes usually takes three full reads,
    // one of 1696 bytes and one of 0.
    std::vector<unsigned char> buffer(chunkSize == 0 ? HashCalculatorInterface::DefaultChunkSize : chunkSize);
    for (;;) {
        const ssize_t count = ReadChunk(file.Get(), buffer.data(), buffer.size());
        const std::size_t delivered = count > 0 ? static_cast<std::size_t>(count) : 0;
        // The last pass, with a count of 0, also gets here; an update with no bytes leaves the
        // digest unchanged. An empty file therefore gives the digest of no data, not a failure.
        if (count < 0 || !digest.Update(buffer.data(), delivered)) {
            LOG_ERROR << "Failed to calculate hash of " << Quoted(path) << " after reading " << delivered
                      << " bytes.";
            return boost::none;
        }
        if (count == 0) {
            break;
        }
    }
    auto hash = digest.Final<Hash>();
    if (!hash) {
        LOG_ERROR << "Failed to calculate hash of " << Quoted(path) << ".";
    }
    return hash;
}

}  // namespace

boost::optional<Sha1Hash> HashCalculator::HashBufferSha1(const void* data, std::size_t size) const
{
    return DigestBuffer<Sha1Hash>(GetAlgorithms().sha1, data, size);
}

// The chunk size affects only how the file is read, never the digest.
boost::optional<Sha1Hash> HashCalculator::HashFileSha1(const std::filesystem::path& path, std::size_t chunkSize) const
{
    return DigestFile<Sha1Hash>(GetAlgorithms().sha1, path, chunkSize);
}

boost::optional<Sha256Hash> HashCalculator::HashBufferSha256(const void* data, std::size_t size) const
{
    return DigestBuffer<Sha256Hash>(GetAlgorithms().sha256, data, size);
}

boost::optional<Sha256Hash> HashCalculator::HashFileSha256(const std::filesystem::path& path, std::size_t chunkSize) const
{
    return DigestFile<Sha256Hash>(GetAlgorithms().sha256, path, chunkSize);
}

boost::optional<Md5Hash> HashCalculator::HashBufferMd5(const void* data, std::size_t size) const
{
    return DigestBuffer<Md5Hash>(GetAlgorithms().md5, data, size);
}

boost::optional<Md5Hash> HashCalculator::HashFileMd5(const std::filesystem::path& path, std::size_t chunkSize) const
{
    return DigestFile<Md5Hash>(GetAlgorithms().md5, path, chunkSize);
}

}  // namespace Morvane::Dravik::Common
