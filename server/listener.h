// What the ingest and admin listeners share: opening their acceptor, stopping it, coming
// back from a failed accept, the descriptors ingest connections may take, and the user
// the program serves them as once they are bound.
#pragma once
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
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

// Accepts one waiting connection into `socket` without waiting (would_block when none
// waits; the acceptor must be non-blocking), never while the spare descriptor is given
// up to close waiting connections: another thread accepting then could take the freed
// descriptor and leave none to take the spare back.
boost::system::error_code AcceptNow(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket);

// True when a read failed because the HTTP parser refused what the client sent (a
// malformed request), as opposed to the client leaving or the transport failing.
bool IsMalformedRequest(const boost::system::error_code& ec);

// Looks at the outcome of one accept. True: a connection came, serve it and accept
// again. False: the acceptor was closed (the loop ends), or the accept failed, and
// `again` runs later. Out of descriptors, the connections waiting in the listen queue are
// closed at once with the help of a spare descriptor (given up for each accept-and-close,
// then taken back), so that clients are not left waiting for a server that cannot take
// them; `again` then runs as soon as the queue is empty. Otherwise (or with no spare to
// give up) it runs after a short pause, rather than the loop spinning on the same error.
// Failures are logged under `name` once per burst: the first one, then their count when
// the next connection is accepted.
//
// Several acceptors may share one listening socket (duplicated descriptors), each on its
// own thread, accepting through AcceptNow: one of them `sheds` (the above); the others
// only pause 100 ms after a failure, and count and log nothing.
bool AcceptSucceeded(const boost::system::error_code& ec, boost::asio::ip::tcp::acceptor& acceptor,
                     boost::asio::steady_timer& retry, const char* name, std::function<void()> again, bool sheds = true);

// How many ingest and admin connections the program holds at once.
struct ConnectionBudget {
  uint64_t descriptor_limit;   // RLIMIT_NOFILE (soft) as the program runs with it
  uint64_t reserve;            // kept for everything else (see DefaultReserve)
  uint64_t max_connections;    // --max-connections, or descriptor_limit - reserve
  uint64_t admin_connections;  // the admin address's cap, taken from the reserve
};

// The admin address's own cap: its 64 heavy requests (summaries and exports) and as many
// light ones (health probes, metrics scrapes, the page) beside them. One more connection
// is accepted and closed at once, before a byte is read.
constexpr uint64_t kMaxAdminConnections = 128;

// Descriptors kept out of the ingest connections' reach: 512 + 4 per ingest thread, but
// never more than half the limit (a machine with a small limit still serves ingest). Of
// the 4 per thread: an epoll, an event and a timer descriptor and a duplicate of the
// ingest listener. Of the 512:
//   admin connections   128  (AdminConnectionCap: a socket each)
//   admin store readers 192  (64 heavy requests, a reader of up to 3 files each: SQLite's
//                             database, WAL and shared memory, or one PostgreSQL socket)
//   the rest            192  the store's writer (its 3 files, or its connections), its
//                             watch, the listeners, the spare descriptor, the standard
//                             streams, the admin io_context's and pools' own, and room
//                             for the store to reopen its files while the old ones close.
// So ingest's cap + the admin's cap + the store + the program stay within the limit, and
// neither address can take the store's share however it is flooded.
uint64_t DefaultReserve(uint64_t descriptor_limit, unsigned ingest_threads);

// The admin address's cap inside a reserve: kMaxAdminConnections, or a quarter of a
// reserve smaller than 512 (a low limit), so that the admin's sockets and readers (4 per
// connection at worst) never take all of it.
uint64_t AdminConnectionCap(uint64_t reserve);

// The budget for the current RLIMIT_NOFILE; `requested` is --max-connections (0: not
// given, take the default).
ConnectionBudget PlanConnections(unsigned ingest_threads, uint64_t requested);

// The account named by --user.
struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks `name` up (touches nothing). False with a one-line *error for an unknown user,
// root itself, or a user this process cannot become (not started as root).
bool LookUpUser(const std::string& name, RunAs* out, std::string* error);

// Becomes `user` for good: its supplementary groups, its primary group, its uid (real,
// effective and saved), then checks that root cannot be taken back. glibc applies each
// change to every thread of the process. False with a one-line *error.
bool DropPrivileges(const RunAs& user, std::string* error);

}  // namespace palvex
