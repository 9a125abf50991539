#pragma once

// Test helpers for signed content-delivery files: an RSA key pair made at run time (2048 bits,
// never stored), raw RSA-SHA256 signatures, zlib streams, and the table of files that a test
// server serves, each with its ".signed" file.
//
//   UpdateSigningKey key;
//   SignedFiles files(key, "/u/");
//   files.Add("index", Deflate(indexXml));            // "/u/index" and "/u/index.signed"
//   server.ServeFiles(files.Table());
//   RSASignature verifier(key.PublicKeyPem(), "SHA256");

#include <map>
#include <memory>
#include <string>

struct evp_pkey_st;

namespace Morvane::Testing {

class UpdateSigningKey {
public:
    UpdateSigningKey();
    ~UpdateSigningKey();
    UpdateSigningKey(const UpdateSigningKey&) = delete;
    UpdateSigningKey& operator=(const UpdateSigningKey&) = delete;

    // The public half as PEM (SubjectPublicKeyInfo).
    std::string PublicKeyPem() const;
    // The private half as PKCS #8 PEM ("-----BEGIN PRIVATE KEY-----"), unencrypted.
    std::string PrivateKeyPem() const;
    // The raw 256-byte RSASSA-PKCS1-v1_5 signature with SHA-256 over the bytes.
    std::string Sign(const std::string& bytes) const;

private:
    evp_pkey_st* key_ = nullptr;
};

// The bytes as one zlib stream (RFC 1950).
std::string Deflate(const std::string& bytes);

// Lower-case hexadecimal text of the bytes.
std::string HexText(const std::string& bytes);

class SignedFiles {
public:
    SignedFiles(const UpdateSigningKey& key, std::string prefix) : key_(key), prefix_(std::move(prefix)) {}

    // Serves the bytes under prefix + name, with their signature under prefix + name + ".signed".
    void Add(const std::string& name, const std::string& bytes);
    // Serves the bytes under prefix + name as they are (a signature file of the test's own).
    void AddRaw(const std::string& name, const std::string& bytes);
    void Remove(const std::string& name);
    const std::map<std::string, std::string>& Table() const { return files_; }

private:
    const UpdateSigningKey& key_;
    const std::string prefix_;
    std::map<std::string, std::string> files_;
};

}  // namespace Morvane::Testing
