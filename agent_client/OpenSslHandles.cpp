/*
 * Makes memory buffers for OpenSSL and copies their contents out, turning a failed creation into
 * RsaException.
 */
#include "agent_client/OpenSslHandles.h"

#include "agent_client/RsaException.h"

#include <climits>

namespace Zub::OpenSsl {

Bio NewMemoryBio()
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throw RsaException("can't create a memory buffer");
    }
    return bio;
}

Bio MemoryBioOver(const std::string& bytes)
{
    // The length is passed on as an int; a larger size would change its value in the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw RsaException("the key text is too long");
    }
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        throw RsaException("can't create a memory buffer");
    }
    return bio;
}

std::string MemoryBioText(BIO& bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(&bio, &data);
    // The data belongs to the BIO, so it is copied; an empty buffer gives an empty string.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace Zub::OpenSsl
