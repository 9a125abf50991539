#pragma once

// For every software vendor of the vendor-protection settings: what the service protects for
// it (restricted paths with an access mask, registry keys and values) and what it trusts as the
// vendor's own (signer thumbprints, signer names, image hashes).
//
//   vendors.AddRestrictedPath(L"Contoso", std::vector<RestrictedPath>{{L"C:\\Contoso\\*", AccessMask::Write}});
//   vendors.GetRestrictedPathMask(L"C:\\Contoso\\db.bin");        // VendorAnswer::RestrictedWrite
//   vendors.FindVendorAccess(thumbprint, issuee, imageHash);      // L"Contoso", or absent
//
// Paths, keys and values are wildcard texts ('*' any run, every other character literal, '?'
// included) found anywhere in the tested text, with letter case. An empty text never becomes a
// pattern. Queries on an empty collection answer that nothing is a vendor's. Any thread may call.

#include "common/crypto/CryptoHash.h"
#include "protection/vendors/AccessMask.h"

#include <boost/optional/optional.hpp>
#include <boost/range/any_range.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

using RestrictedPath = std::pair<std::wstring, AccessMask>;
// Any forward range of restricted paths or of texts (a vector, a transformed range, ...).
using RestrictedPathRange =
    boost::any_range<const RestrictedPath, boost::forward_traversal_tag, const RestrictedPath&, std::ptrdiff_t>;
using TextRange = boost::any_range<const std::wstring, boost::forward_traversal_tag, const std::wstring&, std::ptrdiff_t>;

// The answers of the queries, as the driver session's decisions pass them on.
namespace VendorAnswer {
inline constexpr std::uint32_t RestrictedReadWrite = 1;  // GetRestrictedPathMask
inline constexpr std::uint32_t RestrictedWrite = 2;
inline constexpr std::uint32_t NotRestricted = 3;
inline constexpr std::uint32_t VendorItem = 1;           // IsVendorProcess, IsRestrictedKey, IsRestrictedValue
inline constexpr std::uint32_t NotVendorItem = 2;
}  // namespace VendorAnswer

class VendorInfoCollectionInterface {
public:
    virtual ~VendorInfoCollectionInterface() = default;

    // Replaces the vendor's restricted paths (a path given twice keeps its first mask); adds the
    // vendor when it is new.
    virtual void AddRestrictedPath(const std::wstring& vendor, RestrictedPathRange paths) = 0;
    // Replaces the vendor's restricted keys and values; adds the vendor when it is new.
    virtual void AddRestrictedRegistryItem(const std::wstring& vendor, TextRange keys, TextRange values) = 0;
    // The name of a vendor that trusts the signer thumbprint, the signer name or the image hash.
    virtual boost::optional<std::wstring> FindVendorAccess(const boost::optional<Common::Sha1Hash>& thumbprint,
                                                           const boost::optional<std::wstring>& issuee,
                                                           const boost::optional<Common::Sha1Hash>& processHash) = 0;
    // The same test (note the order of the arguments): VendorItem or NotVendorItem.
    virtual std::uint32_t IsVendorProcess(const boost::optional<Common::Sha1Hash>& processHash,
                                          const boost::optional<Common::Sha1Hash>& thumbprint,
                                          const boost::optional<std::wstring>& issuee) = 0;
    // RestrictedReadWrite, RestrictedWrite (also when one vendor says Write and another
    // ReadWrite) or NotRestricted.
    virtual std::uint32_t GetRestrictedPathMask(const std::wstring& path) = 0;
    virtual std::uint32_t IsRestrictedKey(const std::wstring& key) = 0;
    virtual std::uint32_t IsRestrictedValue(const std::wstring& value) = 0;
    // The vendor's software id: 1 for the first name ever asked, the next number for each new
    // name (letter case counts); never reused, kept across Clear.
    virtual std::uint64_t GetVendorId(const std::wstring& vendor) = 0;
    // Forgets every vendor; the ids stay.
    virtual void Clear() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
