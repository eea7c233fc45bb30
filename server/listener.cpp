#include "server/listener.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

namespace palvex {

namespace net = boost::asio;
using tcp = net::ip::tcp;

bool OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string* error) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

tcp::endpoint BoundEndpoint(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  return acceptor.local_endpoint(ec);
}

void CloseAcceptor(tcp::acceptor& acceptor, net::steady_timer& retry) {
  net::post(acceptor.get_executor(), [&acceptor, &retry] {
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  });
}

bool IsMalformedRequest(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return ec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool AcceptSucceeded(const boost::system::error_code& ec, const tcp::acceptor& acceptor, net::steady_timer& retry,
                     const char* name, std::function<void()> again) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return false;
  if (!ec) return true;
  std::fprintf(stderr, "palvex-server: %s accept: %s\n", name, ec.message().c_str());
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([again = std::move(again)](boost::system::error_code wait_ec) {
    if (!wait_ec) again();
  });
  return false;
}

}  // namespace palvex
