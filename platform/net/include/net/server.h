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
// Made on a worker pool, every worker accepts from the listening socket itself, whenever its
// event loop is free, and serves what it accepts: a worker busy with a long task takes no new
// connection, which the free workers take instead. Made on an executor, the accept loop runs where
// `bind` puts it and each connection runs as a task on its own strand of that executor. Accept failures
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
#include <vector>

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
  // Connection tasks run on `pool` (e.g. the request pool), each on the worker that accepted it;
  // the pool must outlive the accept loops.
  static std::shared_ptr<Server> create(WorkerPool& pool, std::shared_ptr<Handler> handler,
                                        ServerOptions options = {});
  // Connection tasks run on strands of `connections`.
  static std::shared_ptr<Server> create(asio::any_io_executor connections, std::shared_ptr<Handler> handler,
                                        ServerOptions options = {});
  ~Server();

  // Opens and binds the listener on the given executor (the accept loop runs there, or, on a
  // pool, the pool's workers' loops); returns the bound address (useful with port 0).
  Result<Endpoint> bind(asio::any_io_executor accept_executor, const Endpoint& endpoint, int backlog = 1024);

  // The accept loop (on a pool: one per worker, started here): serves connections until `token`
  // is cancelled or the listener is closed, then returns. Never fails.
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
  // Accepts on `acceptor` until the token fires or it is closed; `own`: the connection stays on
  // the acceptor's executor, else it goes to `connections_`.
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, bool own, CancelToken token);
  // After an accept on a worker's own acceptor: the connections still waiting, taken as the
  // worker's load says (see server.cpp).
  asio::awaitable<void> take_backlog(asio::ip::tcp::acceptor& acceptor);
  void forget(std::uint64_t id);
  friend struct Connection;

  std::function<asio::any_io_executor()> connections_;  // the executor of the next connection
  std::shared_ptr<Handler> handler_;
  ServerOptions options_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<asio::any_io_executor> workers_;  // a pool's workers, each accepting for itself
  // The workers' acceptors, on copies of the listener's descriptor, while their loops run.
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> worker_acceptors_;  // guarded by mutex_
  bool listener_closed_ = false;                                            // guarded by mutex_
  CancelToken listener_closed_token_;  // fires with close_listener: the workers' loops' run returns
  Endpoint local_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                                          // guarded by mutex_
  bool draining_ = false;                                              // guarded by mutex_
};

}  // namespace net::http
