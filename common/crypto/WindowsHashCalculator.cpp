/*
 * Runs the base class's file digests while a Wow64RedirectionOff guard is alive on the stack. Each
 * override makes the guard first, so it ends only after the base call has returned or thrown. The
 * qualified call bypasses virtual dispatch; a plain one would recurse.
 */
#include "common/crypto/HashCalculator.h"

#include "common/windows/Wow64Redirection.h"

namespace Morvane::Dravik::Common::Windows {

boost::optional<Sha1Hash> HashCalculator::HashFileSha1(const std::filesystem::path& path, std::size_t chunkSize) const
{
    const Wow64RedirectionOff redirection;
    return Common::HashCalculator::HashFileSha1(path, chunkSize);
}

boost::optional<Sha256Hash> HashCalculator::HashFileSha256(const std::filesystem::path& path, std::size_t chunkSize) const
{
    const Wow64RedirectionOff redirection;
    return Common::HashCalculator::HashFileSha256(path, chunkSize);
}

boost::optional<Md5Hash> HashCalculator::HashFileMd5(const std::filesystem::path& path, std::size_t chunkSize) const
{
    const Wow64RedirectionOff redirection;
    return Common::HashCalculator::HashFileMd5(path, chunkSize);
}

}  // namespace Morvane::Dravik::Common::Windows
