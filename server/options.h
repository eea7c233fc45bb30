// Command line of palvex-server. Parsing checks every value and touches nothing.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"

namespace palvex {

struct Options {
  boost::asio::ip::tcp::endpoint listen;
  boost::asio::ip::tcp::endpoint admin;
  std::string store_address = "sqlite:palvex-reports.db";
  StoreKind store_kind = StoreKind::kSqlite;
  std::string store_target;  // SQLite path or PostgreSQL URI
  std::string tls_cert, tls_key;  // both empty or both set
  std::string admin_auth;                     // --admin-auth FILE; required off loopback
  std::string admin_tls_cert, admin_tls_key;  // both empty or both set
  std::vector<std::string> admin_hosts;       // --admin-host names, lower-case
  StoreSettings store_settings;   // --keep-days
  uint64_t max_connections = 0;  // --max-connections; 0: from the descriptor limit
  std::string user;               // --user: serve as this user once the listeners are bound
  bool help = false;
  bool version = false;  // --version: print it and exit
};

// The --help text: a synopsis, then each flag with its value and what it does. Made from
// the same table the parser reads, so every flag accepted is listed.
const std::string& Usage();

// False with a one-line *error (no trailing newline) for an unknown flag, a missing or
// bad value, a repeated flag, or an inconsistent combination.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);

// "ADDR:PORT" (IPv4, [IPv6] or localhost; port 0-65535) into an endpoint.
bool ParseEndpoint(const std::string& text, boost::asio::ip::tcp::endpoint* out, std::string* error);

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace palvex
