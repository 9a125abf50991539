/*
 * Puts a least-recently-used cache, keyed by the digest of the bytes, in front of another MIME
 * type detector. The list holds the entries in order of use and the map points into it, so both
 * have to change together.
 */
#include "detection/heuristics/CachingMIMETypeDetector.h"

namespace Morvane::Dravik::Tervalis::Detection {

CachingMIMETypeDetector::CachingMIMETypeDetector(std::unique_ptr<MIMETypeDetectorInterface> detector,
                                                 std::shared_ptr<const Common::HashCalculatorInterface> hashes,
                                                 std::size_t capacity)
    : detector_(std::move(detector)), hashes_(std::move(hashes)), capacity_(capacity)
{
}

std::string CachingMIMETypeDetector::DetectMIMEType(const std::string& data)
{
    if (data.empty() || data.size() > MaxCachedSize || capacity_ == 0) {
        return detector_->DetectMIMEType(data);
    }
    boost::optional<Common::Sha256Hash> digest = hashes_->HashBufferSha256(data.data(), data.size());
    if (!digest) {
        return detector_->DetectMIMEType(data);
    }
    const auto found = index_.find(*digest);
    if (found != index_.end()) {
        // splice moves the node without invalidating iterators, so the one in index_ stays right.
        entries_.splice(entries_.begin(), entries_, found->second);
        return found->second->second;
    }
    std::string type = detector_->DetectMIMEType(data);
    if (type.empty()) {
        return type;
    }
    if (index_.size() >= capacity_) {
        // The index goes first, because its key is read from the list entry that pop_back
        // destroys.
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
    entries_.emplace_front(std::move(*digest), type);
    index_.emplace(entries_.front().first, entries_.begin());
    return type;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
