#include "server/options.h"

#include <unistd.h>

#include <set>

#include "server/admin/admin_host.h"

namespace palvex {

namespace net = boost::asio;

const char kUsage[] =
    "usage: palvex-server [--listen ADDR:PORT] [--admin ADDR:PORT] [--store STORE]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--keep-days N] [--store-timeout S]\n"
    "                     [--max-connections N] [--user NAME]\n"
    "                     [--admin-auth FILE] [--admin-tls-cert FILE --admin-tls-key FILE]\n"
    "                     [--admin-host NAME]...\n"
    "       palvex-server passwd FILE USER   (set USER's admin password in FILE, from stdin)\n"
    "  --listen ADDR:PORT  report (ingest) address, default 127.0.0.1:80\n"
    "  --admin ADDR:PORT   dashboard, API and metrics address, default 127.0.0.1:8080\n"
    "  --store STORE       sqlite:PATH (default sqlite:palvex-reports.db) or postgresql://...\n"
    "  --tls-cert FILE     PEM certificate chain: serve the ingest address over TLS\n"
    "  --tls-key FILE      PEM private key of that certificate\n"
    "  --admin-auth FILE   HTTP Basic authentication on the admin address (all but /healthz)\n"
    "                      against FILE's user:hash lines; required when --admin is not a\n"
    "                      loopback address. `palvex-server passwd FILE USER` writes FILE\n"
    "  --admin-tls-cert FILE, --admin-tls-key FILE\n"
    "                      PEM certificate chain and key: serve the admin address over TLS\n"
    "  --admin-host NAME   also answer admin requests for Host NAME (repeatable, or\n"
    "                      NAME,NAME...); the admin address's own IP:PORT always works\n"
    "  --store-timeout S   PostgreSQL: a store statement unanswered for S seconds (1-3600,\n"
    "                      default 5) fails its batch (503) until the store reconnects\n"
    "  --keep-days N       delete raw reports older than N days (1-36500; the dashboard's\n"
    "                      aggregates keep them counted); default: keep every report\n"
    "  --max-connections N ingest connections held at once (1-10000000); one more is closed\n"
    "                      at once. Default: the descriptor limit less a reserve for the\n"
    "                      admin address and the store (see the README)\n"
    "  --user NAME         once both addresses are bound, serve as this user (its uid, gid\n"
    "                      and groups; started as root); the store is opened as that user\n"
    "  --version           print \"palvex-server VERSION\" and exit\n";

namespace {

// Decimal digits without a leading zero, lo <= value <= hi.
bool ParseWholeNumber(const std::string& text, int lo, int hi, int* out) {
  if (text.empty() || text.size() > 9 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int value = std::stoi(text);
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseEndpoint(const std::string& text, net::ip::tcp::endpoint* out, std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "expected [IPv6]:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "expected ADDR:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    *error = "port must be a number from 0 to 65535 in '" + text + "'";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(host, ec);
  if (ec || host.empty() || (text[0] != '[' && addr.is_v6())) {
    *error = "address must be an IP address (e.g. 127.0.0.1, 0.0.0.0, [::1]) in '" + text + "'";
    return false;
  }
  *out = net::ip::tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(port)));
  return true;
}

std::string FormatEndpoint(const net::ip::tcp::endpoint& endpoint) {
  std::string addr = endpoint.address().to_string();
  if (endpoint.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(endpoint.port());
}

namespace {

bool Readable(const std::string& flag, const std::string& path, std::string* error) {
  if (path.empty() || access(path.c_str(), R_OK) != 0) {
    *error = flag + ": cannot read '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  std::string listen = "127.0.0.1:80", admin = "127.0.0.1:8080", keep_days, store_timeout, max_connections;
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg != "--listen" && arg != "--admin" && arg != "--store" && arg != "--tls-cert" && arg != "--tls-key" &&
        arg != "--keep-days" && arg != "--store-timeout" && arg != "--max-connections" && arg != "--user" &&
        arg != "--admin-auth" && arg != "--admin-tls-cert" && arg != "--admin-tls-key" && arg != "--admin-host") {
      *error = "unknown argument '" + args[i] + "' (see --help)";
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (!seen.insert(arg).second && arg != "--admin-host") {  // the one flag that adds up
      *error = arg + " given twice";
      return false;
    }
    if (arg == "--listen") listen = value;
    if (arg == "--admin") admin = value;
    if (arg == "--store") o.store_address = value;
    if (arg == "--tls-cert") o.tls_cert = value;
    if (arg == "--tls-key") o.tls_key = value;
    if (arg == "--keep-days") keep_days = value;
    if (arg == "--store-timeout") store_timeout = value;
    if (arg == "--max-connections") max_connections = value;
    if (arg == "--user") o.user = value;
    if (arg == "--admin-auth") o.admin_auth = value;
    if (arg == "--admin-tls-cert") o.admin_tls_cert = value;
    if (arg == "--admin-tls-key") o.admin_tls_key = value;
    if (arg == "--admin-host" && !ParseAdminHostNames(value, &o.admin_hosts, error)) return false;
  }
  if (o.help || o.version) {
    *out = o;
    return true;
  }
  std::string why;
  if (!ParseEndpoint(listen, &o.listen, &why)) {
    *error = "--listen: " + why;
    return false;
  }
  if (!ParseEndpoint(admin, &o.admin, &why)) {
    *error = "--admin: " + why;
    return false;
  }
  if (o.listen.port() != 0 && o.listen.port() == o.admin.port() &&
      (o.listen.address() == o.admin.address() || o.listen.address().is_unspecified() ||
       o.admin.address().is_unspecified())) {
    *error = "--admin must not share the ingest address " + FormatEndpoint(o.listen);
    return false;
  }
  if (!ParseStoreAddress(o.store_address, &o.store_kind, &o.store_target, error)) return false;
  // Plain digits in a range: a typo must not delete reports.
  int number = 0;
  if (seen.count("--keep-days")) {
    if (!ParseWholeNumber(keep_days, 1, 36500, &number)) {
      *error = "--keep-days: a whole number of days from 1 to 36500 expected, not '" + keep_days + "'";
      return false;
    }
    o.store_settings.keep_days = number;
  }
  if (seen.count("--store-timeout")) {
    if (!ParseWholeNumber(store_timeout, 1, 3600, &number)) {
      *error = "--store-timeout: a whole number of seconds from 1 to 3600 expected, not '" + store_timeout + "'";
      return false;
    }
    o.store_settings.statement_timeout_ms = number * 1000;
  }
  if (seen.count("--max-connections")) {
    if (!ParseWholeNumber(max_connections, 1, 10000000, &number)) {
      *error = "--max-connections: a whole number from 1 to 10000000 expected, not '" + max_connections + "'";
      return false;
    }
    o.max_connections = static_cast<uint64_t>(number);
  }
  // The user is looked up later (LookUpUser), still before anything happens.
  if (seen.count("--user") && o.user.empty()) {
    *error = "--user: a user name expected";
    return false;
  }
  if (seen.count("--tls-cert") != seen.count("--tls-key")) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (seen.count("--tls-cert") &&
      (!Readable("--tls-cert", o.tls_cert, error) || !Readable("--tls-key", o.tls_key, error))) {
    return false;
  }
  if (seen.count("--admin-tls-cert") != seen.count("--admin-tls-key")) {
    *error = "--admin-tls-cert and --admin-tls-key go together";
    return false;
  }
  if (seen.count("--admin-tls-cert") && (!Readable("--admin-tls-cert", o.admin_tls_cert, error) ||
                                         !Readable("--admin-tls-key", o.admin_tls_key, error))) {
    return false;
  }
  if (seen.count("--admin-auth") && !Readable("--admin-auth", o.admin_auth, error)) return false;
  // The admin address shows every report: reachable from elsewhere only with a password.
  if (!IsLoopbackAddress(o.admin.address()) && o.admin_auth.empty()) {
    *error = "--admin " + FormatEndpoint(o.admin) + " is not a loopback address: give --admin-auth FILE too";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace palvex
