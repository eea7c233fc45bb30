#include "server/admin/admin_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "server/admin/admin_host.h"
#include "server/admin/api.h"
#include "server/admin/assets.h"
#include "server/listener.h"

namespace palvex {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct AdminServer::Shared {
  ReaderFactory open_reader;
  Metrics* metrics = nullptr;
  // Connections open, at most max_connections.
  std::atomic<int> connections{0};
  int max_connections = 0;
  boost::asio::thread_pool* readers = nullptr;    // owned by AdminServer
  boost::asio::thread_pool* verifiers = nullptr;  // owned by AdminServer
  AdminAccess access;
  // Heavy requests queued or running, at most kMaxHeavyRequests; exports among them, at
  // most kMaxExports.
  std::atomic<int> heavy{0};
  std::atomic<int> exports{0};
  // Password checks queued or running, at most kMaxVerifications; at most
  // kMaxVerificationsPerAddress of them for one key of ClientKey(). Both under
  // verifying_mu, so that a check is counted in both or in neither.
  std::atomic<int> verifying{0};
  std::mutex verifying_mu;
  std::map<std::string, int> verifying_by_address;

  // The store reads waiting for a reader thread, one queue per kind, taken in turn while
  // both hold some. In one queue a summary would wait behind every export page asked for
  // before it, and exports to clients that read fast ask for a page as soon as the last
  // is sent: with kMaxExports of them, that is a wait of dozens of page reads. Each read
  // queued posts one RunRead() to the pool, so every read queued is run exactly once.
  std::mutex reads_mu;
  std::deque<std::function<void()>> summary_reads, export_reads;
  bool summary_turn = true;

  void QueueRead(AdminServer::ReadKind kind, std::function<void()> read, std::shared_ptr<Shared> self) {
    {
      std::lock_guard<std::mutex> lock(reads_mu);
      (kind == AdminServer::ReadKind::kSummary ? summary_reads : export_reads).push_back(std::move(read));
    }
    boost::asio::post(*readers, [self = std::move(self)] { self->RunRead(); });
  }
  void RunRead() {
    std::function<void()> read;
    {
      std::lock_guard<std::mutex> lock(reads_mu);
      bool summary = !summary_reads.empty() && (summary_turn || export_reads.empty());
      std::deque<std::function<void()>>& from = summary ? summary_reads : export_reads;
      if (from.empty()) return;  // cannot be while each read queued posts one run
      read = std::move(from.front());
      from.pop_front();
      summary_turn = !summary;
    }
    read();
  }
  // The reads that never started, with the connections they hold.
  void DropReads() {
    std::deque<std::function<void()>> summaries, exports_left;
    {
      std::lock_guard<std::mutex> lock(reads_mu);
      summaries.swap(summary_reads);
      exports_left.swap(export_reads);
    }
  }
};

// One of the admin's connection slots, taken when the connection was accepted (see
// AdminServer::Accept) and given back when its session is gone.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<int>& count) : count_(count) {}
  ~ConnectionSlot() { count_.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<int>& count_;
};

namespace {

constexpr auto kIdle = std::chrono::seconds(AdminServer::kIdleSeconds);
constexpr auto kFirstRequest = std::chrono::seconds(AdminServer::kFirstRequestSeconds);
// How often an export write that waits on its client looks whether the client took
// anything meanwhile.
constexpr auto kProgressCheck = std::chrono::seconds(1);
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kCrlf[] = "\r\n";
constexpr char kLastChunk[] = "0\r\n\r\n";

// One of `max` slots counted in `count`; false when all are taken. Compare-and-swap
// rather than add-then-undo: two requests racing for the last slot must not both be
// refused by a count that was briefly over the bound.
bool TakeSlot(std::atomic<int>& count, int max) {
  int n = count.load(std::memory_order_relaxed);
  do {
    if (n >= max) return false;
  } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

// Who counts as one client for kMaxVerificationsPerAddress: an IPv4 address (IPv4-mapped
// IPv6 included), or the first 64 bits of an IPv6 one, since a host is given a /64 and may
// speak from any address in it.
std::string ClientKey(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ClientKey(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

// On every answer. The page loads only its own files (no inline script or style, nothing
// from elsewhere), so the policy forbids everything else; no other site may show it in a
// frame (clickjacking), guess another type than the one given, or learn the page's
// address (with its filters) from a referrer. Nothing here may be kept in a cache: the
// answers are the reports themselves.
template <class Fields>
void SetHardeningHeaders(Fields& fields) {
  fields.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set(http::field::x_frame_options, "DENY");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::cache_control, "no-store");
}

// Bytes the kernel still holds for the peer, sent but not acknowledged or not sent yet;
// -1 when it cannot tell.
int UnacknowledgedBytes(tcp::socket& socket) {
  int n = 0;
  if (ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// One admin connection, plain (beast::tcp_stream) or TLS (beast::ssl_stream of one).
// Everything but the store and the password checks runs on the connection's strand of the
// admin io_context; each store read is posted to the reader pool (a password check to the
// verifier pool) and its result posted back to the strand. While a read is out on a
// reader thread the connection has no other operation in flight, so the export state
// (reader_, rows_, chunk_, ...) belongs to that thread until it posts back; the two posts
// order those accesses.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(std::shared_ptr<AdminServer::Shared> shared, Args&&... args)
      : shared_(std::move(shared)), stream_(std::forward<Args>(args)...), watchdog_(stream_.get_executor()) {}
  ~Session() { ReturnHeavy(); }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

 private:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  std::shared_ptr<Session> Self() { return this->shared_from_this(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    beast::error_code ec;
    local_ = Tcp().socket().local_endpoint(ec);
    // One deadline for the handshake and the first request together.
    first_deadline_ = std::chrono::steady_clock::now() + kFirstRequest;
    if constexpr (kTls) {
      Tcp().expires_at(first_deadline_);
      stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](beast::error_code handshake_ec) {
        // Not TLS, a protocol or cipher we do not speak, or a client that refused our
        // certificate: nothing to answer.
        if (handshake_ec) return self->Close();
        self->Read();
      });
    } else {
      Read();
    }
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    if (first_request_) {
      first_request_ = false;
      Tcp().expires_at(first_deadline_);
    } else {
      Tcp().expires_after(kIdle);
    }
    http::async_read(stream_, buffer_, *parser_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) {
        if (IsMalformedRequest(ec)) return self->Send(http::status::bad_request, kText, "bad request\n", true);
        return self->Close();
      }
      self->Route();
    });
  }

  std::string_view Target() const {
    const auto& target = parser_->get().target();
    return std::string_view(target.data(), target.size());
  }
  std::string_view Path() const { return Target().substr(0, Target().find('?')); }
  std::string_view Query() const {
    size_t q = Target().find('?');
    return q == std::string_view::npos ? std::string_view() : Target().substr(q + 1);
  }

  // Who may ask: the Host first, before anything else of the request is looked at, then
  // the credentials; then Dispatch().
  void Route() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    const AdminAccess& access = shared_->access;
    if (access.check_host) {
      // HTTP/1.1 requires exactly one Host. HTTP/1.0 had none, and no browser sends a
      // request without one, so an HTTP/1.0 request without it (an old probe or script)
      // is no rebinding page and is served.
      size_t hosts = req.count(http::field::host);
      if (hosts > 1 || (hosts == 0 && version_ >= 11)) {
        return Send(http::status::bad_request, kText, "bad request: one Host header expected\n", true);
      }
      if (hosts == 1 && !AdminHostAllowed(req[http::field::host], local_, kTls, access.host_names)) {
        return Send(http::status::misdirected_request, kText,
                    "misdirected request: this server does not answer for that Host (see --admin-host)\n", true);
      }
    }
    // Load balancers probe /healthz without credentials; it tells only up or down.
    if (access.credentials && Path() != "/healthz") {
      std::string_view authorization = req[http::field::authorization];
      if (authorization.empty()) return SendUnauthorized();
      // The same credential as the connection's last good one, or one checked on another
      // connection: no hashing. The comparison is with a credential this connection sent
      // itself, so its timing tells nothing.
      if (authorization == authorized_ || access.credentials->KnownGood(authorization)) {
        authorized_ = std::string(authorization);
        return Dispatch();
      }
      std::string client;
      if (!TakeVerification(&client)) return SendBusy();
      net::post(*shared_->verifiers, [self = Self(), strand = stream_.get_executor(), client = std::move(client),
                                      authorization = std::string(authorization)]() mutable {
        bool ok = self->shared_->access.credentials->Verify(authorization);
        self->ReturnVerification(client);
        net::post(strand, [self = std::move(self), ok, authorization = std::move(authorization)]() mutable {
          if (!ok) return self->SendUnauthorized();
          self->authorized_ = std::move(authorization);
          self->Dispatch();
        });
      });
      return;
    }
    Dispatch();
  }

  // One of the kMaxVerifications checks, and one of this client's share of them; false
  // when either is taken. *client is the key to give back with ReturnVerification().
  bool TakeVerification(std::string* client) {
    beast::error_code ec;
    tcp::endpoint remote = Tcp().socket().remote_endpoint(ec);
    if (ec) return false;  // the client is gone already
    *client = ClientKey(remote.address());
    AdminServer::Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.verifying_mu);
    int& mine = s.verifying_by_address[*client];
    if (mine >= AdminServer::kMaxVerificationsPerAddress ||
        s.verifying.load(std::memory_order_relaxed) >= AdminServer::kMaxVerifications) {
      if (mine == 0) s.verifying_by_address.erase(*client);
      return false;
    }
    ++mine;
    s.verifying.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void ReturnVerification(const std::string& client) {
    AdminServer::Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.verifying_mu);
    auto it = s.verifying_by_address.find(client);
    if (--it->second == 0) s.verifying_by_address.erase(it);
    s.verifying.fetch_sub(1, std::memory_order_relaxed);
  }

  void Dispatch() {
    const auto& req = parser_->get();
    std::string_view path = Path();
    std::string_view query = Query();
    // "/" is the page itself, "/assets/..." the files it loads.
    const EmbeddedFile* file = path == "/"                     ? FindEmbeddedFile("index.html")
                               : path.rfind("/assets/", 0) == 0 ? FindEmbeddedFile(path.substr(1))
                                                                : nullptr;
    bool known = path == "/" || file != nullptr || path == "/healthz" || path == "/metrics" ||
                 path == "/api/reports" || path == "/api/summary";
    if (!known) return Send(http::status::not_found, kText, "not found\n");
    if (req.method() != http::verb::get) return Send(http::status::method_not_allowed, kText, "only GET\n");
    if (path == "/healthz") {
      bool up = shared_->metrics->StoreUp();
      return Send(up ? http::status::ok : http::status::service_unavailable, kText,
                  up ? "ok\n" : "store unavailable\n");
    }
    if (path == "/metrics") {
      return Send(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", shared_->metrics->Render());
    }
    if (path == "/api/summary") return Summary(query);
    if (path == "/api/reports") return Reports(query);
    if (!file) return Send(http::status::not_found, kText, "not found\n");
    return Send(http::status::ok, file->content_type,
                std::string(reinterpret_cast<const char*>(file->data), file->size));
  }

  // Runs `read` on a reader thread, then `done(result of read)` on this connection's strand.
  // Both may use the connection's members (see the class comment).
  template <class ReadFn, class DoneFn>
  void OnReader(ReadFn read, DoneFn done) {
    shared_->QueueRead(export_slot_ ? AdminServer::ReadKind::kExport : AdminServer::ReadKind::kSummary,
                       [self = Self(), strand = stream_.get_executor(), read = std::move(read),
                        done = std::move(done)]() mutable {
                         auto result = read();
                         net::post(strand, [self = std::move(self), done = std::move(done),
                                            result = std::move(result)]() mutable { done(std::move(result)); });
                       },
                       shared_);
  }

  // A slot among kMaxHeavyRequests for this connection's summary or export (an export
  // also one of kMaxExports); false when all are taken.
  bool TakeHeavy(bool is_export) {
    if (is_export && !TakeSlot(shared_->exports, AdminServer::kMaxExports)) return false;
    heavy_ = TakeSlot(shared_->heavy, AdminServer::kMaxHeavyRequests);
    if (is_export && !heavy_) shared_->exports.fetch_sub(1, std::memory_order_relaxed);
    export_slot_ = is_export && heavy_;
    return heavy_;
  }
  void ReturnHeavy() {
    if (heavy_) shared_->heavy.fetch_sub(1, std::memory_order_relaxed);
    if (export_slot_) shared_->exports.fetch_sub(1, std::memory_order_relaxed);
    heavy_ = false;
    export_slot_ = false;
  }
  // Too many heavy requests or password checks: refused at once; the client may try
  // again in a second.
  void SendBusy() {
    Prepare(http::status::service_unavailable, kText, "busy\n", false);
    res_->set(http::field::retry_after, "1");
    Write();
  }
  void SendUnauthorized() {
    Prepare(http::status::unauthorized, kText, "authentication required\n", false);
    res_->set(http::field::www_authenticate, "Basic realm=\"palvex\"");
    Write();
  }

  void Summary(std::string_view query) {
    ReportFilter filter;
    std::string error;
    if (!ParseAdminQuery(query, false, &filter, nullptr, &error)) {
      return Send(http::status::bad_request, kText, error + "\n");
    }
    if (!TakeHeavy(false)) return SendBusy();
    OnReader(
        [this, filter]() -> std::optional<std::string> {
          std::string read_error;
          std::unique_ptr<StoreReader> reader = shared_->open_reader(&read_error);
          SummaryData data;
          if (!reader || !reader->Summarize(filter, &data, &read_error)) {
            std::fprintf(stderr, "palvex-server: summary: %s\n", read_error.c_str());
            return std::nullopt;
          }
          // The JSON is made here too: the I/O threads only write it.
          return SummaryJson(data);
        },
        [this](std::optional<std::string> json) {
          ReturnHeavy();
          if (!json) {
            return Send(http::status::service_unavailable, kText, "store unavailable\n");
          }
          Send(http::status::ok, "application/json", std::move(*json));
        });
  }

  // The export: the first page is read before the status line (so a store error is still
  // a clean 503), then each page is written as one chunk and the next one read only after
  // it is sent, so one page is in memory. The export holds its heavy slot until it ends.
  void Reports(std::string_view query) {
    std::string error;
    if (!ParseAdminQuery(query, true, &filter_, &format_, &error)) {
      return Send(http::status::bad_request, kText, error + "\n");
    }
    if (!TakeHeavy(true)) return SendBusy();
    last_id_ = 0;
    rows_sent_ = 0;
    first_row_ = true;
    OnReader(
        [this] {
          std::string read_error;
          reader_ = shared_->open_reader(&read_error);
          if (!reader_) {
            std::fprintf(stderr, "palvex-server: export: %s\n", read_error.c_str());
            return false;
          }
          chunk_ = ExportBegin(format_);
          return ReadPageText();
        },
        [this](bool ok) {
          if (!ok) {
            ReturnHeavy();
            return Send(http::status::service_unavailable, kText, "store unavailable\n");
          }
          WriteHeader();
        });
  }

  // On a reader thread: reads the page after last_id_ and appends its text to chunk_
  // (and the closing after the last page). The read connection is closed here, off the
  // I/O threads, as soon as the last page or an error is read.
  bool ReadPageText() {
    std::string error;
    if (!reader_->ReadPage(filter_, last_id_, kReadPageRows, &rows_, &error)) {
      std::fprintf(stderr, "palvex-server: export: %s\n", error.c_str());
      reader_.reset();
      return false;
    }
    last_page_ = static_cast<int>(rows_.size()) < kReadPageRows;
    ExportRows(format_, rows_, first_row_, &chunk_);
    rows_sent_ += static_cast<int64_t>(rows_.size());
    if (!rows_.empty()) {
      first_row_ = false;
      last_id_ = rows_.back().id;
    }
    if (last_page_) {
      chunk_ += ExportEnd(format_);
      // Without chunks the end of the connection ends the body, whole or cut: a CSV
      // export says it is whole with its last line (JSON does, by closing its array).
      if (version_ == 10 && format_ == ExportFormat::kCsv) chunk_ += ExportCompleteLine(rows_sent_);
      reader_.reset();
    }
    return true;
  }

  void WriteHeader() {
    stream_res_.emplace();
    stream_res_->version(version_);
    stream_res_->result(http::status::ok);
    stream_res_->set(http::field::content_type,
                     format_ == ExportFormat::kCsv ? "text/csv; charset=utf-8" : "application/json");
    SetHardeningHeaders(*stream_res_);
    stream_res_->keep_alive(keep_alive_);
    if (version_ == 10) {
      // HTTP/1.0 has no chunks: the end of the connection marks the end.
      stream_res_->keep_alive(false);
      keep_alive_ = false;
    } else {
      stream_res_->chunked(true);
    }
    serializer_.emplace(*stream_res_);
    Tcp().expires_after(kIdle);
    http::async_write_header(stream_, *serializer_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->WritePage();
    });
  }

  // chunk_ holds the text of the page just read (possibly empty): one chunk, or the bytes
  // themselves over HTTP/1.0.
  void WritePage() {
    if (chunk_.empty()) return AfterPage();
    if (version_ == 10) return SendBytes({net::buffer(chunk_)}, &Session::AfterPage);
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk_.size());
    chunk_head_.assign(size, static_cast<size_t>(n));
    SendBytes({net::buffer(chunk_head_), net::buffer(chunk_), net::buffer(kCrlf, 2)}, &Session::AfterPage);
  }

  void AfterPage() {
    if (last_page_) return FinishExport();
    ReadNextPage();
  }

  void ReadNextPage() {
    chunk_.clear();
    OnReader([this] { return ReadPageText(); },
             [this](bool ok) {
               // Too late for a status: cut the transfer so the client sees it incomplete.
               if (!ok) return Close();
               WritePage();
             });
  }

  void FinishExport() {
    ReturnHeavy();
    if (version_ == 10) return CloseSend();
    SendBytes({net::buffer(kLastChunk, 5)}, &Session::AfterExport);
  }

  void AfterExport() {
    if (!keep_alive_) return CloseSend();
    Read();
  }

  // Writes the export's `parts` and then calls `then`, for as long as the client keeps
  // taking bytes. A write completes only once the kernel has room for it, and the kernel
  // makes room in large steps (half its buffer, which grows to megabytes): a client
  // reading slowly but steadily can leave a write waiting longer than kIdle. So instead of
  // a deadline per write, a watchdog looks every second at the bytes the kernel still
  // holds for the client: fewer than a second ago means the client took some. The export
  // is cut only after kIdle without any.
  using Parts = std::array<net::const_buffer, 3>;
  void SendBytes(Parts parts, void (Session::*then)()) {
    pending_.emplace(parts);
    then_ = then;
    last_progress_ = std::chrono::steady_clock::now();
    WriteSome();
  }

  void WriteSome() {
    Tcp().expires_never();  // the watchdog decides
    unacknowledged_ = UnacknowledgedBytes(Tcp().socket());
    ArmWatchdog();
    stream_.async_write_some(*pending_, [self = Self()](beast::error_code ec, size_t n) {
      ++self->write_number_;  // a watchdog tick already on its way belongs to this write
      self->watchdog_.cancel();
      if (ec) return self->Close();
      self->last_progress_ = std::chrono::steady_clock::now();
      self->pending_->consume(n);
      if (net::buffer_size(*self->pending_) > 0) return self->WriteSome();
      (self.get()->*(self->then_))();
    });
  }

  void ArmWatchdog() {
    watchdog_.expires_after(kProgressCheck);
    watchdog_.async_wait([self = Self(), number = write_number_](beast::error_code ec) {
      if (ec || number != self->write_number_) return;
      self->CheckProgress();
    });
  }

  void CheckProgress() {
    // While the write waits nothing is added to what the kernel holds, so any decrease
    // is the client's doing.
    int unacknowledged = UnacknowledgedBytes(Tcp().socket());
    auto now = std::chrono::steady_clock::now();
    if (unacknowledged >= 0 && unacknowledged < unacknowledged_) last_progress_ = now;
    unacknowledged_ = unacknowledged;
    // Closing ends the waiting write with an error, whose handler finishes the job.
    if (now - last_progress_ >= kIdle) return Close();
    ArmWatchdog();
  }

  void Send(http::status status, const char* type, std::string body, bool close = false) {
    Prepare(status, type, std::move(body), close);
    Write();
  }

  void Prepare(http::status status, const char* type, std::string body, bool close) {
    res_.emplace();
    res_->version(version_);
    res_->result(status);
    res_->set(http::field::content_type, type);
    SetHardeningHeaders(*res_);
    if (status == http::status::method_not_allowed) res_->set(http::field::allow, "GET");
    res_->keep_alive(keep_alive_ && !close);
    res_->body() = std::move(body);
    res_->prepare_payload();
  }

  void Write() {
    Tcp().expires_after(kIdle);
    http::async_write(stream_, *res_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->res_->keep_alive()) return self->CloseSend();
      self->Read();
    });
  }

  // The answer is whole: the end of the connection says so. Over TLS with a close_notify
  // (without it, a client cannot tell the end of an HTTP/1.0 export from an attacker
  // cutting the connection); the peer has 2 s to answer it.
  void CloseSend() {
    if constexpr (kTls) {
      Tcp().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = Self()](beast::error_code) { self->Close(); });
    } else {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }
  void Close() {
    beast::error_code ec;
    Tcp().socket().close(ec);
    watchdog_.cancel();
    ReturnHeavy();
    // An export cut short still has its read connection: it is closed on a reader thread.
    if (reader_) net::post(*shared_->readers, [reader = std::move(reader_)] {});
  }

  std::shared_ptr<AdminServer::Shared> shared_;
  ConnectionSlot slot_{shared_->connections};
  Stream stream_;
  net::steady_timer watchdog_;  // export writes (see SendBytes)
  tcp::endpoint local_;         // the address the client reached, for the Host check
  bool first_request_ = true;
  std::chrono::steady_clock::time_point first_deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool heavy_ = false;  // holds one of the kMaxHeavyRequests slots
  bool export_slot_ = false;  // and one of the kMaxExports
  // The last Authorization value that passed on this connection.
  std::string authorized_;

  // Export state.
  ReportFilter filter_;
  ExportFormat format_ = ExportFormat::kJson;
  std::unique_ptr<StoreReader> reader_;
  std::vector<StoredReport> rows_;
  int64_t last_id_ = 0;
  int64_t rows_sent_ = 0;
  bool first_row_ = true;
  bool last_page_ = false;
  std::string chunk_;
  std::string chunk_head_;  // the chunk's size line
  std::optional<http::response<http::empty_body>> stream_res_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  // The export write in progress.
  std::optional<beast::buffers_suffix<Parts>> pending_;
  void (Session::*then_)() = nullptr;
  std::chrono::steady_clock::time_point last_progress_;
  int unacknowledged_ = -1;
  uint64_t write_number_ = 0;
};

}  // namespace

AdminServer::AdminServer(net::io_context& ioc, ReaderFactory open_reader, Metrics* metrics, AdminAccess access,
                         int max_connections)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()),
      readers_(kReaderThreads), verifiers_(kVerifierThreads), shared_(std::make_shared<Shared>()) {
  shared_->open_reader = std::move(open_reader);
  shared_->metrics = metrics;
  shared_->readers = &readers_;
  shared_->verifiers = &verifiers_;
  shared_->access = std::move(access);
  shared_->max_connections = max_connections;
}

AdminServer::~AdminServer() { Join(); }

bool AdminServer::Listen(const tcp::endpoint& endpoint, std::string* error) {
  return OpenAcceptor(acceptor_, endpoint, error);
}

tcp::endpoint AdminServer::local_endpoint() const { return BoundEndpoint(acceptor_); }

void AdminServer::Start() {
  net::dispatch(acceptor_.get_executor(), [this] { Accept(); });
}

void AdminServer::Stop() {
  CloseAcceptor(acceptor_, retry_);
  // Queued reads would otherwise all run before Join() returns, a full summary each, with
  // nobody left to write their answers. The pool's threads end as soon as their current
  // read is done; what stays queued is destroyed with the pool.
  readers_.stop();
  verifiers_.stop();
}

void AdminServer::Join() {
  readers_.stop();  // for a caller that skipped Stop(): join() would wait for the queue
  verifiers_.stop();
  readers_.join();
  verifiers_.join();
  shared_->DropReads();
}

int AdminServer::HeavyInFlight() const { return shared_->heavy.load(std::memory_order_relaxed); }

void AdminServer::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!AcceptSucceeded(ec, acceptor_, retry_, "admin", [this] { Accept(); })) return;
    if (!TakeSlot(shared_->connections, shared_->max_connections)) {
      // Closed before a byte is read and before any TLS work, like ingest's connections
      // beyond its cap: idle connections cannot take the descriptors kept for the store.
      shared_->metrics->AdminConnectionRefused();
      beast::error_code ignored;
      socket.close(ignored);
      return Accept();
    }
    // Answers leave at once rather than wait for the client's delayed acknowledgement of
    // the segment before (a TLS handshake's last flight, an answer's header then body).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (shared_->access.tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(socket),
                                                                      *shared_->access.tls)
          ->Run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(socket))->Run();
    }
    Accept();
  });
}

}  // namespace palvex
