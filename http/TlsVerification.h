#pragma once

// What an outgoing TLS connection checks of its server: the one rule of every client of the
// program. Both checks are on; only an operator's configuration switch turns one off, never a
// single request:
//
//   TlsVerification full;                                          // chain and host name checked
//   auto agent = TlsVerification::WithPeerSwitch(Zub::VerifyPeer());     // zub_set_ssl_verify_peer
//   auto direct = TlsVerification::FromSwitches(config.verify, config.verifyHost, config.verifyPeer);
//
// The switches that exist: the agent-core library's verify-peer setting (zub_set_ssl_verify_peer),
// which turns off the chain check of the agent-core connection, and the three "insecure-skip"
// keys under "tls" of quenta.yaml, which the direct client reads ("tls/insecure-skip-verify" turns
// both checks off). Every other client (the HTTP library's client, the cloud list's libcurl client,
// the metrics uploads) has no switch and checks both, whatever verify-peer flag its caller passes.
// A client whose switch turned a check off says so in its own log.
//
// ApplyCurlTransferOptions (http/CurlTransferOptions.h) hands the rule to a libcurl transfer; the
// HTTP library's TLS policy hands it to its OpenSSL stream.

namespace Morvane::Dravik::Http {

struct TlsVerification {
    bool peer = true;  // the server's chain verifies against the trusted roots
    bool host = true;  // the server's certificate names the host that was asked for

    // The agent-core connection: its one switch covers the chain; the host name is still compared.
    static constexpr TlsVerification WithPeerSwitch(bool verifyPeer) { return {verifyPeer, true}; }

    // The direct client: "verify" off turns both checks off, the two others one each.
    static constexpr TlsVerification FromSwitches(bool verify, bool verifyHost, bool verifyPeer)
    {
        return {verify && verifyPeer, verify && verifyHost};
    }

    bool operator==(const TlsVerification&) const = default;
};

}  // namespace Morvane::Dravik::Http
