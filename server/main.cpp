// palvex-server: receives the reports of Palvex installers, keeps them durably and
// shows them. See server/README.md.
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/admin/admin_server.h"
#include "server/ingest/ingest_server.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/store/group_commit.h"

namespace net = boost::asio;
using palvex::FormatEndpoint;

namespace {

constexpr int kUsageError = 2;
constexpr int kRuntimeError = 1;
// Admin I/O threads: they only parse, route, answer health, metrics and the page, and
// write; the store reads run on the admin server's own reader threads, so two are enough
// for a second connection to be served while one thread is busy writing.
constexpr int kAdminIoThreads = 2;

// Enough descriptors for many idle clients (the soft limit is often 1024).
void RaiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool MakeTls(const palvex::Options& o, net::ssl::context* ctx, std::string* error) {
  boost::system::error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
                   ec);
  ctx->use_certificate_chain_file(o.tls_cert, ec);
  if (ec) {
    *error = "--tls-cert: cannot use '" + o.tls_cert + "' as a PEM certificate chain: " + ec.message();
    return false;
  }
  ctx->use_private_key_file(o.tls_key, net::ssl::context::pem, ec);
  if (ec) {
    *error = "--tls-key: cannot use '" + o.tls_key + "' as a PEM private key: " + ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    *error = "--tls-key: the key does not belong to the certificate in '" + o.tls_cert + "'";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  palvex::Options options;
  std::string error;
  if (!palvex::ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "palvex-server: %s\n", error.c_str());
    return kUsageError;
  }
  if (options.help) {
    std::fputs(palvex::kUsage, stdout);
    return 0;
  }
  std::unique_ptr<net::ssl::context> tls;
  if (!options.tls_cert.empty()) {
    tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    if (!MakeTls(options, tls.get(), &error)) {
      std::fprintf(stderr, "palvex-server: %s\n", error.c_str());
      return kUsageError;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // One io_context per ingest thread: a connection lives on one of them.
  unsigned ingest_threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> ingest_contexts;
  std::vector<net::io_context*> ingest_pointers;
  for (unsigned i = 0; i < ingest_threads; ++i) {
    ingest_contexts.push_back(std::make_unique<net::io_context>(1));
    ingest_pointers.push_back(ingest_contexts.back().get());
  }
  net::io_context& ingest_ioc = *ingest_contexts.front();
  net::io_context admin_ioc(kAdminIoThreads);
  palvex::Metrics metrics;

  std::unique_ptr<palvex::Store> store = options.store_kind == palvex::StoreKind::kSqlite
                                             ? palvex::MakeSqliteStore(options.store_target, options.store_settings)
                                             : palvex::MakePostgresStore(options.store_target, options.store_settings);
  palvex::GroupCommitter committer(std::move(store), &metrics);
  palvex::IngestServer ingest(ingest_pointers, tls.get(), &committer, &metrics);
  palvex::AdminServer admin(admin_ioc, &committer, &metrics);

  // Listen before the store is touched: an address in use creates nothing.
  if (!ingest.Listen(options.listen, &error)) {
    std::fprintf(stderr, "palvex-server: cannot listen on %s: %s\n", FormatEndpoint(options.listen).c_str(),
                 error.c_str());
    return kRuntimeError;
  }
  if (!admin.Listen(options.admin, &error)) {
    std::fprintf(stderr, "palvex-server: cannot listen on %s: %s\n", FormatEndpoint(options.admin).c_str(),
                 error.c_str());
    return kRuntimeError;
  }

  // Opening may upgrade a store of an earlier release first (progress on stderr); a store
  // of a later release is refused.
  if (!committer.Start()) {
    std::fprintf(stderr, "palvex-server: cannot use the store: %s\n", committer.OpenError().c_str());
    return kRuntimeError;
  }

  std::promise<int> stop_signal;
  net::signal_set signals(ingest_ioc, SIGINT, SIGTERM);
  signals.async_wait([&stop_signal](const boost::system::error_code& ec, int sig) {
    if (!ec) stop_signal.set_value(sig);
  });

  ingest.Start();
  admin.Start();
  std::printf("palvex-server: ingest listening on %s\n", FormatEndpoint(ingest.local_endpoint()).c_str());
  std::printf("palvex-server: admin listening on %s\n", FormatEndpoint(admin.local_endpoint()).c_str());
  std::fflush(stdout);
  if (tls) std::fprintf(stderr, "palvex-server: ingest speaks TLS (%s)\n", options.tls_cert.c_str());

  std::vector<std::thread> threads;
  // Work guards: a context with no connection yet must not return from run().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : ingest_contexts) {
    guards.push_back(net::make_work_guard(*c));
    net::io_context* context = c.get();
    threads.emplace_back([context] { context->run(); });
  }
  for (int i = 0; i < kAdminIoThreads; ++i) threads.emplace_back([&] { admin_ioc.run(); });

  int sig = stop_signal.get_future().get();
  std::fprintf(stderr, "palvex-server: %s: stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");

  // Stop taking new connections, commit what is queued, give the answers a moment to
  // leave, then stop.
  ingest.Stop();
  admin.Stop();
  committer.Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ingest.InFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& c : ingest_contexts) c->stop();
  admin_ioc.stop();
  for (std::thread& t : threads) t.join();
  // Only now, with nobody left to post to them, the admin reader threads (stopped by
  // admin.Stop()): a read in progress finishes (or fails), queued ones are dropped.
  admin.Join();
  std::fprintf(stderr, "palvex-server: stopped\n");
  return 0;
}
