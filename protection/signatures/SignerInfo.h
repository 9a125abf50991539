#pragma once

// The certificate of the signer of a file: from its embedded signature, or, when it has none,
// from the security catalogue that lists it. Whether the signature verifies is not asked here.
//
//   boost::optional<CertificateBytes> der = GetSignerInfo(path, handle, extractor);
//
// A file with an embedded signature never consults the catalogue. Nothing for an unsigned file
// outside every catalogue, without a message of its own; certificate bytes that are no
// certificate log at info "Couldn't get certificate context for " + the quoted path (the
// catalogue's, when it came from there) + ": " + error text, and give nothing.
//
// Stand-in: the embedded signature and the catalogue's are the signer certificates of the
// platform's trust table (platform/trust/TrustTable.h). No state; any thread.

#include "protection/files/FileHandleInterface.h"
#include "protection/signatures/CatalogueInfoExtractorInterface.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// An X.509 certificate in DER.
using CertificateBytes = std::vector<std::uint8_t>;

// The handle, when valid, is the one the file is read through; else the path is opened.
boost::optional<CertificateBytes> GetSignerInfo(const std::wstring& path, const std::shared_ptr<FileHandleInterface>& handle,
                                                CatalogueInfoExtractorInterface& extractor);

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
