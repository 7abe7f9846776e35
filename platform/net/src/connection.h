// One accepted connection of the HTTP server (private to the library).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/server.h"

namespace net::http {

namespace beast = boost::beast;

struct Server::Connection : std::enable_shared_from_this<Server::Connection> {
  Connection(std::shared_ptr<Server> s, asio::ip::tcp::socket socket, std::shared_ptr<ConnectionContext> c)
      : server(std::move(s)), stream(std::move(socket)), ctx(std::move(c)) {}

  std::shared_ptr<Server> server;
  beast::tcp_stream stream;  // its executor is the connection's strand
  beast::flat_buffer buffer;
  std::shared_ptr<ConnectionContext> ctx;

  // The members below are touched only on the strand.
  bool idle = false;     // waiting for the next request of an HTTP/1.1 connection
  bool closing = false;  // finish what is in flight, then close
  std::function<void()> on_shutdown;  // set by the HTTP/2 session
  // HTTP/1.1 time-outs: the deadline of the current read or write, watched by one timer.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
  asio::steady_timer watchdog_timer{stream.get_executor()};
  bool timed_out = false;
  std::string head_buffer;  // response header being written (kept for its capacity)
  bool finished = false;
  void set_deadline(std::chrono::milliseconds d);
  asio::awaitable<void> watchdog();
  // HTTP/1.1 reads as an event loop does them: false once a read found the socket drained, so
  // the next read waits for readiness instead of asking the kernel for bytes that are not there.
  bool maybe_readable = true;
  // How the reads put off until the worker's other ready connections were served went lately:
  // 0..3, tried from 2 (see serve_http1).
  std::uint8_t read_ahead_score = 3;
  std::uint8_t read_ahead_skipped = 0;
  // One non-blocking read of what the socket holds into `buffer`; would_block when it holds
  // nothing (without a system call when the last read drained it).
  boost::system::error_code read_available();
  // The response header of a response with its whole body in memory, into head_buffer; returns
  // the buffers to send (header and body).
  std::array<asio::const_buffer, 2> simple_response(const Request& req, const Response& res, bool keep_alive);

  asio::awaitable<void> run();
  asio::awaitable<void> serve_http1();
  class Http1Body;
  // Sends a streamed response or the answer to HEAD; false when the connection is unusable
  // afterwards.
  asio::awaitable<bool> write_response(const Request& req, Response& res, bool keep_alive);
  asio::awaitable<void> refuse_and_close(boost::beast::http::response<boost::beast::http::string_body>& refuse);
  asio::awaitable<void> linger_close();
  // Both post to the strand; safe from any thread.
  void begin_shutdown();
  // Logs "error serving <listener>: <what>" at ERROR, or hands <what> to the options'
  // on_connection_error when it is set.
  void report_error(std::string_view what) const;
  void force_close();

  const ServerOptions& options() const { return server->options_; }
  Handler& handler() const { return *server->handler_; }
};

// Serves the connection as HTTP/2; `c.buffer` holds the bytes read so far (the preface).
asio::awaitable<void> serve_h2(Server::Connection& c);

// Calls the handler; a handler that throws gets a 500 answer instead of ending the connection.
asio::awaitable<Response> call_handler(Handler& handler, Request& request, const std::string& log_target);

// A final answer cannot have an interim (1xx) status: the client would take it for one and go on
// waiting for the answer. Such an answer is replaced by a 500 and logged.
void refuse_interim_final(Response& res, const Request& request, const std::string& log_target);

}  // namespace net::http
