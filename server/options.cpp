/*
 * Parses and checks the server's command line against one table of flags, and builds the --help
 * text from that same table. ParseOptions works in two passes: first it matches each argument
 * against kFlags, storing text values, running each repeatable flag's adder and remembering the
 * last value of every flag; then it converts and checks addresses, numbers and files in a fixed
 * order, so the first error reported does not depend on argument order. Options are written to
 * *out only at the end, and only on success. ParseEndpoint and FormatEndpoint convert between
 * ADDR:PORT text and TCP endpoints in both directions.
 */
#include "server/options.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "server/admin/admin_host.h"

namespace palvex {

namespace net = boost::asio;

namespace {

// One flag of the command line. This table is the only list of flags: the parser knows
// only what it names, and --help (hence the manual page, which tools/release.sh builds
// from --help) is printed from it.
struct Flag {
  const char* name;   // "--listen"
  const char* value;  // placeholder of its value in --help; null for a switch
  // Where the value goes as given (a switch sets a bool); null when it is only checked and
  // converted once every flag is read, so that its message comes in the same order always.
  std::string Options::*text;
  // The bool a switch sets; a flag with a value leaves it null. A flag with text, on and add all
  // null keeps its value only in ParseOptions' given map until the checks after the loop.
  bool Options::*on;
  // Repeatable flags add each value at once (their own check); any other is refused twice.
  bool (*add)(const std::string& value, Options* out, std::string* error);
  const char* help;  // lines after the first start with '\n'
};

// The order here is the order of the synopsis and of the help entries.
const Flag kFlags[] = {
    {"--listen", "ADDR:PORT", nullptr, nullptr, nullptr, "report (ingest) address, default 127.0.0.1:80"},
    {"--admin", "ADDR:PORT", nullptr, nullptr, nullptr, "dashboard, API and metrics address, default 127.0.0.1:8080"},
    {"--store", "STORE", &Options::store_address, nullptr, nullptr,
     "sqlite:PATH (default sqlite:palvex-reports.db) or postgresql://..."},
    {"--tls-cert", "FILE", &Options::tls_cert, nullptr, nullptr,
     "PEM certificate chain: serve the ingest address over TLS"},
    {"--tls-key", "FILE", &Options::tls_key, nullptr, nullptr, "PEM private key of that certificate"},
    {"--keep-days", "N", nullptr, nullptr, nullptr,
     "delete raw reports older than N days (1-36500; the dashboard's\n"
     "aggregates keep them counted); default: keep every report"},
    {"--store-timeout", "S", nullptr, nullptr, nullptr,
     "PostgreSQL: a store statement unanswered for S seconds (1-3600,\n"
     "default 5) fails its batch (503) until the store reconnects"},
    {"--max-connections", "N", nullptr, nullptr, nullptr,
     "ingest connections held at once (1-10000000); one more is closed\n"
     "at once. Default: the descriptor limit less a reserve for the\n"
     "admin address and the store (see the README)"},
    {"--user", "NAME", &Options::user, nullptr, nullptr,
     "once both addresses are bound, serve as this user (its uid, gid\n"
     "and groups; started as root); the store is opened as that user"},
    {"--admin-auth", "FILE", &Options::admin_auth, nullptr, nullptr,
     "HTTP Basic authentication on the admin address (all but /healthz)\n"
     "against FILE's user:hash lines; required when --admin is not a\n"
     "loopback address. `palvex-server passwd FILE USER` writes FILE"},
    {"--admin-tls-cert", "FILE", &Options::admin_tls_cert, nullptr, nullptr,
     "PEM certificate chain: serve the admin address over TLS"},
    {"--admin-tls-key", "FILE", &Options::admin_tls_key, nullptr, nullptr, "PEM private key of that certificate"},
    {"--admin-host", "NAME", nullptr, nullptr,
     [](const std::string& value, Options* out, std::string* error) {
       // Each repetition appends to admin_hosts at once, so a second --admin-host adds to the
       // first instead of replacing it.
       return ParseAdminHostNames(value, &out->admin_hosts, error);
     },
     "also answer admin requests for Host NAME (repeatable, or\n"
     "NAME,NAME...); the admin address's own IP:PORT always works"},
    {"--help", nullptr, nullptr, &Options::help, nullptr, "print this help and exit (also -h)"},
    {"--version", nullptr, nullptr, &Options::version, nullptr, "print \"palvex-server VERSION\" and exit"},
};

// Wraps the synopsis at kWidth columns, then prints one entry per flag with its help starting at
// column kIndent.
std::string MakeUsage() {
  const size_t kSynopsisIndent = 20, kIndent = 22, kWidth = 96;  // an item starts with its space
  // text collects everything, while line holds only the current synopsis line, to decide when to
  // wrap. "usage: palvex-server" is exactly 20 characters, so continuation lines indented by
  // kSynopsisIndent line their items up under the first item.
  std::string text = "usage: palvex-server", line = text;
  for (const Flag& flag : kFlags) {
    if (!flag.value) continue;  // the switches are for another run than the server's
    // A repeatable flag is marked with "...", as in " [--admin-host NAME]...".
    std::string item = std::string(" [") + flag.name + " " + flag.value + "]" + (flag.add ? "..." : "");
    // An item that would pass column 96 starts a new line of 20 spaces; its own leading space
    // keeps the gap.
    if (line.size() + item.size() > kWidth) {
      text += "\n" + std::string(kSynopsisIndent, ' ');
      line = std::string(kSynopsisIndent, ' ');
    }
    text += item;
    line += item;
  }
  text += "\n       palvex-server passwd FILE USER   (set USER's admin password in FILE, from stdin)\n";
  for (const Flag& flag : kFlags) {
    std::string head = std::string("  ") + flag.name + (flag.value ? std::string(" ") + flag.value : "");
    // A head shorter than 22 columns is padded: "  --listen ADDR:PORT" is 20 characters and gets 2
    // spaces. "  --admin-tls-cert FILE" is 23, so its help starts on the next line, indented 22
    // columns.
    text += head + (head.size() < kIndent ? std::string(kIndent - head.size(), ' ') : "\n" + std::string(kIndent, ' '));
    // Each '\n' in the help becomes a newline plus 22 spaces, so continuation lines stay aligned.
    for (const char* c = flag.help; *c; ++c) text += *c == '\n' ? "\n" + std::string(kIndent, ' ') : std::string(1, *c);
    text += "\n";
  }
  return text;
}

}  // namespace

const std::string& Usage() {
  // Built once, on first use, then shared.
  static const std::string text = MakeUsage();
  return text;
}

namespace {

// Decimal digits without a leading zero, lo <= value <= hi.
bool ParseWholeNumber(const std::string& text, int lo, int hi, int* out) {
  // At most 9 digits keeps std::stoi within int, so it cannot throw. Signs, spaces and any leading
  // zero, "0" included, are refused; every caller's lower bound is 1.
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
    // "]:" must follow the address directly: "[::1]" alone and "[::1]x80" are refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "expected [IPv6]:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The split is at the last colon, so "::1:80" gives host "::1"; the bracket rule below then
    // refuses it.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "expected ADDR:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most 5 digits keeps stoul from overflowing before the range check: "65536" is refused and
  // "0" is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    *error = "port must be a number from 0 to 65535 in '" + text + "'";
    return false;
  }
  // localhost is the only name accepted, and it maps to IPv4 loopback, not ::1; any other name
  // fails make_address.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(host, ec);
  // Refuses a host name, an empty host, and an IPv6 address written without brackets.
  if (ec || host.empty() || (text[0] != '[' && addr.is_v6())) {
    *error = "address must be an IP address (e.g. 127.0.0.1, 0.0.0.0, [::1]) in '" + text + "'";
    return false;
  }
  *out = net::ip::tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(port)));
  return true;
}

// Brackets IPv6 so that the output parses back with ParseEndpoint: ::1 on port 8080 gives
// "[::1]:8080".
std::string FormatEndpoint(const net::ip::tcp::endpoint& endpoint) {
  std::string addr = endpoint.address().to_string();
  if (endpoint.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(endpoint.port());
}

namespace {

bool Readable(const std::string& flag, const std::string& path, std::string* error) {
  // An empty path counts as unreadable. Only read permission is tested here; main's MakeTls is
  // what checks the contents of the TLS files.
  if (path.empty() || access(path.c_str(), R_OK) != 0) {
    *error = flag + ": cannot read '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  // Keeps only the last value of each flag; for a repeatable flag every value has already been
  // applied by its adder.
  std::map<std::string, std::string> given;  // flag -> its value as given (the last one)
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    // "-h" is the only short alias.
    if (arg == "-h") arg = "--help";
    bool has_value = false;
    size_t eq = arg.find('=');
    // The whole argument is first looked up as a flag name; only if that fails is it split at '='.
    const Flag* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                    [&](const Flag& f) { return arg == f.name; });
    // A switch is only ever the whole argument ("--help=1" is unknown); --name=VALUE is
    // the same as --name VALUE.
    if (flag == std::end(kFlags) && arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
      // This lookup only matches flags that take a value, so "--help=1" stays unknown.
      flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                          [&](const Flag& f) { return f.value && arg == f.name; });
    }
    if (flag == std::end(kFlags)) {
      *error = "unknown argument '" + args[i] + "' (see --help)";
      return false;
    }
    if (!flag->value) {  // a switch: giving it twice asks the same
      o.*flag->on = true;
      continue;
    }
    // Takes the next argument as the value even when it starts with "--": "--store --help" sets
    // the store to "--help".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      value = args[++i];
    }
    // Refuses a non-repeatable flag given twice, whether it came as "--x v" or as "--x=v".
    if (given.count(arg) && !flag->add) {
      *error = arg + " given twice";
      return false;
    }
    given[arg] = value;
    // Stores the raw text at once; ParseStoreAddress and Readable read it from o after the loop.
    if (flag->text) o.*flag->text = value;
    if (flag->add && !flag->add(value, &o, error)) return false;
  }
  if (o.help || o.version) {
    *out = o;
    return true;
  }
  // value_of returns the last value given, or else the default. The empty defaults of the numeric
  // flags are never parsed, because those flags are converted only when seen.
  auto seen = [&](const char* name) { return given.count(name) != 0; };
  auto value_of = [&](const char* name, const char* otherwise) {
    return seen(name) ? given[name] : std::string(otherwise);
  };
  std::string listen = value_of("--listen", "127.0.0.1:80"), admin = value_of("--admin", "127.0.0.1:8080");
  std::string keep_days = value_of("--keep-days", ""), store_timeout = value_of("--store-timeout", "");
  std::string max_connections = value_of("--max-connections", "");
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
  // When --store was not given, o.store_address still holds the default sqlite path.
  if (!ParseStoreAddress(o.store_address, &o.store_kind, &o.store_target, error)) return false;
  // Plain digits in a range: a typo must not delete reports.
  int number = 0;
  // A flag that is absent leaves store_settings as default-constructed.
  if (seen("--keep-days")) {
    if (!ParseWholeNumber(keep_days, 1, 36500, &number)) {
      *error = "--keep-days: a whole number of days from 1 to 36500 expected, not '" + keep_days + "'";
      return false;
    }
    o.store_settings.keep_days = number;
  }
  if (seen("--store-timeout")) {
    if (!ParseWholeNumber(store_timeout, 1, 3600, &number)) {
      *error = "--store-timeout: a whole number of seconds from 1 to 3600 expected, not '" + store_timeout + "'";
      return false;
    }
    // Seconds become milliseconds: 3600 gives 3600000, still within int.
    o.store_settings.statement_timeout_ms = number * 1000;
  }
  if (seen("--max-connections")) {
    if (!ParseWholeNumber(max_connections, 1, 10000000, &number)) {
      *error = "--max-connections: a whole number from 1 to 10000000 expected, not '" + max_connections + "'";
      return false;
    }
    // The flag's range starts at 1, so the 0 that means "from the descriptor limit" can only come
    // from leaving the flag out.
    o.max_connections = static_cast<uint64_t>(number);
  }
  // The user is looked up later (LookUpUser), still before anything happens.
  if (seen("--user") && o.user.empty()) {
    *error = "--user: a user name expected";
    return false;
  }
  // Given as "--tls-cert ''", the flag counts as seen; Readable below then refuses the empty path.
  if (seen("--tls-cert") != seen("--tls-key")) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  // The certificate is checked before the key, so its error is the one reported when both are
  // unreadable.
  if (seen("--tls-cert") &&
      (!Readable("--tls-cert", o.tls_cert, error) || !Readable("--tls-key", o.tls_key, error))) {
    return false;
  }
  if (seen("--admin-tls-cert") != seen("--admin-tls-key")) {
    *error = "--admin-tls-cert and --admin-tls-key go together";
    return false;
  }
  if (seen("--admin-tls-cert") && (!Readable("--admin-tls-cert", o.admin_tls_cert, error) ||
                                   !Readable("--admin-tls-key", o.admin_tls_key, error))) {
    return false;
  }
  // An empty admin_auth is what the loopback rule below tests, so any admin address that is not
  // loopback needs this readable file.
  if (seen("--admin-auth") && !Readable("--admin-auth", o.admin_auth, error)) return false;
  // The admin address shows every report: reachable from elsewhere only with a password.
  if (!IsLoopbackAddress(o.admin.address()) && o.admin_auth.empty()) {
    *error = "--admin " + FormatEndpoint(o.admin) + " is not a loopback address: give --admin-auth FILE too";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace palvex
