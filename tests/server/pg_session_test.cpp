// The PostgreSQL connection's idea of "done": a statement run on its own is an implicit
// transaction, committed when the server handles the Sync that follows it, after it has
// sent CommandComplete. A server that dies in between has committed nothing, and the
// statement must fail, though its result already read as success. A fake server on a
// loopback port speaks just enough of the protocol (version 3) to run statements, and,
// for the statements a case names, ends the connection (or goes silent) right after
// CommandComplete instead of sending ReadyForQuery.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sql_store.h"

namespace palvex {
namespace {

// Statement texts the fake treats specially, once their Execute has been answered.
constexpr const char* kCloseAfterComplete = "INSERT INTO t VALUES ('close after CommandComplete')";
constexpr const char* kSilentAfterComplete = "INSERT INTO t VALUES ('silent after CommandComplete')";
// How long the fake stays silent before it closes anyway: longer than the deadline a
// case sets, so that only a client that waits for the end under its deadline fails in
// time (one that waits without it sees the close and must fail then).
constexpr auto kSilence = std::chrono::seconds(3);

class FakePostgres {
 public:
  FakePostgres() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "fake server: cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakePostgres() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : sessions_) t.join();
    close(listener_);
  }
  std::string Uri() const { return "postgresql://palvex@127.0.0.1:" + std::to_string(port_) + "/palvex"; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  // Reads exactly n bytes; false at the end of the stream, an error, or when stopping.
  bool Read(int fd, void* out, size_t n, std::chrono::steady_clock::duration wait = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + wait;
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (stop_ || std::chrono::steady_clock::now() > until) return false;
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static uint32_t Be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  }
  // One backend message: its type, then its length (itself included) and body.
  static void Put(std::string* out, char type, const std::string& body) {
    const uint32_t len = static_cast<uint32_t>(body.size() + 4);
    *out += type;
    for (int shift = 24; shift >= 0; shift -= 8) *out += static_cast<char>(len >> shift);
    *out += body;
  }
  static bool Send(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void Serve(int fd) {
    // The startup: SSL and GSS encryption requests refused, then any startup packet
    // taken without a password.
    for (;;) {
      unsigned char head[8];
      if (!Read(fd, head, 8)) return;
      const uint32_t len = Be32(head), code = Be32(head + 4);
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');
      if (!rest.empty() && !Read(fd, rest.data(), rest.size())) return;
      if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest
        if (!Send(fd, "N")) return;
        continue;
      }
      break;
    }
    std::string out;
    Put(&out, 'R', std::string("\0\0\0\0", 4));  // AuthenticationOk
    for (const char* kv : {"server_version\0" "15.4", "client_encoding\0" "UTF8",
                           "standard_conforming_strings\0" "on", "integer_datetimes\0" "on"}) {
      std::string name(kv), value(kv + name.size() + 1);
      Put(&out, 'S', name + '\0' + value + '\0');
    }
    Put(&out, 'K', std::string("\0\0\0\1\0\0\0\2", 8));  // BackendKeyData
    Put(&out, 'Z', "I");
    if (!Send(fd, out)) return;

    // Then messages, answered one by one: the extended protocol's Parse, Bind, Describe,
    // Execute and Sync, or a simple Query. Every statement "changes" nothing and returns
    // no rows.
    std::vector<std::pair<std::string, std::string>> statements;  // name -> text
    std::string bound, executed;
    for (;;) {
      unsigned char head[5];
      if (!Read(fd, head, 5)) return;
      const char type = static_cast<char>(head[0]);
      const uint32_t len = Be32(head + 1);
      if (len < 4 || len > (1u << 24)) return;
      std::string body(len - 4, '\0');
      if (!body.empty() && !Read(fd, body.data(), body.size())) return;
      out.clear();
      switch (type) {
        case 'P': {  // Parse: name, text, parameter types
          std::string name(body.c_str()), text(body.c_str() + name.size() + 1);
          statements.emplace_back(name, text);
          Put(&out, '1', "");
          break;
        }
        case 'B': {  // Bind: portal, statement, ...
          std::string portal(body.c_str()), name(body.c_str() + portal.size() + 1);
          for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
            if (it->first == name) {
              bound = it->second;
              break;
            }
          }
          Put(&out, '2', "");
          break;
        }
        case 'D':  // Describe: a statement (its parameters, no rows) or a portal (no rows)
          if (!body.empty() && body[0] == 'S') Put(&out, 't', std::string("\0\0", 2));
          Put(&out, 'n', "");
          break;
        case 'E':  // Execute
          executed = bound;
          Put(&out, 'C', std::string("INSERT 0 1") + '\0');
          break;
        case 'H':  // Flush
          break;
        case 'S':  // Sync: where an implicit transaction commits
          if (executed == kCloseAfterComplete) return;
          if (executed == kSilentAfterComplete) {
            char ignored;
            while (Read(fd, &ignored, 1, kSilence)) {}  // until the client leaves or the silence ends
            return;
          }
          executed.clear();
          Put(&out, 'Z', "I");
          break;
        case 'Q':  // a simple Query
          Put(&out, 'C', std::string("SET") + '\0');
          Put(&out, 'Z', "I");
          break;
        case 'X':  // Terminate
          return;
        default:
          return;
      }
      if (!out.empty() && !Send(fd, out)) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
};

struct Case {
  const char* name;
  const char* sql;
  int deadline_ms;  // 0: none
  bool prepared;    // QueryPrepared (a named statement) rather than Query (the unnamed one)
  bool succeeds;
  const char* error;  // a part of the error expected
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PgSessionEnd : public ::testing::TestWithParam<Case> {
 protected:
  static FakePostgres* fake_;
  static void SetUpTestSuite() { fake_ = new FakePostgres; }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
};
FakePostgres* PgSessionEnd::fake_ = nullptr;

TEST_P(PgSessionEnd, SucceedsOnlyOnceTheServerIsReady) {
  const Case& c = GetParam();
  std::string error;
  std::unique_ptr<SqlSession> db = ConnectPostgresSession(fake_->Uri(), &error);
  ASSERT_TRUE(db) << error;
  if (c.deadline_ms > 0) db->SetStatementDeadline(c.deadline_ms);
  const bool ok = c.prepared ? db->QueryPrepared(c.sql, {}, nullptr, &error) : db->Exec(c.sql, &error);
  EXPECT_EQ(ok, c.succeeds) << error;
  if (!c.succeeds) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A statement after a failed one fails too (the connection is closed or given up);
  // after one that succeeded, the same connection serves the next.
  std::string second_error;
  EXPECT_EQ(db->Exec("SELECT 1", &second_error), c.succeeds) << second_error;
}

const Case kCases[] = {
    {"Plain", "INSERT INTO t VALUES (1)", 0, false, true, ""},
    {"PlainDeadline", "INSERT INTO t VALUES (1)", 2000, false, true, ""},
    {"PlainPrepared", "INSERT INTO t VALUES (1)", 2000, true, true, ""},
    {"ClosedAfterComplete", kCloseAfterComplete, 0, false, false, "closed the connection"},
    {"ClosedAfterCompleteDeadline", kCloseAfterComplete, 2000, false, false, "closed the connection"},
    {"ClosedAfterCompletePrepared", kCloseAfterComplete, 2000, true, false, "closed the connection"},
    {"ClosedAfterCompletePreparedNoDeadline", kCloseAfterComplete, 0, true, false, "closed the connection"},
    // Silent after CommandComplete: the deadline covers the wait for the end as well.
    {"SilentAfterCompleteDeadline", kSilentAfterComplete, 500, false, false, "no answer within 500 ms"},
    {"SilentAfterCompletePrepared", kSilentAfterComplete, 500, true, false, "no answer within 500 ms"},
    // No deadline: the close that ends the silence fails the statement.
    {"SilentAfterCompleteNoDeadline", kSilentAfterComplete, 0, false, false, "closed the connection"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PgSessionEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace palvex
