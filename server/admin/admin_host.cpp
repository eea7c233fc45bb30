/*
 * Decides whether a request's Host header names the admin listener. A Host equal to a configured
 * name passes on any port. Otherwise the port must be the listener's own, and the name must be
 * "localhost" on a loopback listener or a literal of the listener's own address.
 * ParseAdminHostNames turns the comma-separated option into the lowercase names AdminHostAllowed
 * compares against. IPv4-mapped IPv6 addresses are unmapped on both sides, so a dual-stack socket
 * compares like an IPv4 one.
 */
#include "server/admin/admin_host.h"

#include <optional>

namespace palvex {

namespace net = boost::asio;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IPv4-mapped IPv6 address (a dual-stack listener's view of an IPv4 client) as IPv4.
net::ip::address Unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Letters, digits and '-' in dot-separated labels of 1-63 characters, 253 in all.
bool DnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// "[v6]" or a v4 literal as an address; nullopt for anything else.
std::optional<net::ip::address> Literal(std::string_view name) {
  boost::system::error_code ec;
  // A v6 literal needs brackets; a bare "::1" is tried only as v4 and fails.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    auto a = net::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    if (!ec) return net::ip::address(a);
    return std::nullopt;
  }
  auto a = net::ip::make_address_v4(std::string(name), ec);
  if (!ec) return net::ip::address(a);
  return std::nullopt;
}

}  // namespace

// An empty value, or an empty item between commas, is refused, since DnsName and Literal both
// reject "". Names keep their brackets and are lowercased to match Host values lowercased the same
// way.
bool ParseAdminHostNames(const std::string& value, std::vector<std::string>* names, std::string* error) {
  size_t pos = 0;
  do {
    size_t comma = value.find(',', pos);
    std::string name = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? std::string::npos : comma + 1;
    if (!DnsName(name) && !Literal(name)) {
      *error = "--admin-host: '" + name + "' is not a host name or IP address (no port, no scheme)";
      return false;
    }
    names->push_back(Lower(name));
  } while (pos != std::string::npos);
  return true;
}

bool IsLoopbackAddress(const net::ip::address& address) {
  net::ip::address a = Unmapped(address);
  return a.is_loopback();
}

bool AdminHostAllowed(std::string_view host, const net::ip::tcp::endpoint& local, bool tls,
                      const std::vector<std::string>& names) {
  // Split "name[:port]"; an IPv6 literal keeps its brackets.
  std::string_view name = host, port_text;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // Splits on the last ':' only when it lies after the last ']', so "[::1]:8080" splits and
  // "[::1]" does not.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  std::optional<unsigned> port;
  if (!port_text.empty()) {
    // At most five digits keeps stoul in range; a value above 65535 just matches no port.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    port = static_cast<unsigned>(std::stoul(std::string(port_text)));
  }
  std::string lower = Lower(name);
  // A configured name matches whatever port comes with it.
  for (const std::string& n : names) {
    if (lower == n) return true;
  }
  unsigned default_port = tls ? 443 : 80;
  // No port means the scheme's default, so on a listener at 8080 a Host of "localhost" fails and
  // "localhost:8080" is needed.
  if (port.value_or(default_port) != local.port()) return false;
  net::ip::address own = Unmapped(local.address());
  if (lower == "localhost") return IsLoopbackAddress(own);
  std::optional<net::ip::address> literal = Literal(lower);
  return literal && Unmapped(*literal) == own;
}

}  // namespace palvex
