// The ingest listener: the only address that faces installers. Accepts report requests
// (plain HTTP or TLS), validates them, queues them for the group commit and answers 200
// only once the report's batch is committed.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/metrics.h"
#include "server/store/group_commit.h"

namespace palvex {

// Limits of one ingest request.
constexpr size_t kMaxRequestLine = 8192;  // "GET target HTTP/1.1" without CRLF; above: 414
constexpr size_t kMaxHeaderFields = 8192;  // every header line with its CRLF; above: 431
constexpr int kIdleSeconds = 10;          // a client silent this long is cut
// Memory of closed connections is handed back to the system (malloc_trim) when the
// number of open connections has fallen by this many since the last time, looked at
// every kTrimSeconds; and again at each following look while they keep falling.
constexpr uint64_t kTrimAfterClosed = 1024;
constexpr int kTrimSeconds = 5;
// Connections one thread accepts in a row before its connections' handlers run (see
// IngestServer::AcceptWaiting).
constexpr int kAcceptsPerWake = 8;

class IngestServer {
 public:
  // Each of `contexts` is meant to be run by one thread, and each accepts connections of
  // its own from the one listening socket, so that a connection's work, its accept
  // included, stays on one thread (no strand, no hand-offs). tls may be null (plain
  // HTTP). At most `max_connections` connections are open at once (plain or TLS); one
  // more is accepted and closed at once. The server keeps pointers to everything given.
  IngestServer(std::vector<boost::asio::io_context*> contexts, boost::asio::ssl::context* tls,
               GroupCommitter* committer, Metrics* metrics, uint64_t max_connections);
  ~IngestServer();
  // Binds and listens; false with *error on failure.
  bool Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void Start();
  // Stops accepting (thread-safe).
  void Stop();
  // After Stop(), from a thread that runs none of the contexts: from here on no request
  // is read. A connection waiting for one is closed; one whose request is queued for the
  // store or being answered is closed once the answer is written. Returns once every
  // context has seen it, so that nothing is submitted to the store after it returns.
  void StopReading();
  // Connections open (their sessions not yet gone).
  uint64_t Connections() const;

  struct Shared;       // what every session reaches
  class Inbox;         // the store's answers for one context's sessions
  class SessionBase;   // a connection, plain or TLS

 private:
  // What each context has of its own. Every acceptor is on the same listening socket (the
  // first opened it, the others hold a duplicate of its descriptor): the kernel hands each
  // connection to whichever thread asks first, so a busy thread takes fewer.
  struct Lane {
    explicit Lane(boost::asio::io_context& context);
    ~Lane();
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::unique_ptr<Inbox> inbox;
    // The lane's sessions, for StopReading; only touched on the lane's thread. Expired
    // ones are dropped whenever the list has doubled since the last sweep.
    std::vector<std::weak_ptr<SessionBase>> sessions;
    size_t swept_size = 0;
  };
  void Accept(Lane& lane);         // waits for a connection, then AcceptWaiting
  void AcceptWaiting(Lane& lane);  // accepts what waits, then Accept
  void Serve(boost::asio::ip::tcp::socket socket, Lane& lane);
  void ScheduleTrim();

  std::vector<std::unique_ptr<Lane>> lanes_;  // one per context, in the order given
  // On the first context's thread.
  boost::asio::steady_timer trim_;
  // The most connections open at once since the last trim (raised by every acceptor).
  std::atomic<uint64_t> peak_connections_{0};
  // Connections open at the last trim, while a burst of closes may still be going on.
  std::optional<uint64_t> open_at_trim_;
  std::shared_ptr<Shared> shared_;
  boost::asio::ssl::context* tls_;
};

}  // namespace palvex
