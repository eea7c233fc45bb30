// Which Host header values the admin address answers. A browser sends the name from the
// page's address, so a page of evil.example that has its name re-pointed at the admin
// address (DNS rebinding) still says "Host: evil.example"; answering only our own names
// keeps such a page from reading anything.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace palvex {

// The names of --admin-host (repeatable, each a comma-separated list) appended to *names,
// lower-cased. A name is a DNS name or an IP address ([...] for IPv6), without a port.
// False with a one-line *error.
bool ParseAdminHostNames(const std::string& value, std::vector<std::string>* names, std::string* error);

// True when `host` (a Host header's value) names this server as reached at `local` (the
// connection's own address): that address with its port, "localhost:PORT" when it is a
// loopback address, either without the port when the port is the scheme's default (80,
// or 443 with `tls`); or one of `names` (lower-case) with any port or none, since a
// reverse proxy in front may use another port than ours.
bool AdminHostAllowed(std::string_view host, const boost::asio::ip::tcp::endpoint& local, bool tls,
                      const std::vector<std::string>& names);

// 127.0.0.0/8, ::1, and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(const boost::asio::ip::address& address);

}  // namespace palvex
