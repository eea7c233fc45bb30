// The admin listener: dashboard, API, metrics and health, on its own (loopback by
// default) address. Store reads happen on the admin reader threads, never on ingest
// ones nor on the admin I/O threads, so a slow summary or export never delays
// /healthz and /metrics. Password checks run on threads of their own, for the same
// reason.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/admin/admin_auth.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "server/store/store.h"

namespace palvex {

// Who is answered, and how. The program always checks the Host (see admin_host.h); an
// AdminServer made without an AdminAccess (tests of its threads) answers any Host.
struct AdminAccess {
  bool check_host = false;
  std::vector<std::string> host_names;  // --admin-host, lower-case
  // Null: no authentication. Else every path but /healthz needs a user of this file.
  std::shared_ptr<AdminCredentials> credentials;
  // Null: plain HTTP. Else TLS with this context, which must outlive the server.
  boost::asio::ssl::context* tls = nullptr;
};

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
  // Of those, at most this many exports. An export holds its slot for as long as its
  // client reads, which a slow but steady client makes hours; the slots left over are
  // kept for summaries, which hold theirs for one read, so the dashboard still answers.
  static constexpr int kMaxExports = 48;
  // Password checks (a quarter of a second of PBKDF2 each) run on these threads: never on
  // the I/O threads, which would stop answering meanwhile, nor on the reader threads, so
  // that clients guessing passwords cannot hold up the reads of those who know one.
  static constexpr int kVerifierThreads = 2;
  // Checks queued or running at once; one more is answered 503 "busy" at once. Each check
  // is a connection's first request with a credential not seen before, so this bounds
  // only what guessing costs.
  static constexpr int kMaxVerifications = 16;
  // Of those, at most this many for one client address (for IPv6 its /64, which one host
  // usually has whole): a client guessing passwords keeps the others' checks waiting,
  // never refused.
  static constexpr int kMaxVerificationsPerAddress = 4;
  // An export whose client has taken no byte for this long is cut (a slow but steady
  // reader is served to the end). Other answers get this long per write, and a connection
  // this long to send its next request.
  static constexpr int kIdleSeconds = 30;
  // A new connection has this long for its TLS handshake and first request whole. Cut
  // sooner than a keep-alive one between requests: a connection that never asks for
  // anything holds one of the admin's few slots (see max_connections) for free.
  static constexpr int kFirstRequestSeconds = 10;

  // `ioc` runs the connections (parse, route, light answers, writes); it must outlive
  // this object, and its threads must be joined before Join() or the destructor. Every
  // summary and export opens its reader through `open_reader`, on a reader thread; what
  // `open_reader` reaches must outlive Join(). /healthz and /metrics show `metrics`, whose
  // StoreUp() the writer keeps. At most `max_connections` connections are open at once
  // (the program's comes from its descriptor budget, see ConnectionBudget); one more is
  // accepted and closed at once.
  AdminServer(boost::asio::io_context& ioc, ReaderFactory open_reader, Metrics* metrics,
              AdminAccess access = AdminAccess(), int max_connections = static_cast<int>(kMaxAdminConnections));
  ~AdminServer();
  bool Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void Start();
  // Stops accepting connections and starting queued reads and password checks (callable
  // from any thread): from here on nothing new reaches the store; reads in progress go on.
  void Stop();
  // Waits for the reader and verifier threads; call once the admin io_context's threads
  // are joined. A read in progress finishes (or fails) first; reads that never started are
  // dropped with their connections.
  void Join();
  // Heavy requests counted against kMaxHeavyRequests right now.
  int HeavyInFlight() const;
  // The reader threads take summaries' and exports' reads from two queues, in turn.
  enum class ReadKind { kSummary, kExport };

  struct Shared;

 private:
  void Accept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  // Owned here, not in Shared: the last reference to Shared may be dropped on a reader
  // thread, and a pool must never be destroyed from one of its own threads.
  boost::asio::thread_pool readers_;
  boost::asio::thread_pool verifiers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace palvex
