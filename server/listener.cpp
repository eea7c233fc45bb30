#include "server/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace palvex {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The spare descriptor (/dev/null) given up to accept-and-close a connection when
// descriptors run out, and the accept failures of each listener since its last accepted
// connection. One spare for the process: both listeners use it, under the mutex.
std::mutex spare_mutex;
int spare_fd = -1;
// Held shared by every AcceptNow, and alone while the spare is given up: the descriptor
// freed goes to the connection to be closed, not to another thread's accept.
std::shared_mutex accept_gate;

struct Burst {
  uint64_t failures = 0;
  uint64_t closed_unserved = 0;
};
std::mutex burst_mutex;
std::map<std::string, Burst> bursts;
std::atomic<size_t> bursts_open{0};  // bursts.size(), read without the lock on every accept

void TakeSpare() {
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts and closes what waits in the listen queue, one connection per turn of the
// spare. Returns false when the queue could not be emptied (no spare to give up, or
// another thread took the freed descriptor first). *closed counts the connections closed.
bool ShedPending(tcp::acceptor& acceptor, uint64_t* closed) {
  std::lock_guard<std::mutex> lock(spare_mutex);
  TakeSpare();  // lost in an earlier round, perhaps free again
  if (spare_fd < 0) return false;
  int fd = acceptor.native_handle();
  // Asio made the listening socket non-blocking for its asynchronous accepts; make sure,
  // since a blocking accept here would hang this thread until a client comes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // Bounded: a client that reconnects as fast as it is closed must not keep this thread.
  std::unique_lock<std::shared_mutex> gate(accept_gate);
  for (int i = 0; i < 1024; ++i) {
    ::close(spare_fd);
    spare_fd = -1;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    int accept_errno = errno;
    if (client >= 0) {
      ::close(client);
      ++*closed;
    }
    TakeSpare();
    if (client < 0) return accept_errno == EAGAIN || accept_errno == EWOULDBLOCK;
    if (spare_fd < 0) return false;
  }
  return false;
}

// Runs `again` after 100 ms, unless the acceptor is closed first (its retry cancelled).
void RetryAfterPause(net::steady_timer& retry, std::function<void()> again) {
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([again = std::move(again)](boost::system::error_code wait_ec) {
    if (!wait_ec) again();
  });
}

}  // namespace

bool OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string* error) {
  {
    // Taken while descriptors are plentiful, before any client can use them up.
    std::lock_guard<std::mutex> lock(spare_mutex);
    TakeSpare();
  }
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

boost::system::error_code AcceptNow(tcp::acceptor& acceptor, tcp::socket& socket) {
  boost::system::error_code ec;
  std::shared_lock<std::shared_mutex> gate(accept_gate);
  acceptor.accept(socket, ec);
  return ec;
}

bool IsMalformedRequest(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return ec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool AcceptSucceeded(const boost::system::error_code& ec, tcp::acceptor& acceptor, net::steady_timer& retry,
                     const char* name, std::function<void()> again, bool sheds) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return false;
  if (!ec) {
    if (bursts_open.load(std::memory_order_relaxed) == 0) return true;
    std::lock_guard<std::mutex> lock(burst_mutex);
    auto it = bursts.find(name);
    if (it != bursts.end()) {
      // The burst is over: one line with what it cost.
      std::fprintf(stderr,
                   "palvex-server: %s accept: accepting again after %llu failed accepts (%llu connections closed "
                   "unserved)\n",
                   name, static_cast<unsigned long long>(it->second.failures),
                   static_cast<unsigned long long>(it->second.closed_unserved));
      bursts.erase(it);
      bursts_open.store(bursts.size(), std::memory_order_relaxed);
    }
    return true;
  }
  if (!sheds) {
    // Another acceptor on the same socket sheds, counts and logs; this one only pauses.
    RetryAfterPause(retry, std::move(again));
    return false;
  }
  bool out_of_descriptors = ec == net::error::no_descriptors || ec.value() == ENFILE;
  uint64_t closed = 0;
  bool emptied = out_of_descriptors && ShedPending(acceptor, &closed);
  {
    std::lock_guard<std::mutex> lock(burst_mutex);
    auto [it, first] = bursts.try_emplace(name);
    if (first) {
      std::fprintf(stderr,
                   "palvex-server: %s accept: %s (%s; failures counted until a connection is accepted again)\n",
                   name, ec.message().c_str(),
                   out_of_descriptors ? "waiting connections are closed unserved" : "retrying every 100 ms");
    }
    ++it->second.failures;
    it->second.closed_unserved += closed;
    bursts_open.store(bursts.size(), std::memory_order_relaxed);
  }
  if (emptied) {
    // Nothing waits any more. Accepting again at once would fail at once: Linux looks
    // for a free descriptor before it looks at the queue. Wait for the next client first.
    acceptor.async_wait(tcp::acceptor::wait_read, [again = std::move(again)](boost::system::error_code wait_ec) {
      if (!wait_ec) again();
    });
    return false;
  }
  RetryAfterPause(retry, std::move(again));
  return false;
}

uint64_t DefaultReserve(uint64_t descriptor_limit, unsigned ingest_threads) {
  return std::min<uint64_t>(512 + 4 * uint64_t{ingest_threads}, descriptor_limit / 2);
}

uint64_t AdminConnectionCap(uint64_t reserve) {
  return std::max<uint64_t>(1, std::min<uint64_t>(kMaxAdminConnections, reserve / 4));
}

ConnectionBudget PlanConnections(unsigned ingest_threads, uint64_t requested) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  ConnectionBudget b{};
  // RLIM_INFINITY is not a real count of descriptors: treat it as the kernel's ceiling
  // for one process (fs.nr_open defaults to 1048576).
  b.descriptor_limit = lim.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : uint64_t{lim.rlim_cur};
  b.reserve = DefaultReserve(b.descriptor_limit, ingest_threads);
  b.max_connections = requested != 0 ? requested : std::max<uint64_t>(1, b.descriptor_limit - b.reserve);
  b.admin_connections = AdminConnectionCap(b.reserve);
  return b;
}

bool LookUpUser(const std::string& name, RunAs* out, std::string* error) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    *error = "--user: no user '" + name + "'" + (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : "");
    return false;
  }
  if (pw.pw_uid == 0) {
    *error = "--user: '" + name + "' is root (uid 0): name an unprivileged user";
    return false;
  }
  // Only root can become another user; a process already running as that user has
  // nothing to give up and may go on.
  if (geteuid() != 0 && (geteuid() != pw.pw_uid || getegid() != pw.pw_gid)) {
    *error = "--user: becoming '" + name + "' needs the program started as root (running as uid " +
             std::to_string(geteuid()) + ")";
    return false;
  }
  out->name = name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  return true;
}

bool DropPrivileges(const RunAs& user, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = "--user: cannot become '" + user.name + "': " + what;
    return false;
  };
  auto fail_errno = [&](const char* call) { return fail(std::string(call) + ": " + std::strerror(errno)); };
  if (geteuid() == 0) {
    // Groups first: once the uid is dropped, neither the groups nor the gid can change.
    if (initgroups(user.name.c_str(), user.gid) != 0) return fail_errno("initgroups");
    if (setresgid(user.gid, user.gid, user.gid) != 0) return fail_errno("setresgid");
    if (setresuid(user.uid, user.uid, user.uid) != 0) return fail_errno("setresuid");
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid || egid != user.gid ||
      sgid != user.gid) {
    return fail("its user and group ids were not taken");
  }
  // None of these may work any more; if one does, root was not given up.
  if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0 || setegid(0) == 0) {
    return fail("root could be taken back");
  }
  return true;
}

}  // namespace palvex
