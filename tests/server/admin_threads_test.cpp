// The admin server's threads: store reads run on the reader pool, so reads held up in the
// store never delay /healthz, /metrics or the page; heavy requests beyond the bound are
// answered "busy" at once; store errors keep their answers; shutdown leaves no thread
// waiting. A real AdminServer on a loopback port, over fake readers whose reads wait at
// gates the test opens, and no writer: health is what Metrics says.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/admin/admin_server.h"
#include "server/metrics.h"
#include "server/store/store.h"

namespace palvex {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Only there so that a fault shows as a failure instead of a hang; nothing here is timed.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Waits until `done()` holds, checking every millisecond up to the hang guard.
template <class Pred>
bool Eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds the reader threads that pass it until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    ++waiting_;
    if (waiting_ > most_waiting_) most_waiting_ = waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
    ++left_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` threads wait here at the same time.
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return waiting_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  int left() {
    std::lock_guard<std::mutex> lock(mu_);
    return left_;
  }
  int most_waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int waiting_ = 0;
  int left_ = 0;
  int most_waiting_ = 0;
};

// What the fake store does; the test sets it before the requests.
struct FakeBehavior {
  Gate summary_gate;  // every Summarize waits here
  Gate page_gate;     // every ReadPage after the first page waits here
  // Set by the test thread, read on reader threads.
  std::atomic<bool> fail_open{false}, fail_summary{false}, fail_first_page{false}, fail_later_page{false};
  int rows = kReadPageRows + 5;  // ids 1..rows: two pages
  std::atomic<int> live_readers{0};
  // The reads as the reader threads started them: 'F' an export's first page, 'S' a
  // summary.
  void Started(char what) {
    std::lock_guard<std::mutex> lock(started_mu);
    started += what;
  }
  std::string StartedSoFar() {
    std::lock_guard<std::mutex> lock(started_mu);
    return started;
  }
  std::mutex started_mu;
  std::string started;
};

constexpr int64_t kSummaryTotal = 42;

class FakeReader final : public StoreReader {
 public:
  explicit FakeReader(FakeBehavior* b) : b_(b) { ++b_->live_readers; }
  ~FakeReader() override { --b_->live_readers; }

  bool ReadPage(const ReportFilter&, int64_t after_id, int limit, std::vector<StoredReport>* rows,
                std::string* error) override {
    rows->clear();
    if (after_id == 0) b_->Started('F');
    if (after_id > 0) b_->page_gate.Pass();
    if (after_id == 0 ? b_->fail_first_page : b_->fail_later_page) {
      *error = "fake: page failed";
      return false;
    }
    for (int64_t id = after_id + 1; id <= b_->rows && static_cast<int>(rows->size()) < limit; ++id) {
      StoredReport r;
      r.id = id;
      r.report.received_us = 1797287924000000LL + id;
      r.report.game_id = 7;
      rows->push_back(r);
    }
    return true;
  }

  bool Summarize(const ReportFilter&, SummaryData* out, std::string* error) override {
    b_->Started('S');
    b_->summary_gate.Pass();
    if (b_->fail_summary) {
      *error = "fake: summary failed";
      return false;
    }
    out->total = kSummaryTotal;
    out->distinct_machines = 3;
    out->games = {7};
    out->bucket_us = kMinuteUs;
    return true;
  }

 private:
  FakeBehavior* b_;
};

// The admin server's reader factory over the fake.
ReaderFactory FakeReaders(FakeBehavior* b) {
  return [b](std::string* error) -> std::unique_ptr<StoreReader> {
    if (b->fail_open) {
      *error = "fake: cannot open";
      return nullptr;
    }
    return std::make_unique<FakeReader>(b);
  };
}

// One HTTP exchange as the client saw it.
struct Answer {
  beast::error_code ec;  // set when the exchange did not complete (a cut body included)
  unsigned status = 0;   // 0 when no status line arrived
  std::string retry_after;
  std::string body;  // what arrived of it
};

// A client whose requests each use their own connection, all driven by one background
// thread, so that a test can keep many requests waiting while it sends others.
class Client {
 public:
  explicit Client(unsigned short port)
      : endpoint_(net::ip::address_v4::loopback(), port), guard_(net::make_work_guard(ioc_)),
        thread_([this] { ioc_.run(); }) {}
  ~Client() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  std::future<Answer> Get(const std::string& target, unsigned version = 11) {
    auto ex = std::make_shared<Exchange>(ioc_, target, version);
    std::future<Answer> answer = ex->promise.get_future();
    ex->Start(endpoint_);
    return answer;
  }
  Answer GetNow(const std::string& target, unsigned version = 11) { return Get(target, version).get(); }

 private:
  struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(net::io_context& ioc, const std::string& target, unsigned version)
        : stream(ioc), request(http::verb::get, target, version) {
      request.set(http::field::host, "127.0.0.1");
      parser.body_limit(boost::none);
    }
    void Start(const tcp::endpoint& endpoint) {
      // Every step under the hang guard: a server that never answers ends the exchange
      // with a timeout error instead of holding the test.
      stream.expires_after(kHangGuard);
      stream.async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->Finish(ec);
        self->stream.expires_after(kHangGuard);
        http::async_write(self->stream, self->request, [self](beast::error_code wec, size_t) {
          if (wec) return self->Finish(wec);
          self->stream.expires_after(kHangGuard);
          http::async_read(self->stream, self->buffer, self->parser,
                           [self](beast::error_code rec, size_t) { self->Finish(rec); });
        });
      });
    }
    void Finish(beast::error_code ec) {
      Answer a;
      a.ec = ec;
      if (parser.is_header_done()) {
        a.status = parser.get().result_int();
        a.retry_after = std::string(parser.get()[http::field::retry_after]);
      }
      a.body = parser.get().body();
      promise.set_value(std::move(a));
    }

    beast::tcp_stream stream;
    http::request<http::empty_body> request;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::promise<Answer> promise;
  };

  tcp::endpoint endpoint_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// Lines of a CSV export after its header (the closing "#palvex-export-complete,N" line of
// an HTTP/1.0 export is not a row).
std::vector<std::string> CsvRows(const std::string& body) {
  std::vector<std::string> rows;
  std::istringstream in(body);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!header && line.rfind("#palvex-export-complete,", 0) != 0) rows.push_back(line);
    header = false;
  }
  return rows;
}

// An AdminServer with 2 I/O threads, as the program runs it, over the fake readers.
class AdminThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the writer sets once the store is open.
    metrics_.SetStoreUp(true);
    admin_ = std::make_unique<AdminServer>(ioc_, FakeReaders(&fake_), &metrics_);
    std::string error;
    ASSERT_TRUE(admin_->Listen(tcp::endpoint(net::ip::address_v4::loopback(), 0), &error)) << error;
    admin_->Start();
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
    client_ = std::make_unique<Client>(admin_->local_endpoint().port());
  }

  void TearDown() override {
    // Whatever a test left waiting in the store is let go, so that Join() cannot wait on it.
    fake_.summary_gate.Open();
    fake_.page_gate.Open();
    StopServer();
    client_.reset();
  }

  // The program's order: stop accepting, stop the I/O threads, then the reader threads.
  void StopServer() {
    if (!admin_) return;
    admin_->Stop();
    guard_.reset();
    ioc_.stop();
    for (std::thread& t : io_threads_) t.join();
    io_threads_.clear();
    admin_->Join();
    admin_.reset();
  }

  // The answers that never touch the store, while reads are held: all 200.
  void ExpectLightAnswers() {
    struct Light {
      const char* target;
      const char* body_part;
    } lights[] = {
        {"/healthz", "ok\n"},
        {"/metrics", "palvex_store_up 1"},
        {"/", "<"},
    };
    for (const Light& l : lights) {
      Answer a = client_->GetNow(l.target);
      EXPECT_FALSE(a.ec) << l.target << ": " << a.ec.message();
      EXPECT_EQ(a.status, 200u) << l.target;
      EXPECT_NE(a.body.find(l.body_part), std::string::npos) << l.target << ": " << a.body;
    }
  }

  FakeBehavior fake_;
  Metrics metrics_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(ioc_);
  std::unique_ptr<AdminServer> admin_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<Client> client_;
};

// Health is the store's state as the writer records it in Metrics, read at each request:
// red while the store is down, green again once it is back.
TEST_F(AdminThreadsTest, HealthFollowsTheStoreState) {
  struct Case {
    bool up;
    unsigned status;
    const char* body;
    const char* gauge;
  } cases[] = {
      {false, 503, "store unavailable\n", "palvex_store_up 0\n"},
      {true, 200, "ok\n", "palvex_store_up 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up ? "up" : "down");
    metrics_.SetStoreUp(c.up);
    Answer health = client_->GetNow("/healthz");
    EXPECT_FALSE(health.ec) << health.ec.message();
    EXPECT_EQ(health.status, c.status);
    EXPECT_EQ(health.body, c.body);
    Answer metrics = client_->GetNow("/metrics");
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_NE(metrics.body.find(c.gauge), std::string::npos) << metrics.body;
  }
}

// Summaries held in the store: `held` within the bound, `extra` beyond it.
struct HeldSummaries {
  int held;
  int extra;
};

class HeldSummariesTest : public AdminThreadsTest, public ::testing::WithParamInterface<HeldSummaries> {};

TEST_P(HeldSummariesTest, HealthAndMetricsAnswerBusyBeyondTheBoundAllAnswerOnRelease) {
  const HeldSummaries c = GetParam();
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < c.held; ++i) held.push_back(client_->Get("/api/summary?game_id=7"));
  // Every one counted (queued or reading) and the reader threads all taken, never more.
  ASSERT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == c.held; })) << admin_->HeavyInFlight();
  ASSERT_TRUE(fake_.summary_gate.WaitForWaiting(AdminServer::kReaderThreads));

  for (int i = 0; i < c.extra; ++i) {
    Answer a = client_->GetNow(i % 2 ? "/api/summary" : "/api/reports?format=csv");
    EXPECT_EQ(a.status, 503u);
    EXPECT_EQ(a.retry_after, "1");
    EXPECT_EQ(a.body, "busy\n");
  }
  ExpectLightAnswers();
  EXPECT_EQ(fake_.summary_gate.most_waiting(), AdminServer::kReaderThreads);

  fake_.summary_gate.Open();
  for (auto& f : held) {
    Answer a = f.get();
    EXPECT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.status, 200u);
    EXPECT_NE(a.body.find("\"total\":42"), std::string::npos) << a.body;
  }
  // Busy answers read nothing; every held summary read once.
  EXPECT_EQ(fake_.summary_gate.entered(), c.held);
  EXPECT_EQ(admin_->HeavyInFlight(), 0);
  // The slots came back: a new summary is served.
  Answer again = client_->GetNow("/api/summary");
  EXPECT_EQ(again.status, 200u);
  EXPECT_TRUE(Eventually([&] { return fake_.live_readers == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Counts, HeldSummariesTest,
                         ::testing::Values(HeldSummaries{8, 0},
                                           HeldSummaries{AdminServer::kMaxHeavyRequests, 4}));

// Exports whose second page is held, one per reader thread (more than the I/O threads):
// health still answers; released, every export is whole.
class HeldExportTest : public AdminThreadsTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HeldExportTest, SecondPageHeldDoesNotDelayHealth) {
  const unsigned version = GetParam();
  std::vector<std::future<Answer>> exports;
  for (int i = 0; i < AdminServer::kReaderThreads; ++i) {
    exports.push_back(client_->Get("/api/reports?format=csv", version));
  }
  ASSERT_TRUE(fake_.page_gate.WaitForWaiting(AdminServer::kReaderThreads));
  ExpectLightAnswers();
  EXPECT_EQ(admin_->HeavyInFlight(), AdminServer::kReaderThreads);  // running exports hold their slots

  fake_.page_gate.Open();
  for (auto& f : exports) {
    Answer a = f.get();
    EXPECT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.status, 200u);
    std::vector<std::string> rows = CsvRows(a.body);
    ASSERT_EQ(rows.size(), static_cast<size_t>(fake_.rows));
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(i + 1)) << "row " << i;
    }
  }
  EXPECT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == 0 && fake_.live_readers == 0; }));
}

INSTANTIATE_TEST_SUITE_P(HttpVersions, HeldExportTest, ::testing::Values(11u, 10u));

// Export pages do not make a summary wait its turn behind them: with every reader thread
// held by an export's page and many more exports queued, a summary asked for last is read
// among the first once the threads are free, not after every export queued before it.
TEST_F(AdminThreadsTest, SummaryIsNotQueuedBehindExportPages) {
  fake_.summary_gate.Open();
  std::vector<std::future<Answer>> exports;
  for (int i = 0; i < AdminServer::kReaderThreads; ++i) exports.push_back(client_->Get("/api/reports?format=csv"));
  ASSERT_TRUE(fake_.page_gate.WaitForWaiting(AdminServer::kReaderThreads));
  const int queued = 5 * AdminServer::kReaderThreads;
  for (int i = 0; i < queued; ++i) exports.push_back(client_->Get("/api/reports?format=csv"));
  ASSERT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == AdminServer::kReaderThreads + queued; }));
  std::future<Answer> summary = client_->Get("/api/summary");
  ASSERT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == AdminServer::kReaderThreads + queued + 1; }));
  EXPECT_EQ(fake_.StartedSoFar(), std::string(AdminServer::kReaderThreads, 'F'));

  fake_.page_gate.Open();
  Answer a = summary.get();
  EXPECT_EQ(a.status, 200u);
  std::string started = fake_.StartedSoFar();
  size_t before = started.find('S') - AdminServer::kReaderThreads;
  EXPECT_LT(before, static_cast<size_t>(AdminServer::kReaderThreads)) << started;
  for (auto& f : exports) EXPECT_EQ(f.get().status, 200u);
}

// Store errors keep their answers on the reader threads: a 503 while no status is sent,
// a cut transfer after; the slot and the read connection are given back either way.
TEST_F(AdminThreadsTest, StoreErrorsKeepTheirAnswers) {
  fake_.summary_gate.Open();
  fake_.page_gate.Open();
  struct Case {
    const char* name;
    std::atomic<bool> FakeBehavior::*fail;
    const char* target;
    unsigned status;
    bool cut;  // the body ends early (no final chunk)
  } cases[] = {
      {"open, summary", &FakeBehavior::fail_open, "/api/summary", 503, false},
      {"open, export", &FakeBehavior::fail_open, "/api/reports?format=csv", 503, false},
      {"summarize", &FakeBehavior::fail_summary, "/api/summary", 503, false},
      {"first page", &FakeBehavior::fail_first_page, "/api/reports?format=csv", 503, false},
      {"later page", &FakeBehavior::fail_later_page, "/api/reports?format=csv", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.*c.fail = true;
    Answer a = client_->GetNow(c.target);
    fake_.*c.fail = false;
    EXPECT_EQ(a.status, c.status);
    if (c.cut) {
      EXPECT_TRUE(a.ec);
      EXPECT_EQ(CsvRows(a.body).size(), static_cast<size_t>(kReadPageRows));
    } else {
      EXPECT_FALSE(a.ec) << a.ec.message();
      EXPECT_EQ(a.body, "store unavailable\n");
    }
    EXPECT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == 0 && fake_.live_readers == 0; }))
        << admin_->HeavyInFlight() << " heavy, " << fake_.live_readers << " readers";
  }
}

// Shutdown with reads in progress and more queued: after Stop() the ones in progress
// finish once the store lets them, the queued ones never start, and Join() returns.
TEST_F(AdminThreadsTest, ShutdownDropsQueuedReads) {
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 2 * AdminServer::kReaderThreads; ++i) held.push_back(client_->Get("/api/summary"));
  ASSERT_TRUE(Eventually([&] { return admin_->HeavyInFlight() == 2 * AdminServer::kReaderThreads; }));
  ASSERT_TRUE(fake_.summary_gate.WaitForWaiting(AdminServer::kReaderThreads));

  admin_->Stop();
  guard_.reset();
  ioc_.stop();
  for (std::thread& t : io_threads_) t.join();
  io_threads_.clear();
  fake_.summary_gate.Open();
  // Once the reads in progress are through, a reader thread still taking queued work
  // would let the next one in at once.
  ASSERT_TRUE(Eventually([&] { return fake_.summary_gate.left() >= AdminServer::kReaderThreads; }));
  admin_->Join();
  EXPECT_EQ(fake_.summary_gate.entered(), AdminServer::kReaderThreads);
  admin_.reset();
}

}  // namespace
}  // namespace palvex
