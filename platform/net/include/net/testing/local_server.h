// Test support: peers on a loopback port for one test, shared by the net tests and the client
// tests of other libraries (the outgoing-HTTP senders, the module host, the account client).
// `LocalServer` is our HTTP server on a worker pool of its own; `RawPeer` answers by hand, for
// what our server never does (hold a body back, break off, send trailers).
//
//   testing_net::LocalServer server(std::make_shared<MyHandler>());
//   ASSERT_TRUE(server.ok());
//   fetch(server.url("/path"));
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"

namespace testing_net {

class LocalServer {
 public:
  explicit LocalServer(std::shared_ptr<net::http::Handler> handler, std::size_t threads = 2,
                       std::string name = "test-server") {
    auto pool = net::WorkerPool::create(std::move(name), threads);
    if (!pool) return;
    pool_ = std::move(*pool);
    server_ = net::http::Server::create(*pool_, std::move(handler));
    auto bound = server_->bind(pool_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) return;
    port_ = bound->port();
    boost::asio::co_spawn(pool_->executor(), server_->run(token_), boost::asio::detached);
  }
  // Lets requests in flight finish for a moment, then stops the pool.
  ~LocalServer() {
    if (!pool_) return;
    token_.cancel();
    if (port_ != 0)
      boost::asio::co_spawn(pool_->executor(), server_->shutdown(std::chrono::seconds(1)), boost::asio::use_future)
          .wait_for(std::chrono::seconds(5));
    pool_->shutdown();
    pool_->join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The server listens.
  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  std::string authority() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  net::WorkerPool& pool() { return *pool_; }

 private:
  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  unsigned short port_ = 0;
};

// A hand-made HTTP/1.1 peer on loopback: each connection it accepts (one after the other, on a
// thread of its own) has its request head read and is then given to `script`.
class RawPeer {
 public:
  using Script = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit RawPeer(Script script)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::string head;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (!ec) script_(s);
      }
    });
  }
  ~RawPeer() {
    stopping_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Script script_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Writes all of `bytes`; false once the client has gone.
inline bool send_all(boost::asio::ip::tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  return !ec;
}

}  // namespace testing_net
