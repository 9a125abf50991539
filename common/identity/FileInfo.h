#pragma once

// What is known of one file, most often a process image: its version texts and the facts of the
// certificate that signed it.
//
//   FileInfo info{.Path = L"C:\\Windows\\System32\\cmd.exe"};
//   info.Issuee = L"Microsoft Windows";
//   info.Thumbprint = Common::HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");
//   info.SignerVerified = true;          // only now may the signer tests believe Issuee and Thumbprint
//
// A record is a plain value; every optional field is absent when the file does not carry it (no
// version resource, no signature, an unreadable file).

#include "common/crypto/CryptoHash.h"

#include <boost/optional/optional.hpp>

#include <string>

namespace Morvane::Dravik::Tervalis {

struct FileInfo {
    std::wstring Path;                                 // the file the record describes
    boost::optional<std::wstring> FileVersion;         // "a.b.c.d" from the fixed version information
    boost::optional<std::wstring> ProductVersion;      // the same form, from the product version
    boost::optional<std::wstring> Issuer;              // display name of the issuer of the signer's certificate
    boost::optional<std::wstring> Issuee;              // display name of the signer's certificate's subject
    boost::optional<std::wstring> CompanyName;         // texts of the version string table
    boost::optional<std::wstring> ProductName;
    boost::optional<std::wstring> FileDescription;
    boost::optional<Common::Sha1Hash> Thumbprint;      // SHA-1 of the encoded signer certificate
    // True only when Issuer, Issuee and Thumbprint come from a signature that verified over this
    // very file. Facts read from a signature that does not verify (a tampered image, a copied
    // certificate) are kept for display, but no signer test may trust them.
    bool SignerVerified = false;

    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace Morvane::Dravik::Tervalis
