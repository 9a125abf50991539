/*
 * Builds a TLS client context whose trust store is filled from the platform's root certificates,
 * then sets up one stream's checks for a given host. The constructor makes the context first and
 * the stream over it; Verify must run before the handshake, because the server name travels in the
 * client's first message.
 */
#include "http/detail/TransportPolicy.h"

#include "platform/certificates/TrustedRoots.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Morvane::Dravik::Http::Detail {
namespace {

boost::asio::ssl::context MakeContext()
{
    // Empties this thread's OpenSSL error queue, so that the code thrown below belongs to this
    // call and not to an earlier failure.
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) {
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
            "context");
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    X509_STORE* store = X509_STORE_new();
    if (store != nullptr) {
        for (const auto& der : Platform::TrustedRootCertificates()) {
            const unsigned char* bytes = der.data();
            X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
            if (certificate == nullptr) {
                continue;
            }
            // A duplicate is refused; loading goes on.
            X509_STORE_add_cert(store, certificate);
            // The store holds its own reference to an added certificate, so this one is released
            // either way.
            X509_free(certificate);
        }
        // Roots that failed to parse or were refused leave errors queued, which a later TLS call
        // could mistake for its own.
        ERR_clear_error();
        // The context takes ownership of the store.
        SSL_CTX_set_cert_store(native, store);
    }
    return boost::asio::ssl::context(native);
}

}  // namespace

SslPolicy::SslPolicy(boost::asio::io_context& context) : context_(MakeContext()), stream_(context, context_) {}

void SslPolicy::Verify(const std::string& host, TlsVerification verification)
{
    if (verification.peer || verification.host) {
        stream_.set_verify_mode(boost::asio::ssl::verify_peer);
        stream_.set_verify_callback(
            [verification, byName = boost::asio::ssl::host_name_verification(host)](
                bool preverified, boost::asio::ssl::verify_context& context) {
                // Without the chain check every link passes; the name is still compared when asked.
                const bool chained = preverified || !verification.peer;
                // The name check rejects outright when handed false, so it gets the adjusted
                // result.
                return verification.host ? byName(chained, context) : chained;
            });
    }
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
        SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
    }
}

}  // namespace Morvane::Dravik::Http::Detail
