#pragma once

// Test helper: a throw-away certificate authority made at test time, with PEM files for a
// loopback HTTPS server.
//
//   TestCertificateAuthority ca(tempDir.Path());
//   ca.InstallInMachineRoot();                      // the client trusts it from now on
//   TestServer server(ca.Localhost());              // names localhost and 127.0.0.1
//   TestServer wrongName(ca.OtherName());           // names only "other.invalid"
//   TestServer untrusted(ca.SelfSigned());          // localhost, signed by itself
//
// Keys are P-256; certificates are valid from an hour ago for a day.

#include <filesystem>

namespace Morvane::Testing {

struct CertificateFiles {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

class TestCertificateAuthority {
public:
    // Writes every file into the folder, which must exist.
    explicit TestCertificateAuthority(const std::filesystem::path& folder);

    // The CA's own certificate, a bundle of one (for libcurl's CA option).
    const std::filesystem::path& CaFile() const { return caFile_; }
    // Issued by the CA for DNS:localhost and IP:127.0.0.1.
    const CertificateFiles& Localhost() const { return localhost_; }
    // Issued by the CA for DNS:other.invalid only.
    const CertificateFiles& OtherName() const { return otherName_; }
    // For DNS:localhost and IP:127.0.0.1, but signed by its own key.
    const CertificateFiles& SelfSigned() const { return selfSigned_; }

    // Copies the CA certificate into <machine root>/certificates/ROOT/test-ca.pem.
    void InstallInMachineRoot() const;

private:
    std::filesystem::path caFile_;
    CertificateFiles localhost_;
    CertificateFiles otherName_;
    CertificateFiles selfSigned_;
};

}  // namespace Morvane::Testing
