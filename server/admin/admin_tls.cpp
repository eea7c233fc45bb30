#include "server/admin/admin_tls.h"

#include <openssl/ssl.h>

namespace palvex {

namespace ssl = boost::asio::ssl;

namespace {

// Forward secrecy and authenticated encryption: nothing with RSA key exchange, CBC or
// SHA-1 MACs. A browser of the last ten years offers these; the admin page has no older
// clients to keep (the ingest address, which old installers reach, keeps OpenSSL's
// defaults).
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool MakeAdminTlsContext(const std::string& cert, const std::string& key, ssl::context* ctx, std::string* error) {
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = "--admin-tls-cert: this OpenSSL offers none of the admin address's TLS 1.2 ciphers";
    return false;
  }
  // The server's order of preference, not the client's.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  ctx->use_certificate_chain_file(cert, ec);
  if (ec) {
    *error = "--admin-tls-cert: cannot use '" + cert + "' as a PEM certificate chain: " + ec.message();
    return false;
  }
  ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    *error = "--admin-tls-key: cannot use '" + key + "' as a PEM private key: " + ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = "--admin-tls-key: the key does not belong to the certificate in '" + cert + "'";
    return false;
  }
  return true;
}

}  // namespace palvex
