#include "server/admin/admin_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "server/admin/api.h"
#include "server/admin/assets.h"
#include "server/listener.h"

namespace palvex {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct AdminServer::Shared {
  GroupCommitter* committer = nullptr;
  Metrics* metrics = nullptr;
  boost::asio::thread_pool* readers = nullptr;  // owned by AdminServer
  // Heavy requests queued or running, at most kMaxHeavyRequests.
  std::atomic<int> heavy{0};

  bool TakeHeavy() {
    // Compare-and-swap rather than add-then-undo: two requests racing for the last slot
    // must not both be refused by a count that was briefly over the bound.
    int n = heavy.load(std::memory_order_relaxed);
    do {
      if (n >= AdminServer::kMaxHeavyRequests) return false;
    } while (!heavy.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void ReturnHeavy() { heavy.fetch_sub(1, std::memory_order_relaxed); }
};

namespace {

constexpr auto kAdminTimeout = std::chrono::seconds(30);

// One admin connection. Everything but the store runs on the connection's strand of the
// admin io_context; each store read is posted to the reader pool and its result posted
// back to the strand. While a read is out on a reader thread the connection has no other
// operation in flight, so the export state (reader_, rows_, chunk_, ...) belongs to that
// thread until it posts back; the two posts order those accesses.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<AdminServer::Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)) {}
  ~Session() { ReturnHeavy(); }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(kAdminTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (IsMalformedRequest(ec)) {
          return self->Send(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", true);
        }
        return self->Close();
      }
      self->Route();
    });
  }

  void Route() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // "/" is the page itself, "/assets/..." the files it loads.
    const EmbeddedFile* file = path == "/"                     ? FindEmbeddedFile("index.html")
                               : path.rfind("/assets/", 0) == 0 ? FindEmbeddedFile(path.substr(1))
                                                                : nullptr;
    bool known = path == "/" || file != nullptr || path == "/healthz" || path == "/metrics" ||
                 path == "/api/reports" || path == "/api/summary";
    if (!known) return Send(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    if (req.method() != http::verb::get) {
      return Send(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET\n");
    }
    if (path == "/healthz") {
      bool up = shared_->committer->Healthy();
      return Send(up ? http::status::ok : http::status::service_unavailable, "text/plain; charset=utf-8",
                  up ? "ok\n" : "store unavailable\n");
    }
    if (path == "/metrics") {
      return Send(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", shared_->metrics->Render());
    }
    if (path == "/api/summary") return Summary(query);
    if (path == "/api/reports") return Reports(query);
    if (!file) return Send(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    return Send(http::status::ok, file->content_type,
                std::string(reinterpret_cast<const char*>(file->data), file->size));
  }

  // Runs `read` on a reader thread, then `done(result of read)` on this connection's strand.
  // Both may use the connection's members (see the class comment).
  template <class ReadFn, class DoneFn>
  void OnReader(ReadFn read, DoneFn done) {
    net::post(*shared_->readers, [self = shared_from_this(), strand = stream_.get_executor(),
                                  read = std::move(read), done = std::move(done)]() mutable {
      auto result = read();
      net::post(strand, [self = std::move(self), done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    });
  }

  // A slot among kMaxHeavyRequests for this connection's summary or export; false when
  // all are taken.
  bool TakeHeavy() {
    heavy_ = shared_->TakeHeavy();
    return heavy_;
  }
  void ReturnHeavy() {
    if (heavy_) shared_->ReturnHeavy();
    heavy_ = false;
  }
  // Too many heavy requests: refused at once; the client may try again in a second.
  void SendBusy() {
    Prepare(http::status::service_unavailable, "text/plain; charset=utf-8", "busy\n", false);
    res_->set(http::field::retry_after, "1");
    Write();
  }

  void Summary(std::string_view query) {
    ReportFilter filter;
    std::string error;
    if (!ParseAdminQuery(query, false, &filter, nullptr, &error)) {
      return Send(http::status::bad_request, "text/plain; charset=utf-8", error + "\n");
    }
    if (!TakeHeavy()) return SendBusy();
    OnReader(
        [this, filter]() -> std::optional<std::string> {
          std::string read_error;
          std::unique_ptr<StoreReader> reader = shared_->committer->store()->OpenReader(&read_error);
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
            return Send(http::status::service_unavailable, "text/plain; charset=utf-8", "store unavailable\n");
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
      return Send(http::status::bad_request, "text/plain; charset=utf-8", error + "\n");
    }
    if (!TakeHeavy()) return SendBusy();
    last_id_ = 0;
    first_row_ = true;
    OnReader(
        [this] {
          std::string read_error;
          reader_ = shared_->committer->store()->OpenReader(&read_error);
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
            return Send(http::status::service_unavailable, "text/plain; charset=utf-8", "store unavailable\n");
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
    if (!rows_.empty()) {
      first_row_ = false;
      last_id_ = rows_.back().id;
    }
    if (last_page_) {
      chunk_ += ExportEnd(format_);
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
    stream_res_->keep_alive(keep_alive_);
    if (version_ == 10) {
      // HTTP/1.0 has no chunks: the end of the connection marks the end.
      stream_res_->keep_alive(false);
      keep_alive_ = false;
    } else {
      stream_res_->chunked(true);
    }
    serializer_.emplace(*stream_res_);
    stream_.expires_after(kAdminTimeout);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->WritePage();
    });
  }

  // chunk_ holds the text of the page just read (possibly empty).
  void WritePage() {
    auto after = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->last_page_) return self->FinishExport();
      self->ReadNextPage();
    };
    stream_.expires_after(kAdminTimeout);
    if (chunk_.empty()) {
      after(beast::error_code(), 0);
    } else if (version_ == 10) {
      net::async_write(stream_, net::buffer(chunk_), after);
    } else {
      net::async_write(stream_, http::make_chunk(net::buffer(chunk_)), after);
    }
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
    stream_.expires_after(kAdminTimeout);
    net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->CloseSend();
      self->Read();
    });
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
    res_->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res_->set(http::field::allow, "GET");
    res_->keep_alive(keep_alive_ && !close);
    res_->body() = std::move(body);
    res_->prepare_payload();
  }

  void Write() {
    stream_.expires_after(kAdminTimeout);
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->res_->keep_alive()) return self->CloseSend();
      self->Read();
    });
  }

  void CloseSend() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() {
    beast::error_code ec;
    stream_.socket().close(ec);
    ReturnHeavy();
    // An export cut short still has its read connection: it is closed on a reader thread.
    if (reader_) net::post(*shared_->readers, [reader = std::move(reader_)] {});
  }

  std::shared_ptr<AdminServer::Shared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool heavy_ = false;  // holds one of the kMaxHeavyRequests slots

  // Export state.
  ReportFilter filter_;
  ExportFormat format_ = ExportFormat::kJson;
  std::unique_ptr<StoreReader> reader_;
  std::vector<StoredReport> rows_;
  int64_t last_id_ = 0;
  bool first_row_ = true;
  bool last_page_ = false;
  std::string chunk_;
  std::optional<http::response<http::empty_body>> stream_res_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
};

}  // namespace

AdminServer::AdminServer(net::io_context& ioc, GroupCommitter* committer, Metrics* metrics)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()),
      readers_(kReaderThreads), shared_(std::make_shared<Shared>()) {
  shared_->committer = committer;
  shared_->metrics = metrics;
  shared_->readers = &readers_;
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
}

void AdminServer::Join() {
  readers_.stop();  // for a caller that skipped Stop(): join() would wait for the queue
  readers_.join();
}

int AdminServer::HeavyInFlight() const { return shared_->heavy.load(std::memory_order_relaxed); }

void AdminServer::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!AcceptSucceeded(ec, acceptor_, retry_, "admin", [this] { Accept(); })) return;
    std::make_shared<Session>(shared_, std::move(socket))->Run();
    Accept();
  });
}

}  // namespace palvex
