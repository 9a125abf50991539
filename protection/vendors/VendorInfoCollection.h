#pragma once

// The service's one vendor information collection, rebuilt every time the vendor-protection
// document is replaced: the assembly's subscriber calls Clear, lets the file and registry
// monitors add each vendor's restricted paths and registry items, then calls Update, which sets
// each vendor's trusted thumbprints, process hashes and signer names.
//
//   VendorInfoCollection vendors;
//   vendors.AddRestrictedPath(L"Contoso", paths);
//   vendors.Update(previous, current);          // logs "Updating vendor protection configuration (1 vendors ...)"
//   vendors.IsVendorProcess(hash, thumbprint, issuee);
//
// Vendors are kept in the order they were first added, and every query walks them in that order:
// FindVendorAccess answers the first vendor that trusts the process, and of a vendor's patterns
// the first in the order given decides its path mask. Patterns are compiled once when they are
// stored; one that does not compile is kept and reported at every test. An empty path, key or
// value text is skipped with a warning (an empty pattern would be found in every text).
//
// Threads: every operation on any thread. Queries hold the lock shared for their whole walk;
// adding, clearing and the storing step of Update hold it exclusively and convert texts and
// compile patterns before taking it. GetVendorId has a lock of its own. The lock is never held
// while calling out of the collection.

#include "config/settings/VendorProtection.h"
#include "protection/vendors/SearchPattern.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <boost/container_hash/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

// What the collection knows of one vendor.
struct VendorInfo {
    std::wstring Name;  // as the settings give it; unique, with letter case
    std::unordered_set<Common::Sha1Hash, boost::hash<Common::Sha1Hash>> TrustedThumbprints;
    std::unordered_set<Common::Sha1Hash, boost::hash<Common::Sha1Hash>> TrustedProcessHashes;
    std::unordered_set<std::wstring> TrustedIssuees;
    std::vector<std::pair<SearchPattern, AccessMask>> RestrictedPaths;  // one per pattern text, first given first
    std::vector<SearchPattern> RestrictedKeys;
    std::vector<SearchPattern> RestrictedValues;
};

class VendorInfoCollection : public VendorInfoCollectionInterface, public UpdatableInterface<Cfg::VendorProtection> {
public:
    void AddRestrictedPath(const std::wstring& vendor, RestrictedPathRange paths) override;
    void AddRestrictedRegistryItem(const std::wstring& vendor, TextRange keys, TextRange values) override;
    boost::optional<std::wstring> FindVendorAccess(const boost::optional<Common::Sha1Hash>& thumbprint,
                                                   const boost::optional<std::wstring>& issuee,
                                                   const boost::optional<Common::Sha1Hash>& processHash) override;
    std::uint32_t IsVendorProcess(const boost::optional<Common::Sha1Hash>& processHash,
                                  const boost::optional<Common::Sha1Hash>& thumbprint,
                                  const boost::optional<std::wstring>& issuee) override;
    std::uint32_t GetRestrictedPathMask(const std::wstring& path) override;
    std::uint32_t IsRestrictedKey(const std::wstring& key) override;
    std::uint32_t IsRestrictedValue(const std::wstring& value) override;
    std::uint64_t GetVendorId(const std::wstring& vendor) override;
    void Clear() override;

    // Sets the trusted thumbprints, process hashes and signer names of every vendor of the
    // document, adding the vendors that are new; restricted items stay. The whole document is
    // read before anything changes: a thumbprint or hash that is not 40 hexadecimal digits
    // throws the hash reader's error and leaves every vendor as it was. The previous document
    // is not read.
    void Update(std::shared_ptr<Cfg::VendorProtection> previous, std::shared_ptr<Cfg::VendorProtection> current) override;

private:
    struct ByName {};
    using Vendors = boost::multi_index_container<
        VendorInfo, boost::multi_index::indexed_by<
                        boost::multi_index::sequenced<>,
                        boost::multi_index::hashed_unique<boost::multi_index::tag<ByName>,
                                                          boost::multi_index::member<VendorInfo, std::wstring, &VendorInfo::Name>>>>;

    // Runs `change` on the vendor's record, made first when the vendor is new; true when it was
    // new. Takes the lock exclusively.
    template <class Change>
    bool ChangeVendor(const std::wstring& vendor, Change change);
    template <class Test>
    bool AnyVendor(Test test) const;

    mutable std::shared_mutex mutex_;
    Vendors vendors_;

    std::mutex idMutex_;
    std::unordered_map<std::wstring, std::uint64_t> vendorIds_;
    std::uint64_t lastVendorId_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
