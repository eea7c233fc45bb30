// The admin address over TLS (--admin-tls-cert/--admin-tls-key).
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace palvex {

// Loads the PEM certificate chain and key into `ctx` and checks that they belong
// together; TLS 1.2 with ECDHE key exchange and AEAD ciphers only, or TLS 1.3 (whose
// suites are all of that kind). False with a one-line *error naming the flag.
bool MakeAdminTlsContext(const std::string& cert, const std::string& key, boost::asio::ssl::context* ctx,
                         std::string* error);

}  // namespace palvex
