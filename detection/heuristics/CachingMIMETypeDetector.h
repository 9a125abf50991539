#pragma once

// The MIME types of the buffers most recently classified, in front of another detector: a
// buffer whose bytes were classified before gets the type they got then, without the detector
// being asked again. Entries are found by the SHA-256 digest of the bytes (so no crafted buffer
// can take another's type); beyond the capacity the least recently used entry is dropped.
//
//   CachingMIMETypeDetector detector(std::make_unique<LibmagicMIMETypeDetector>(database), hashes, 1024);
//   detector.DetectMIMEType(page);   // asks libmagic
//   detector.DetectMIMEType(page);   // the same bytes: the type kept, libmagic not asked
//
// Not kept: an empty type (the detector failed, which may pass) and buffers larger than
// MaxCachedSize, whose digest would cost about what libmagic spends on them; those, empty
// buffers and buffers whose digest fails go to the detector straight. Like the detector behind
// it, one call at a time.

#include "common/crypto/HashCalculatorInterface.h"
#include "detection/MIMETypeDetectorInterface.h"

#include <boost/container_hash/hash.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace Morvane::Dravik::Tervalis::Detection {

class CachingMIMETypeDetector final : public MIMETypeDetectorInterface {
public:
    static constexpr std::size_t MaxCachedSize = 256 * 1024;

    // A capacity of 0 keeps nothing.
    CachingMIMETypeDetector(std::unique_ptr<MIMETypeDetectorInterface> detector,
                            std::shared_ptr<const Common::HashCalculatorInterface> hashes, std::size_t capacity);

    std::string DetectMIMEType(const std::string& data) override;

    // The number of types kept.
    std::size_t Size() const noexcept { return index_.size(); }

private:
    using Entries = std::list<std::pair<Common::Sha256Hash, std::string>>;

    std::unique_ptr<MIMETypeDetectorInterface> detector_;
    std::shared_ptr<const Common::HashCalculatorInterface> hashes_;
    const std::size_t capacity_;
    Entries entries_;  // most recently used first
    std::unordered_map<Common::Sha256Hash, Entries::iterator, boost::hash<Common::Sha256Hash>> index_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
