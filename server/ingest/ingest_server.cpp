#include "server/ingest/ingest_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "server/listener.h"
#include "server/ingest/report_validator.h"

namespace palvex {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct IngestServer::Shared {
  GroupCommitter* committer;
  Metrics* metrics;
  uint64_t max_connections;
  // Sessions alive. Raised by the acceptors, lowered by each session's destructor (on its
  // own thread), so it counts a descriptor a moment longer than the socket holds it.
  std::atomic<uint64_t> connections{0};
  // Set by StopReading: no session starts reading a request any more.
  std::atomic<bool> stop_reading{false};
};

class IngestServer::SessionBase {
 public:
  virtual ~SessionBase() = default;
  // On the session's thread, once stop_reading is set: a read waiting for a request ends
  // (and the connection with it).
  virtual void StopReading() = 0;
};

// The store's answers on their way to one context's thread. Only an answer that finds
// none waiting posts a wake-up; the ones after it, until the thread takes them, ride on
// it: a batch's answers wake a thread about once, rather than once per report.
class IngestServer::Inbox {
 public:
  explicit Inbox(net::io_context& context) : context_(context) {}
  // Any thread.
  void Post(std::function<void()> answer) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(std::move(answer));
      wake = !posted_;
      posted_ = true;
    }
    if (wake) net::post(context_, [this] { Deliver(); });
  }

 private:
  void Deliver() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers.swap(answers_);
      posted_ = false;
    }
    for (auto& answer : answers) answer();
  }

  net::io_context& context_;
  std::mutex mu_;
  std::vector<std::function<void()>> answers_;
  bool posted_ = false;  // a Deliver is on its way
};

IngestServer::Lane::Lane(net::io_context& context)
    : acceptor(context), retry(context), inbox(std::make_unique<Inbox>(context)) {}
IngestServer::Lane::~Lane() = default;

namespace {

// One connection. Stream is beast::tcp_stream or beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
class Session : public IngestServer::SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<IngestServer::Shared> shared, IngestServer::Inbox* inbox, Args&&... args)
      : shared_(std::move(shared)), inbox_(inbox), stream_(std::forward<Args>(args)...) {}
  // The slot was taken when the connection was accepted (see IngestServer::Serve).
  ~Session() { shared_->connections.fetch_sub(1, std::memory_order_relaxed); }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void StopReading() override {
    // Only a handshake or a header read is waiting on the client; every other state
    // (the store, an answer being written) looks at stop_reading when it is done.
    if (waiting_for_client_) {
      beast::error_code ec;
      Tcp().socket().cancel(ec);
    }
  }

 private:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if constexpr (kTls) {
      Tcp().expires_after(std::chrono::seconds(kIdleSeconds));
      waiting_for_client_ = true;
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->waiting_for_client_ = false;
                                if (self->Stopping()) return self->CloseNow();
                                if (ec == beast::error::timeout) {
                                  self->shared_->metrics->Refused(Refusal::kIdleTimeout);
                                } else if (ec) {
                                  // Not TLS, or a client that rejected our certificate.
                                  self->shared_->metrics->Refused(Refusal::kBadRequest);
                                }
                                if (ec) return self->CloseNow();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  // Reads one request's header. The bytes are fed to the parser here rather than through
  // http::async_read, so that each is looked at first: the parser only sees a header once
  // CRLF CRLF arrives, and would hold a request with bare-LF line ends until the idle cut.
  // The program is stopping: no request is read any more (see IngestServer::StopReading).
  bool Stopping() const { return shared_->stop_reading.load(std::memory_order_acquire); }

  void Read() {
    // Requests already in the buffer (pipelined) were never read as requests: the client
    // sees its answers end before them, and the connection end.
    if (Stopping()) return CloseGracefully();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestLine + 2 + kMaxHeaderFields + 2));
    parser_->body_limit(0);
    scanned_ = 0;
    header_end_seen_ = false;
    // One deadline for the whole header, however it trickles in.
    Tcp().expires_after(std::chrono::seconds(kIdleSeconds));
    Parse();
  }

  void Parse() {
    auto data = buffer_.data();
    const char* bytes = static_cast<const char*>(data.data());
    if (HasBareLf(bytes, data.size())) {
      return RefuseAndClose(http::status::bad_request, Refusal::kBadRequest);
    }
    if (data.size() != 0) {
      beast::error_code ec;
      // The parser takes the header only once all of it is there (it consumes nothing
      // before), and, not being eager, stops at its end: a body, or the next pipelined
      // request, stays in the buffer.
      size_t used = parser_->put(data, ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) return OnHeader();
      if (ec && ec != http::error::need_more) return OnReadError(ec);
    }
    if (Stopping()) return CloseGracefully();
    auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
    waiting_for_client_ = true;
    stream_.async_read_some(space, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->waiting_for_client_ = false;
      if (ec == net::error::operation_aborted && self->Stopping()) return self->CloseGracefully();
      if (ec) return self->OnReadError(ec);
      self->buffer_.commit(n);
      self->Parse();
    });
  }

  // True when a line of the header so far ends in LF without CR. Looks at each byte once
  // (scanned_ moves on) and stops at the blank line that ends the header: what follows it
  // belongs to the next request. Nothing is consumed from the buffer before the header is
  // whole, so bytes[i - 1] is always this request's.
  bool HasBareLf(const char* bytes, size_t size) {
    while (scanned_ < size && !header_end_seen_) {
      const void* lf = std::memchr(bytes + scanned_, '\n', size - scanned_);
      if (lf == nullptr) {
        scanned_ = size;
        break;
      }
      size_t i = static_cast<const char*>(lf) - bytes;
      if (i == 0 || bytes[i - 1] != '\r') return true;
      header_end_seen_ = i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r';
      scanned_ = i + 1;
    }
    return false;
  }

  // The header is whole. A report request has no body: a body (announced by any
  // Transfer-Encoding, or a Content-Length other than 0) is refused before a byte of it
  // is read, and the connection closed, since what follows could not be told apart from
  // the next request.
  void OnHeader() {
    const auto& req = parser_->get();
    bool framed_body = req.count(http::field::transfer_encoding) != 0 ||
                       (parser_->content_length() && *parser_->content_length() != 0);
    if (framed_body || !parser_->is_done()) {
      version_ = req.version();
      keep_alive_ = false;
      return RefuseAndClose(http::status::bad_request, Refusal::kBadRequest);
    }
    Route();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      shared_->metrics->Refused(Refusal::kIdleTimeout);
      return CloseNow();
    }
    if (ec == http::error::header_limit) {
      // Too long before the end of the header: the request line alone, or the fields.
      auto data = buffer_.data();
      std::string_view seen(static_cast<const char*>(data.data()), data.size());
      size_t eol = seen.find("\r\n");
      bool line_too_long = eol == std::string_view::npos || eol > kMaxRequestLine;
      return RefuseAndClose(line_too_long ? http::status::uri_too_long
                                          : http::status::request_header_fields_too_large,
                            line_too_long ? Refusal::kUriTooLong : Refusal::kHeadersTooLarge);
    }
    if (!IsMalformedRequest(ec)) {
      // The client went away, or the transport failed: nobody to answer.
      return CloseNow();
    }
    // Anything else the HTTP parser refuses is a malformed request.
    RefuseAndClose(http::status::bad_request, Refusal::kBadRequest);
  }

  // The request was read whole; decide.
  void Route() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    beast::string_view target = req.target();
    size_t line = req.method_string().size() + 1 + target.size() + 1 + 8;  // "HTTP/1.1"
    if (line > kMaxRequestLine) {
      return RefuseAndClose(http::status::uri_too_long, Refusal::kUriTooLong);
    }
    size_t fields = 0;
    for (const auto& f : req) fields += f.name_string().size() + 2 + f.value().size() + 2;
    if (fields > kMaxHeaderFields) {
      return RefuseAndClose(http::status::request_header_fields_too_large,
                            Refusal::kHeadersTooLarge);
    }
    size_t q = target.find('?');
    beast::string_view path = target.substr(0, q);
    if (path != beast::string_view(kReportPath)) {
      return Refuse(http::status::not_found, Refusal::kNotFound);
    }
    if (req.method() != http::verb::get) {
      return Refuse(http::status::method_not_allowed, Refusal::kMethodNotAllowed);
    }
    ReportFields fields_out{};
    if (q == beast::string_view::npos ||
        !ValidateReportQuery(target.data() + q + 1, target.size() - q - 1, &fields_out)) {
      return Refuse(http::status::bad_request, Refusal::kBadQuery);
    }
    Report report;
    report.received_us = WallClockUs();
    report.has_machine_id = fields_out.hasMachineId;
    if (fields_out.hasMachineId) report.machine_id = fields_out.machineId;
    report.game_id = fields_out.gameId;
    report.source_id = fields_out.sourceId;
    report.oper_type = fields_out.operType;
    report.oper_id = fields_out.operId;
    report.result = fields_out.result;
    report.error_code = fields_out.errorCode;
    report.oper_time = fields_out.operTime;
    // Submitted only while the store takes reports: StopReading returns once every lane
    // has seen stop_reading, and the store stops after it.
    if (Stopping()) return CloseGracefully();
    // No read runs while the report waits: the deadline must not cut the wait.
    Tcp().expires_never();
    shared_->committer->Submit(std::move(report), [self = this->shared_from_this()](bool stored) {
      self->inbox_->Post([self, stored] {
        if (stored) {
          self->shared_->metrics->Accepted();
          self->Answer(http::status::ok, false);
        } else {
          self->Refuse(http::status::service_unavailable, Refusal::kStoreUnavailable);
        }
      });
    });
  }

  void Refuse(http::status status, Refusal reason) {
    shared_->metrics->Refused(reason);
    Answer(status, false);
  }
  void RefuseAndClose(http::status status, Refusal reason) {
    shared_->metrics->Refused(reason);
    Answer(status, true);
  }

  void Answer(http::status status, bool close) {
    res_ = {};
    res_.version(version_ == 10 ? 10 : 11);
    res_.result(status);
    if (status == http::status::method_not_allowed) res_.set(http::field::allow, "GET");
    if (status == http::status::service_unavailable) res_.set(http::field::retry_after, "1");
    res_.keep_alive(keep_alive_ && !close);
    res_.content_length(0);
    Tcp().expires_after(std::chrono::seconds(kIdleSeconds));
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->CloseNow();
                        if (!self->res_.keep_alive()) return self->CloseGracefully();
                        self->Read();
                      });
  }

  void CloseGracefully() {
    if constexpr (kTls) {
      Tcp().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseNow(); });
    } else {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
      // Closing with unread bytes (the rest of an oversized request) would reset the
      // connection and could destroy the answer before the client reads it: read and
      // drop what still comes, for at most 2 s, until the client closes.
      Tcp().expires_after(std::chrono::seconds(2));
      buffer_.clear();
      Drain();
    }
    if (Stopping()) CloseOnceDelivered();
  }

  // While the program stops, a client that keeps its end open must not hold the exit for
  // the 2 s above. A reset destroys only what the kernel still holds for the client:
  // once every byte written is acknowledged, closing costs the client no answer, even
  // with bytes of its own left unread. Looked at every 10 ms until then.
  void CloseOnceDelivered() {
    if (!Tcp().socket().is_open()) return;
    int unacknowledged = 0;
    if (::ioctl(Tcp().socket().native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
      return CloseNow();
    }
    if (!delivery_check_) delivery_check_.emplace(stream_.get_executor());
    delivery_check_->expires_after(std::chrono::milliseconds(10));
    delivery_check_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseOnceDelivered();
    });
  }

  void Drain() {
    Tcp().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->CloseNow();
      self->buffer_.clear();
      self->Drain();
    });
  }

  void CloseNow() {
    beast::error_code ec;
    Tcp().socket().close(ec);
  }

  std::shared_ptr<IngestServer::Shared> shared_;
  IngestServer::Inbox* inbox_;  // of the context the connection lives on
  Stream stream_;
  beast::flat_buffer buffer_;
  size_t scanned_ = 0;            // bytes of the current header looked at for bare LFs
  bool header_end_seen_ = false;  // the blank line ending the header has been scanned
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::empty_body> res_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool waiting_for_client_ = false;  // a handshake or a header read is in flight
  std::optional<net::steady_timer> delivery_check_;  // made only while stopping
};

}  // namespace

IngestServer::IngestServer(std::vector<net::io_context*> contexts, net::ssl::context* tls,
                           GroupCommitter* committer, Metrics* metrics, uint64_t max_connections)
    : trim_(*contexts.front()), shared_(std::make_shared<Shared>()), tls_(tls) {
  for (net::io_context* context : contexts) lanes_.push_back(std::make_unique<Lane>(*context));
  shared_->committer = committer;
  shared_->metrics = metrics;
  shared_->max_connections = max_connections;
}

IngestServer::~IngestServer() = default;

bool IngestServer::Listen(const tcp::endpoint& endpoint, std::string* error) {
  tcp::acceptor& first = lanes_.front()->acceptor;
  if (!OpenAcceptor(first, endpoint, error)) return false;
  // The others wait on the same socket through a duplicate of its descriptor: one listen
  // queue, and the port stays one socket's (a second server on it is refused as before).
  // Every one accepts without waiting (AcceptNow), once its wait says a client is there.
  boost::system::error_code ec;
  for (size_t i = 0; i < lanes_.size() && !ec; ++i) {
    if (i > 0) {
      int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        break;
      }
      lanes_[i]->acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
    }
    lanes_[i]->acceptor.non_blocking(true, ec);
  }
  if (ec) {
    *error = ec.message();
    for (auto& lane : lanes_) lane->acceptor.close(ec);
    return false;
  }
  return true;
}

tcp::endpoint IngestServer::local_endpoint() const { return BoundEndpoint(lanes_.front()->acceptor); }

void IngestServer::Start() {
  for (auto& l : lanes_) {
    Lane* lane = l.get();
    net::dispatch(lane->acceptor.get_executor(), [this, lane] { Accept(*lane); });
  }
  net::dispatch(trim_.get_executor(), [this] { ScheduleTrim(); });
}

void IngestServer::Stop() {
  for (auto& lane : lanes_) CloseAcceptor(lane->acceptor, lane->retry);
  net::post(trim_.get_executor(), [this] { trim_.cancel(); });
}

// glibc keeps what a burst of connections freed (TLS ones hold about 60 KiB each, mostly
// Asio's and OpenSSL's record buffers): thousands of closed connections would stay
// hundreds of MiB of resident memory for good. Trimming walks every malloc arena, so it
// runs only after many connections have gone, not on each close. A burst can still be
// closing when it runs (under load, a thousand closes take a while): what closes after it
// is trimmed at the next look, for as long as connections keep falling.
void IngestServer::ScheduleTrim() {
  trim_.expires_after(std::chrono::seconds(kTrimSeconds));
  trim_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    uint64_t open = shared_->connections.load(std::memory_order_relaxed);
    if (peak_connections_.load(std::memory_order_relaxed) >= open + kTrimAfterClosed ||
        (open_at_trim_ && open < *open_at_trim_)) {
      malloc_trim(0);
      peak_connections_.store(open, std::memory_order_relaxed);
      open_at_trim_ = open;
    } else {
      open_at_trim_.reset();
    }
    ScheduleTrim();
  });
}

void IngestServer::Accept(Lane& lane) {
  // Every lane is woken when a connection waits; the first to accept it takes it, the
  // others find none and wait again.
  lane.acceptor.async_wait(tcp::acceptor::wait_read, [this, &lane](beast::error_code ec) {
    if (ec == net::error::operation_aborted || !lane.acceptor.is_open()) return;
    AcceptWaiting(lane);
  });
}

void IngestServer::AcceptWaiting(Lane& lane) {
  // The reactor reports a listening socket's readiness as an edge: a wait started while
  // connections already wait may never end. So every path back here accepts before it
  // waits, and waits only once the queue was found empty. A lane takes at most
  // kAcceptsPerWake in a row, then lets its connections' handlers run and comes back.
  const bool sheds = &lane == lanes_.front().get();
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    // Accepted onto the lane's own context: the session starts on this thread.
    tcp::socket socket(lane.acceptor.get_executor());
    beast::error_code ec = AcceptNow(lane.acceptor, socket);
    if (ec == net::error::would_block || ec == net::error::try_again) return Accept(lane);
    if (!AcceptSucceeded(ec, lane.acceptor, lane.retry, "ingest", [this, &lane] { AcceptWaiting(lane); }, sheds)) {
      return;
    }
    Serve(std::move(socket), lane);
  }
  net::post(lane.acceptor.get_executor(), [this, &lane] {
    if (lane.acceptor.is_open()) AcceptWaiting(lane);
  });
}

void IngestServer::Serve(tcp::socket socket, Lane& lane) {
  // Every lane takes slots: a slot is taken only if the count did not move between the
  // look and the raise, so the cap holds with all of them at once.
  uint64_t open = shared_->connections.load(std::memory_order_relaxed);
  do {
    if (open >= shared_->max_connections) {
      // Closed before a byte is read and before any TLS work: a flood beyond the cap costs
      // an accept and a close each, and the descriptors kept for the admin address, the
      // store and the program stay free.
      shared_->metrics->Refused(Refusal::kTooManyConnections);
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
  } while (!shared_->connections.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  // An answer leaves at once rather than wait for the client's delayed acknowledgement
  // of the segment before (a TLS handshake's last flight, the previous answer).
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  uint64_t peak = peak_connections_.load(std::memory_order_relaxed);
  while (peak < open + 1 && !peak_connections_.compare_exchange_weak(peak, open + 1, std::memory_order_relaxed)) {
  }
  if (lane.sessions.size() >= 2 * lane.swept_size + 64) {
    lane.sessions.erase(std::remove_if(lane.sessions.begin(), lane.sessions.end(),
                                       [](const std::weak_ptr<SessionBase>& s) { return s.expired(); }),
                        lane.sessions.end());
    lane.swept_size = lane.sessions.size();
  }
  if (tls_) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, lane.inbox.get(),
                                                                                   std::move(socket), *tls_);
    lane.sessions.push_back(session);
    session->Run();
  } else {
    auto session = std::make_shared<Session<beast::tcp_stream>>(shared_, lane.inbox.get(), std::move(socket));
    lane.sessions.push_back(session);
    session->Run();
  }
}

void IngestServer::StopReading() {
  shared_->stop_reading.store(true, std::memory_order_release);
  // A lane runs one handler at a time: once this one has run there, none of the lane's
  // sessions is between its look at stop_reading and its submission.
  std::vector<std::future<void>> seen;
  for (auto& l : lanes_) {
    Lane* lane = l.get();
    auto done = std::make_shared<std::promise<void>>();
    seen.push_back(done->get_future());
    net::post(lane->acceptor.get_executor(), [lane, done] {
      for (auto& weak : lane->sessions) {
        if (auto session = weak.lock()) session->StopReading();
      }
      lane->sessions.clear();
      done->set_value();
    });
  }
  for (auto& f : seen) f.wait();
}

uint64_t IngestServer::Connections() const { return shared_->connections.load(std::memory_order_relaxed); }

}  // namespace palvex
