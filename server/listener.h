// What the ingest and admin listeners share: opening their acceptor, stopping it, and
// coming back from a failed accept.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

namespace palvex {

// Opens, binds (address reuse on) and listens; false with *error on failure.
bool OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                  std::string* error);

// The bound address (with the real port when port 0 was asked for).
boost::asio::ip::tcp::endpoint BoundEndpoint(const boost::asio::ip::tcp::acceptor& acceptor);

// Closes the acceptor and cancels its retry timer, on the acceptor's executor: callable
// from any thread.
void CloseAcceptor(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& retry);

// True when a read failed because the HTTP parser refused what the client sent (a
// malformed request), as opposed to the client leaving or the transport failing.
bool IsMalformedRequest(const boost::system::error_code& ec);

// Looks at the outcome of one accept. True: a connection came, serve it and accept
// again. False: the acceptor was closed (the loop ends), or the accept failed (out of
// descriptors or similar), which is logged under `name`; then `again` runs after a
// short pause, rather than the loop spinning on the same error.
bool AcceptSucceeded(const boost::system::error_code& ec, const boost::asio::ip::tcp::acceptor& acceptor,
                     boost::asio::steady_timer& retry, const char* name, std::function<void()> again);

}  // namespace palvex
