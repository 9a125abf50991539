#pragma once

// Whether an open file still holds the content a process was started from: its SHA-1 equals the
// image hash of the process record. A file replaced after the process started does not, and
// nothing read from it may be cached under the process's image hash.
//
//   if (!HasImageHash(*handle, process.imageHash)) ...   // replaced, unreadable, or no hash given

#include "contracts/protection/files/FileHandleInterface.h"

#include "common/crypto/CryptoHash.h"
#include "platform/trust/TrustTable.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis {

inline bool HasImageHash(const FileHandleInterface& handle, const Common::Sha1Hash& imageHash)
{
    if (!imageHash.HasValue() || handle.Descriptor() < 0) {
        return false;
    }
    const auto digest = Platform::Trust::HashOpenFileSha1(handle.Descriptor());
    return digest && std::equal(digest->begin(), digest->end(), imageHash.begin(), imageHash.end());
}

}  // namespace Morvane::Dravik::Tervalis
