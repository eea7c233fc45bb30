#include "server/ingest/ingest_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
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
  std::atomic<int>* in_flight;
};

namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One connection. Stream is beast::tcp_stream or beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<IngestServer::Shared> shared, Args&&... args)
      : shared_(std::move(shared)), stream_(std::forward<Args>(args)...) {}

  void Run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

 private:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if constexpr (kTls) {
      Tcp().expires_after(std::chrono::seconds(kIdleSeconds));
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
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

  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestLine + 2 + kMaxHeaderFields + 2));
    parser_->body_limit(0);
    Tcp().expires_after(std::chrono::seconds(kIdleSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

  void OnRead(beast::error_code ec) {
    if (!ec) return Route();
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
    report.received_us = NowMicros();
    report.has_machine_id = fields_out.hasMachineId;
    if (fields_out.hasMachineId) report.machine_id = fields_out.machineId;
    report.game_id = fields_out.gameId;
    report.source_id = fields_out.sourceId;
    report.oper_type = fields_out.operType;
    report.oper_id = fields_out.operId;
    report.result = fields_out.result;
    report.error_code = fields_out.errorCode;
    report.oper_time = fields_out.operTime;
    // No read runs while the report waits: the deadline must not cut the wait.
    Tcp().expires_never();
    shared_->in_flight->fetch_add(1);
    shared_->committer->Submit(std::move(report), [self = this->shared_from_this()](bool stored) {
      net::post(self->stream_.get_executor(), [self, stored] {
        self->shared_->in_flight->fetch_sub(1);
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
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::empty_body> res_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

IngestServer::IngestServer(std::vector<net::io_context*> contexts, net::ssl::context* tls,
                           GroupCommitter* committer, Metrics* metrics)
    : contexts_(std::move(contexts)), acceptor_(*contexts_.front()), retry_(acceptor_.get_executor()),
      shared_(std::make_shared<Shared>(Shared{committer, metrics, &in_flight_})), tls_(tls) {}

IngestServer::~IngestServer() = default;

bool IngestServer::Listen(const tcp::endpoint& endpoint, std::string* error) {
  return OpenAcceptor(acceptor_, endpoint, error);
}

tcp::endpoint IngestServer::local_endpoint() const { return BoundEndpoint(acceptor_); }

void IngestServer::Start() {
  net::dispatch(acceptor_.get_executor(), [this] { Accept(); });
}

void IngestServer::Stop() { CloseAcceptor(acceptor_, retry_); }

void IngestServer::Accept() {
  net::io_context& context = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  acceptor_.async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
    if (!AcceptSucceeded(ec, acceptor_, retry_, "ingest", [this] { Accept(); })) return;
    if (tls_) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(socket), *tls_)
          ->Run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(socket))->Run();
    }
    Accept();
  });
}

}  // namespace palvex
