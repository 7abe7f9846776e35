// The HTTP server: HTTP/1.1 (keep-alive, pipelining) and HTTP/2 over cleartext TCP on one port.
// A connection whose first bytes are the HTTP/2 connection preface is served as HTTP/2 (prior
// knowledge), any other as HTTP/1.x.
//
//   auto server = net::http::Server::create(request_pool.executor(), handler, {});
//   auto bound = server->bind({asio::ip::make_address("127.0.0.1"), 0});
//   co_await server->run(shutdown_token);   // accept loop, ends when the token fires
//   server->close_listener();
//   co_await server->shutdown(10s);         // let in-flight requests finish, then close
//
// Each connection runs as a task on its own strand of the connection executor. Accept failures
// (for example too many open files) are logged and retried after a short back-off that grows
// while they persist, so a lasting failure neither spins a core nor floods the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/cancel.h"
#include "net/error.h"
#include "net/http.h"
#include "net/pool.h"

namespace net::http {

struct ServerOptions {
  std::size_t max_header_bytes = 64 * 1024;            // request line and header fields
  std::uint64_t max_body_bytes = 64ull * 1024 * 1024;  // request body
  // From the first byte of a request until its header is complete (slow clients are dropped).
  std::chrono::milliseconds header_timeout{30'000};
  // Keep-alive wait for the next request, and the longest pause between two body reads.
  std::chrono::milliseconds idle_timeout{120'000};
  // The longest a single response write may take (a peer that stopped reading).
  std::chrono::milliseconds write_timeout{60'000};
  std::uint32_t h2_max_concurrent_streams = 256;
  // Failures of a connection (malformed requests, header time-outs, HTTP/2 protocol errors) are
  // logged at ERROR under this target as "error serving <listen_label>: <what>"; the label
  // defaults to the bound address.
  std::string log_target = "net::http";
  std::string listen_label;
  // When set, a connection's failure goes here (the bare <what>) instead of the log: a program
  // that reports such failures in a form of its own, such as a command-line tool's error stream.
  std::function<void(std::string_view what)> on_connection_error;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Connection tasks run on `pool` (e.g. the request pool), spread over its workers; the pool
  // must outlive the accept loop.
  static std::shared_ptr<Server> create(WorkerPool& pool, std::shared_ptr<Handler> handler,
                                        ServerOptions options = {});
  // Connection tasks run on strands of `connections`.
  static std::shared_ptr<Server> create(asio::any_io_executor connections, std::shared_ptr<Handler> handler,
                                        ServerOptions options = {});
  ~Server();

  // Opens and binds the listener on the given executor (the accept loop runs there); returns the
  // bound address (useful with port 0).
  Result<Endpoint> bind(asio::any_io_executor accept_executor, const Endpoint& endpoint, int backlog = 1024);

  // The accept loop: serves connections until `token` is cancelled, then returns. Never fails.
  asio::awaitable<void> run(CancelToken token);

  void close_listener();

  // Graceful end of the open connections: idle HTTP/1.1 connections close at once, busy ones
  // after their current response, HTTP/2 ones get GOAWAY and end when their streams are done.
  // Whatever is still open after `grace` is closed. Returns true when all ended in time.
  asio::awaitable<bool> shutdown(std::chrono::milliseconds grace);

  std::size_t connection_count() const;
  const ServerOptions& options() const noexcept { return options_; }

  struct Connection;  // private, in src/

 private:
  Server(std::function<asio::any_io_executor()> connections, std::shared_ptr<Handler> handler,
         ServerOptions options);
  void start_connection(asio::ip::tcp::socket socket);
  void forget(std::uint64_t id);
  friend struct Connection;

  std::function<asio::any_io_executor()> connections_;  // the executor of the next connection
  std::shared_ptr<Handler> handler_;
  ServerOptions options_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  Endpoint local_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                                          // guarded by mutex_
  bool draining_ = false;                                              // guarded by mutex_
};

}  // namespace net::http
