// The admin listener: dashboard, API, metrics and health, on its own (loopback by
// default) address. Store reads happen on the admin reader threads, never on ingest
// ones nor on the admin I/O threads, so a slow summary or export never delays
// /healthz and /metrics.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "server/metrics.h"
#include "server/store/group_commit.h"

namespace palvex {

class AdminServer {
 public:
  // Threads that run the store reads (OpenReader, Summarize, each export page). Four
  // keep a few heavy requests moving side by side without letting them take every core
  // from ingest; more would mostly make full scans compete for the same disk and cache.
  static constexpr int kReaderThreads = 4;
  // Heavy requests (summaries and exports) queued or running at once. One more is
  // answered 503 "busy" at once, so that a crowd of clients costs neither threads nor
  // memory: each waiting one is a socket and a parsed filter.
  static constexpr int kMaxHeavyRequests = 64;

  // `ioc` runs the connections (parse, route, light answers, writes); it must outlive
  // this object, and its threads must be joined before Join() or the destructor.
  AdminServer(boost::asio::io_context& ioc, GroupCommitter* committer, Metrics* metrics);
  ~AdminServer();
  bool Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void Start();
  // Stops accepting connections and starting queued reads (callable from any thread):
  // from here on nothing new reaches the store; reads in progress go on.
  void Stop();
  // Waits for the reader threads; call once the admin io_context's threads are joined. A
  // read in progress finishes (or fails) first; reads that never started are dropped with
  // their connections.
  void Join();
  // Heavy requests counted against kMaxHeavyRequests right now.
  int HeavyInFlight() const;

  struct Shared;

 private:
  void Accept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  // Owned here, not in Shared: the last reference to Shared may be dropped on a reader
  // thread, and a pool must never be destroyed from one of its own threads.
  boost::asio::thread_pool readers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace palvex
