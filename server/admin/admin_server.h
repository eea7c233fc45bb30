// The admin listener: dashboard, API, metrics and health, on its own (loopback by
// default) address. Store reads happen on the admin threads, never on ingest ones.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "server/metrics.h"
#include "server/store/group_commit.h"

namespace palvex {

class AdminServer {
 public:
  AdminServer(boost::asio::io_context& ioc, GroupCommitter* committer, Metrics* metrics);
  ~AdminServer();
  bool Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void Start();
  void Stop();

  struct Shared;

 private:
  void Accept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace palvex
