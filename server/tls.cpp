#include "server/tls.h"

#include <openssl/ssl.h>

namespace palvex {

namespace ssl = boost::asio::ssl;

namespace {

// The TLS 1.2 suites offered (OpenSSL names), in the server's order of preference: forward
// secret key exchange, authenticated encryption; nothing with RSA key exchange, CBC or
// SHA-1 MACs, or finite-field DHE. WinINet (Schannel, or GnuTLS under Wine) picks
// ECDHE-RSA-AES128/256-GCM with an RSA certificate; a browser of the last ten years offers
// these too.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool MakeTlsContext(const std::string& cert, const std::string& key, const std::string& flag, ssl::context* ctx,
                    std::string* error) {
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = flag + "-cert: this OpenSSL cannot offer the TLS 1.2 suites " + std::string(kTls12Ciphers);
    return false;
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // OpenSSL frees a connection's record buffers while nothing is pending in them, rather
  // than keeping them for the connection's life. (Asio's stream keeps record-sized
  // buffers of its own, so about 60 KiB per idle TLS connection remain: the connection
  // cap is what bounds them.)
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  ctx->use_certificate_chain_file(cert, ec);
  if (ec) {
    *error = flag + "-cert: cannot use '" + cert + "' as a PEM certificate chain: " + ec.message();
    return false;
  }
  ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    *error = flag + "-key: cannot use '" + key + "' as a PEM private key: " + ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = flag + "-key: the key does not belong to the certificate in '" + cert + "'";
    return false;
  }
  return true;
}

}  // namespace palvex
