// The TLS context of a listener (the ingest address with --tls-cert/--tls-key, the admin
// address with --admin-tls-cert/--admin-tls-key): one policy for both.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace palvex {

// Loads the PEM certificate chain and key into `ctx` and checks that they belong
// together; TLS 1.2 with ECDHE key exchange and AEAD suites only, TLS 1.3 with OpenSSL's
// defaults (all of that kind), the server's order of preference, and OpenSSL's buffers of
// idle connections released. `flag` is "--tls" or "--admin-tls": false with a one-line
// *error naming FLAG-cert or FLAG-key.
bool MakeTlsContext(const std::string& cert, const std::string& key, const std::string& flag,
                    boost::asio::ssl::context* ctx, std::string* error);

}  // namespace palvex
