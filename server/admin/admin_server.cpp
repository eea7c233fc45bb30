#include "server/admin/admin_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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
  GroupCommitter* committer;
  Metrics* metrics;
};

namespace {

constexpr auto kAdminTimeout = std::chrono::seconds(30);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<AdminServer::Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)) {}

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

  void Summary(std::string_view query) {
    ReportFilter filter;
    std::string error;
    if (!ParseAdminQuery(query, false, &filter, nullptr, &error)) {
      return Send(http::status::bad_request, "text/plain; charset=utf-8", error + "\n");
    }
    std::unique_ptr<StoreReader> reader = shared_->committer->store()->OpenReader(&error);
    SummaryData data;
    if (!reader || !reader->Summarize(filter, &data, &error)) {
      std::fprintf(stderr, "palvex-server: summary: %s\n", error.c_str());
      return Send(http::status::service_unavailable, "text/plain; charset=utf-8", "store unavailable\n");
    }
    Send(http::status::ok, "application/json", SummaryJson(data));
  }

  // The export: header and first page at once (so a store error is still a clean 503),
  // then one chunk per page, each page read after the previous one is sent.
  void Reports(std::string_view query) {
    std::string error;
    if (!ParseAdminQuery(query, true, &filter_, &format_, &error)) {
      return Send(http::status::bad_request, "text/plain; charset=utf-8", error + "\n");
    }
    reader_ = shared_->committer->store()->OpenReader(&error);
    if (!reader_ || !reader_->ReadPage(filter_, 0, kReadPageRows, &rows_, &error)) {
      std::fprintf(stderr, "palvex-server: export: %s\n", error.c_str());
      reader_.reset();
      return Send(http::status::service_unavailable, "text/plain; charset=utf-8", "store unavailable\n");
    }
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
    chunk_ = ExportBegin(format_);
    first_row_ = true;
    stream_.expires_after(kAdminTimeout);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->WritePage();
    });
  }

  // rows_ holds the next page (possibly empty: then the export ends).
  void WritePage() {
    bool last = static_cast<int>(rows_.size()) < kReadPageRows;
    ExportRows(format_, rows_, first_row_, &chunk_);
    if (!rows_.empty()) {
      first_row_ = false;
      last_id_ = rows_.back().id;
    }
    if (last) chunk_ += ExportEnd(format_);
    auto after = [self = shared_from_this(), last](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (last) return self->FinishExport();
      std::string error;
      if (!self->reader_->ReadPage(self->filter_, self->last_id_, kReadPageRows, &self->rows_, &error)) {
        // Too late for a status: cut the transfer so the client sees it incomplete.
        std::fprintf(stderr, "palvex-server: export: %s\n", error.c_str());
        return self->Close();
      }
      self->chunk_.clear();
      self->WritePage();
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

  void FinishExport() {
    reader_.reset();
    if (version_ == 10) return CloseSend();
    stream_.expires_after(kAdminTimeout);
    net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->CloseSend();
      self->Read();
    });
  }

  void Send(http::status status, const char* type, std::string body, bool close = false) {
    res_.emplace();
    res_->version(version_);
    res_->result(status);
    res_->set(http::field::content_type, type);
    res_->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res_->set(http::field::allow, "GET");
    res_->keep_alive(keep_alive_ && !close);
    res_->body() = std::move(body);
    res_->prepare_payload();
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
  }

  std::shared_ptr<AdminServer::Shared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  bool keep_alive_ = false;
  unsigned version_ = 11;

  // Export state.
  ReportFilter filter_;
  ExportFormat format_ = ExportFormat::kJson;
  std::unique_ptr<StoreReader> reader_;
  std::vector<StoredReport> rows_;
  int64_t last_id_ = 0;
  bool first_row_ = true;
  std::string chunk_;
  std::optional<http::response<http::empty_body>> stream_res_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
};

}  // namespace

AdminServer::AdminServer(net::io_context& ioc, GroupCommitter* committer, Metrics* metrics)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()),
      shared_(std::make_shared<Shared>(Shared{committer, metrics})) {}

AdminServer::~AdminServer() = default;

bool AdminServer::Listen(const tcp::endpoint& endpoint, std::string* error) {
  return OpenAcceptor(acceptor_, endpoint, error);
}

tcp::endpoint AdminServer::local_endpoint() const { return BoundEndpoint(acceptor_); }

void AdminServer::Start() {
  net::dispatch(acceptor_.get_executor(), [this] { Accept(); });
}

void AdminServer::Stop() { CloseAcceptor(acceptor_, retry_); }

void AdminServer::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!AcceptSucceeded(ec, acceptor_, retry_, "admin", [this] { Accept(); })) return;
    std::make_shared<Session>(shared_, std::move(socket))->Run();
    Accept();
  });
}

}  // namespace palvex
