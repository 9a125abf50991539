/*
 * Keeps, for each vendor, the facts that identify its trusted processes and the patterns of the
 * paths and registry items it restricts, and answers queries over all vendors. Writers prepare
 * their sets and patterns first and then swap them in through ChangeVendor under the exclusive
 * lock; queries hold the shared lock while they scan. The trusted facts come from Update and the
 * restrictions from the two Add methods, and neither side overwrites the other's fields. Vendor
 * ids live apart, under their own mutex.
 */
#include "protection/vendors/VendorInfoCollection.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"
#include "protection/vendors/EscapeRegex.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

using Common::Windows::EscapedUtf8;

// The patterns of the texts, each text once, in range order; empty texts are skipped with a
// warning naming `what` ("path", "key", "key value").
std::vector<SearchPattern> PatternsOf(const std::wstring& vendor, TextRange texts, const char* what)
{
    std::vector<SearchPattern> patterns;
    std::unordered_set<std::wstring> seen;
    for (const std::wstring& text : texts) {
        if (text.empty()) {
            LOG_WARNING << "Skipping empty restricted " << what << " of vendor [" << EscapedUtf8(vendor) << "]";
            continue;
        }
        std::wstring pattern = EscapeRegex(text);
        // Duplicates are recognised by the escaped pattern, before the regex is compiled, so a
        // repeated text costs no second compilation.
        if (seen.insert(pattern).second) {
            patterns.emplace_back(std::move(pattern));
        }
    }
    return patterns;
}

// An absent value matches nothing, so a process with an unknown thumbprint, issuee or hash cannot
// match a vendor through that fact.
template <class Set>
bool Holds(const Set& set, const auto& value)
{
    return value && set.count(*value) != 0;
}

std::unordered_set<Common::Sha1Hash, boost::hash<Common::Sha1Hash>> HashesOf(const std::vector<std::string>& texts)
{
    std::unordered_set<Common::Sha1Hash, boost::hash<Common::Sha1Hash>> hashes;
    for (const std::string& text : texts) {
        hashes.insert(Common::HashFromHexString(text));
    }
    return hashes;
}

}  // namespace

// Finds or creates the vendor's record and applies the change in one hold of the exclusive lock,
// so no reader sees a new vendor still empty. Returns true when the record was created. The change
// runs under the lock, so it must not call back into a method that takes mutex_, and it must leave
// Name alone, since the name is the lookup key.
template <class Change>
bool VendorInfoCollection::ChangeVendor(const std::wstring& vendor, Change change)
{
    std::unique_lock lock(mutex_);
    auto& byName = vendors_.get<ByName>();
    auto found = byName.find(vendor);
    const bool added = found == byName.end();
    if (added) {
        // New vendors go to the end of the sequence, which makes scans follow the order of first
        // storing. The iterator from push_back belongs to that sequence and has to be projected
        // before the name index can use it.
        found = vendors_.project<ByName>(vendors_.push_back(VendorInfo{vendor, {}, {}, {}, {}, {}, {}}).first);
    }
    // Elements of a multi-index container are read-only through iterators; modify is the way to
    // change one and keep the indexes right.
    byName.modify(found, change);
    return added;
}

// The test runs under the shared lock and the scan stops at the first vendor that passes.
template <class Test>
bool VendorInfoCollection::AnyVendor(Test test) const
{
    std::shared_lock lock(mutex_);
    return std::any_of(vendors_.begin(), vendors_.end(), test);
}

// Replaces the vendor's whole path list despite the name: storing two paths and then one other
// leaves only the last one, and an empty range leaves none. The patterns are compiled before the
// lock is taken, so queries don't wait for that.
void VendorInfoCollection::AddRestrictedPath(const std::wstring& vendor, RestrictedPathRange paths)
{
    std::vector<std::pair<SearchPattern, AccessMask>> restricted;
    std::unordered_set<std::wstring> seen;
    for (const RestrictedPath& path : paths) {
        if (path.first.empty()) {
            LOG_WARNING << "Skipping empty restricted path of vendor [" << EscapedUtf8(vendor) << "]";
            continue;
        }
        std::wstring pattern = EscapeRegex(path.first);
        // When a path is repeated, the mask of its first occurrence stays: "C:\Data\*" with Write
        // and then with ReadWrite is stored once, with Write.
        if (seen.insert(pattern).second) {
            restricted.emplace_back(SearchPattern(std::move(pattern)), path.second);
        }
    }
    // Logged before the change below, which moves the list away.
    for (const auto& [pattern, mask] : restricted) {
        LOG_DEBUG << "Adding restricted path regex '" << EscapedUtf8(pattern.Text()) << "' with mask["
                  << static_cast<std::uint32_t>(mask) << "] in to vendor [" << EscapedUtf8(vendor) << "]";
    }
    const bool added = ChangeVendor(vendor, [&restricted](VendorInfo& info) { info.RestrictedPaths = std::move(restricted); });
    LOG_INFO << (added ? "Successfully added restricted paths for vendor [" : "Successfully update restricted paths for vendor [")
             << EscapedUtf8(vendor) << "]";
}

void VendorInfoCollection::AddRestrictedRegistryItem(const std::wstring& vendor, TextRange keys, TextRange values)
{
    std::vector<SearchPattern> keyPatterns = PatternsOf(vendor, keys, "key");
    std::vector<SearchPattern> valuePatterns = PatternsOf(vendor, values, "key value");
    for (const SearchPattern& pattern : keyPatterns) {
        LOG_DEBUG << "Adding restricted key regex '" << EscapedUtf8(pattern.Text()) << "' in to vendor ["
                  << EscapedUtf8(vendor) << "]";
    }
    for (const SearchPattern& pattern : valuePatterns) {
        LOG_DEBUG << "Adding restricted key value regex '" << EscapedUtf8(pattern.Text()) << "' in to vendor ["
                  << EscapedUtf8(vendor) << "]";
    }
    // Both lists are replaced in one change, so a reader cannot meet new keys beside old values.
    const bool added = ChangeVendor(vendor, [&](VendorInfo& info) {
        info.RestrictedKeys = std::move(keyPatterns);
        info.RestrictedValues = std::move(valuePatterns);
    });
    LOG_INFO << (added ? "Successfully added restricted registries for vendor ["
                       : "Successfully update restricted registries for vendor [")
             << EscapedUtf8(vendor) << "]";
}

// One matching fact is enough. If several vendors match, the one stored first is named.
boost::optional<std::wstring> VendorInfoCollection::FindVendorAccess(const boost::optional<Common::Sha1Hash>& thumbprint,
                                                                     const boost::optional<std::wstring>& issuee,
                                                                     const boost::optional<Common::Sha1Hash>& processHash)
{
    std::shared_lock lock(mutex_);
    for (const VendorInfo& vendor : vendors_) {
        if (Holds(vendor.TrustedThumbprints, thumbprint) || Holds(vendor.TrustedIssuees, issuee) ||
            Holds(vendor.TrustedProcessHashes, processHash)) {
            // The name is copied into the result while the lock is held, so it stays valid after a
            // later Clear.
            return vendor.Name;
        }
    }
    return boost::none;
}

std::uint32_t VendorInfoCollection::IsVendorProcess(const boost::optional<Common::Sha1Hash>& processHash,
                                                    const boost::optional<Common::Sha1Hash>& thumbprint,
                                                    const boost::optional<std::wstring>& issuee)
{
    const bool found = AnyVendor([&](const VendorInfo& vendor) {
        return Holds(vendor.TrustedProcessHashes, processHash) || Holds(vendor.TrustedThumbprints, thumbprint) ||
               Holds(vendor.TrustedIssuees, issuee);
    });
    return found ? VendorAnswer::VendorItem : VendorAnswer::NotVendorItem;
}

// Across vendors the least restrictive mask wins. If one vendor answers ReadWrite (1) and a later
// one Write (0), 0 < 1 lowers the result to RestrictedWrite; in the reverse order 1 < 0 is false
// and Write stays. A vendor without a matching pattern has no say.
std::uint32_t VendorInfoCollection::GetRestrictedPathMask(const std::wstring& path)
{
    std::shared_lock lock(mutex_);
    bool answered = false;
    // Only a starting value: the first vendor that matches overwrites it, and answered tells
    // whether that happened.
    AccessMask kept = AccessMask::ReadWrite;
    for (const VendorInfo& vendor : vendors_) {
        // Within one vendor the first matching pattern decides, in stored order, even if a later
        // one has another mask.
        const auto hit = std::find_if(vendor.RestrictedPaths.begin(), vendor.RestrictedPaths.end(),
                                      [&path](const auto& restricted) { return restricted.first.FoundIn(path); });
        if (hit == vendor.RestrictedPaths.end()) {
            continue;
        }
        if (!answered) {
            answered = true;
            kept = hit->second;
        } else if (hit->second < kept) {
            LOG_WARNING << "Similar restricted path found in previous vendor. Lowering restricted file operation access mask from "
                        << static_cast<std::uint32_t>(kept) << " to " << static_cast<std::uint32_t>(hit->second);
            kept = hit->second;
        }
    }
    if (!answered) {
        return VendorAnswer::NotRestricted;
    }
    return kept == AccessMask::ReadWrite ? VendorAnswer::RestrictedReadWrite : VendorAnswer::RestrictedWrite;
}

// Looks only at key patterns; value patterns are searched separately by IsRestrictedValue, so a
// match in one list says nothing about the other.
std::uint32_t VendorInfoCollection::IsRestrictedKey(const std::wstring& key)
{
    const bool found = AnyVendor([&key](const VendorInfo& vendor) {
        return std::any_of(vendor.RestrictedKeys.begin(), vendor.RestrictedKeys.end(),
                           [&key](const SearchPattern& pattern) { return pattern.FoundIn(key); });
    });
    return found ? VendorAnswer::VendorItem : VendorAnswer::NotVendorItem;
}

std::uint32_t VendorInfoCollection::IsRestrictedValue(const std::wstring& value)
{
    const bool found = AnyVendor([&value](const VendorInfo& vendor) {
        return std::any_of(vendor.RestrictedValues.begin(), vendor.RestrictedValues.end(),
                           [&value](const SearchPattern& pattern) { return pattern.FoundIn(value); });
    });
    return found ? VendorAnswer::VendorItem : VendorAnswer::NotVendorItem;
}

// Gives a name the next number at its first request and the same number from then on. With
// lastVendorId_ at 4, a new vendor gets 5 and a second request for it returns 5 again. The name
// need not belong to a stored vendor.
std::uint64_t VendorInfoCollection::GetVendorId(const std::wstring& vendor)
{
    std::lock_guard lock(idMutex_);
    // An existing entry is left untouched and the proposed number goes unused, which is why the
    // counter moves only after a real insertion.
    const auto [entry, added] = vendorIds_.try_emplace(vendor, lastVendorId_ + 1);
    if (added) {
        ++lastVendorId_;
    }
    return entry->second;
}

// Drops trusted facts and restrictions alike, but not the ids: a vendor stored again later keeps
// its number.
void VendorInfoCollection::Clear()
{
    LOG_INFO << "Clearing vendor information cache.";
    std::unique_lock lock(mutex_);
    vendors_.clear();
}

// Replaces the three trusted sets of each vendor in the document and leaves its restrictions as
// they are. Stored vendors that the document doesn't name are not touched, and a null document
// changes nothing.
void VendorInfoCollection::Update(std::shared_ptr<Cfg::VendorProtection> /*previous*/,
                                  std::shared_ptr<Cfg::VendorProtection> current)
{
    if (!current) {
        LOG_INFO << "Updating vendor protection configuration (0 vendors information to include). Config is null";
        return;
    }
    const auto& documentVendors = current->RestrictionAccessMap.VendorAccessMap;
    LOG_INFO << "Updating vendor protection configuration (" << documentVendors.size() << " vendors information to include)";

    // All conversions finish before the first record is changed, so an exception from one of them
    // leaves the collection as it was.
    std::vector<VendorInfo> trusted;
    trusted.reserve(documentVendors.size());
    for (const Vpc::VendorAccessMap& vendor : documentVendors) {
        VendorInfo info;
        info.Name = Platform::Text::Utf8ToWide(vendor.VendorName);
        info.TrustedThumbprints = HashesOf(vendor.TrustedThumbprints.Thumbprints);
        info.TrustedProcessHashes = HashesOf(vendor.TrustedProcessHash.Hash);
        for (const std::string& name : vendor.TrustedIssuees.Name) {
            info.TrustedIssuees.insert(Platform::Text::Utf8ToWide(name));
        }
        trusted.push_back(std::move(info));
    }

    for (VendorInfo& info : trusted) {
        // The lock is taken anew for each vendor, so a query running meanwhile can see some
        // vendors updated and others not yet. If a name occurs twice in the document, its later
        // entry replaces the sets of the earlier one.
        ChangeVendor(info.Name, [&info](VendorInfo& stored) {
            stored.TrustedThumbprints = std::move(info.TrustedThumbprints);
            stored.TrustedProcessHashes = std::move(info.TrustedProcessHashes);
            stored.TrustedIssuees = std::move(info.TrustedIssuees);
        });
        LOG_INFO << "Successfully updated vendor [" << EscapedUtf8(info.Name)
                 << "] thumbprints/trusted process hashes/ trusted issuees...";
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection
