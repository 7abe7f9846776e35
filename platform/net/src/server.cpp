#include "net/server.h"

#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "connection.h"
#include "telemetry/log.h"

namespace net::http {

namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a round of a worker's queue takes when it is busy, and how many waiting connections a
// busy worker takes at once.
constexpr auto kBusyRound = std::chrono::microseconds(500);
constexpr int kAcceptBatch = 256;

namespace {
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The body length a handler declared: every Content-Length field the same decimal number.
std::optional<std::uint64_t> declared_content_length(const Fields& fields) {
  std::optional<std::uint64_t> out;
  for (const auto& f : fields) {
    if (f.name() != bhttp::field::content_length) continue;
    const auto v = f.value();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || (out && *out != n)) return std::nullopt;
    out = n;
  }
  return out;
}

// A target in absolute form ("http://host/path?q") names the server itself: its authority takes
// the place of the Host field (handlers that read the field see it too), and its path and query
// are the target. False when it cannot be read.
bool take_absolute_form(Request& req) {
  const std::string_view t = req.target;
  if (!t.empty() && t.front() == '/') return true;  // origin form, nearly every request
  const bool absolute = (t.size() > 7 && boost::beast::iequals(t.substr(0, 7), "http://")) ||
                        (t.size() > 8 && boost::beast::iequals(t.substr(0, 8), "https://"));
  if (!absolute) return true;
  auto url = boost::urls::parse_absolute_uri(t);
  if (!url || url->has_userinfo() || url->has_fragment() || url->encoded_host().empty()) return false;
  req.host = url->encoded_host_and_port();
  req.headers.set(bhttp::field::host, req.host);
  const std::string_view target = url->encoded_target();
  req.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return true;
}
}  // namespace

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view current_http_date() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

asio::awaitable<Response> call_handler(Handler& handler, Request& request, const std::string& log_target) {
  try {
    Response res = co_await handler.handle(request);
    refuse_interim_final(res, request, log_target);
    co_return res;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR(log_target, "request handler failed", {{"error", e.what()}, {"target", request.target}});
  }
  co_return Response::text(500, "Internal Server Error");
}

void refuse_interim_final(Response& res, const Request& request, const std::string& log_target) {
  if (res.abort || res.status >= 200) return;
  KELV_LOG_ERROR(log_target, "request handler answered with an interim status",
                 {{"status", std::to_string(res.status)}, {"target", request.target}});
  res = Response::text(500, "Internal Server Error");
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(std::function<asio::any_io_executor()> connections, std::shared_ptr<Handler> handler,
               ServerOptions options)
    : connections_(std::move(connections)), handler_(std::move(handler)), options_(std::move(options)) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::create(WorkerPool& pool, std::shared_ptr<Handler> handler, ServerOptions options) {
  // Each worker runs its own single-threaded context: a connection's operations are already
  // serialised, so no strand is needed.
  auto server = std::shared_ptr<Server>(
      new Server([&pool] { return pool.executor(); }, std::move(handler), std::move(options)));
  for (std::size_t i = 0; i < pool.size(); ++i) server->workers_.push_back(pool.executor_at(i));
  return server;
}

std::shared_ptr<Server> Server::create(asio::any_io_executor connections, std::shared_ptr<Handler> handler,
                                       ServerOptions options) {
  return std::shared_ptr<Server>(new Server([ex = std::move(connections)] { return asio::make_strand(ex); },
                                            std::move(handler), std::move(options)));
}

Result<Endpoint> Server::bind(asio::any_io_executor accept_executor, const Endpoint& endpoint, int backlog) {
  auto acceptor = std::make_unique<tcp::acceptor>(accept_executor);
  boost::system::error_code ec;
  if (acceptor->open(endpoint.protocol(), ec); ec) return std::unexpected(from_system(ec, "open listener"));
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec)
    return std::unexpected(Error(ErrorCode::Bind, fmt::format("cannot bind {}: {}", endpoint_text(endpoint), ec.message())));
  if (acceptor->listen(backlog, ec); ec)
    return std::unexpected(Error(ErrorCode::Bind, fmt::format("cannot listen on {}: {}", endpoint_text(endpoint), ec.message())));
  local_ = acceptor->local_endpoint(ec);
  acceptor_ = std::move(acceptor);
  return local_;
}

asio::awaitable<void> Server::run(CancelToken token) {
  if (!acceptor_) co_return;
  auto self = shared_from_this();
  if (workers_.empty()) {
    co_await accept_loop(*acceptor_, false, token);
    co_return;
  }
  // One loop per worker, each on an acceptor of its own over a copy of the listening descriptor:
  // a worker asks for a connection only when its event loop comes round, so one held by a long
  // task leaves the new connections to the others (the kernel gives each to one acceptor).
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  for (const auto& worker : workers_) {
    const int fd = ::dup(acceptor_->native_handle());
    if (fd < 0) {
      KELV_LOG_ERROR(options_.log_target, fmt::format("accept error: {}", std::strerror(errno)));
      continue;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(worker);
    boost::system::error_code ec;
    if (acceptor->assign(local_.protocol(), fd, ec); ec) {
      ::close(fd);
      KELV_LOG_ERROR(options_.log_target, fmt::format("accept error: {}", ec.message()));
      continue;
    }
    // Non-blocking, so that the batch after an accept ends where the backlog does.
    if (acceptor->non_blocking(true, ec); ec) {
      KELV_LOG_ERROR(options_.log_target, fmt::format("accept error: {}", ec.message()));
      continue;  // the acceptor closes its descriptor
    }
    acceptors.push_back(std::move(acceptor));
  }
  {
    std::lock_guard lock(mutex_);
    // Closed before the loops began: none starts.
    if (listener_closed_) acceptors.clear();
    worker_acceptors_ = acceptors;
    // The copies hold the listening socket now. The first acceptor goes while its event loop is
    // sure to exist: the loops keep the server alive, and may end only as the pool is destroyed.
    boost::system::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  if (acceptors.empty()) co_return;
  for (const auto& acceptor : acceptors) {
    asio::co_spawn(
        acceptor->get_executor(), [self, acceptor, token]() { return self->accept_loop(*acceptor, true, token); },
        asio::detached);
  }
  // The loops end on their own (the token, or their acceptors closed); nothing of theirs is
  // awaited here, across the workers' threads and the teardown of this coroutine's context.
  using namespace asio::experimental::awaitable_operators;
  co_await (token.wait() || listener_closed_token_.wait());
  std::lock_guard lock(mutex_);
  worker_acceptors_.clear();
}

asio::awaitable<void> Server::accept_loop(tcp::acceptor& acceptor, bool own, CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  std::chrono::milliseconds backoff{0};
  while (!token.cancelled()) {
    // Named operations, one co_await each: GCC 12 destroys the result of a co_await inside a
    // conditional expression twice (the accepted socket was closed under the connection).
    auto accepting = own ? acceptor.async_accept(kTuple) : acceptor.async_accept(connections_(), kTuple);
    auto r = co_await (std::move(accepting) || token.wait());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      if (!acceptor.is_open()) break;
      KELV_LOG_ERROR(options_.log_target, fmt::format("accept error: {}", ec.message()));
      // Back off while the failure lasts (a full file table clears only as connections end).
      backoff = std::min(std::chrono::milliseconds(1000), backoff == backoff.zero() ? std::chrono::milliseconds(10) : backoff * 2);
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
      co_await (pause.async_wait(kTuple) || token.wait());
      continue;
    }
    backoff = backoff.zero();
    start_connection(std::move(socket));
    if (own) co_await take_backlog(acceptor);
  }
}

asio::awaitable<void> Server::take_backlog(tcp::acceptor& acceptor) {
  // A worker's loop comes round to its acceptor only between its tasks. What is still in the
  // backlog at its turn is what no free worker took; while every worker is busy (guests that yield
  // now and then), one connection per round would leave it waiting, and a full backlog stalls new
  // clients for a second each. So a busy worker (its queue takes long to come round) takes all
  // that waits; an idle one takes one at a time and idle workers racing for a burst share it.
  boost::system::error_code ec;
  tcp::socket next(acceptor.get_executor());
  if (acceptor.accept(next, ec); ec) co_return;  // nothing waits
  start_connection(std::move(next));
  const auto asked = std::chrono::steady_clock::now();
  co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
  if (std::chrono::steady_clock::now() - asked < kBusyRound) co_return;
  for (int more = 0; more < kAcceptBatch; ++more) {
    tcp::socket another(acceptor.get_executor());
    if (acceptor.accept(another, ec); ec) break;
    start_connection(std::move(another));
  }
}

void Server::close_listener() {
  std::vector<std::shared_ptr<tcp::acceptor>> workers;
  {
    std::lock_guard lock(mutex_);
    listener_closed_ = true;
    workers = worker_acceptors_;
  }
  listener_closed_token_.cancel();
  // Each on its own executor: an acceptor is not used from two threads at once.
  for (auto& acceptor : workers) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
  // Under the lock: on a pool, `run` closes and drops the first acceptor itself.
  std::lock_guard lock(mutex_);
  if (!acceptor_) return;
  asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    boost::system::error_code ec;
    if (self->acceptor_) self->acceptor_->close(ec);
  });
}

void Server::start_connection(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto ctx = std::make_shared<ConnectionContext>();
  ctx->peer = socket.remote_endpoint(ec);
  ctx->local = socket.local_endpoint(ec);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    ctx->id = next_id_++;
    conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), ctx);
    live_.emplace(ctx->id, conn);
    if (draining_) conn->closing = true;
  }
  auto ex = conn->stream.get_executor();
  // A plain lambda returning the awaitable: co_spawn keeps it (and `conn`) alive until the end.
  asio::co_spawn(ex, [conn] { return conn->run(); }, asio::detached);
}

void Server::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

asio::awaitable<bool> Server::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, weak] : live_)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->begin_shutdown();
  conns.clear();
  auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  if (connection_count() == 0) co_return true;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : live_)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->force_close();
  co_return false;
}

// ---------------------------------------------------------------------------------------------
// Connection

void Server::Connection::report_error(std::string_view what) const {
  if (options().on_connection_error) {
    options().on_connection_error(what);
    return;
  }
  KELV_LOG_ERROR(options().log_target,
                 fmt::format("error serving {}: {}",
                             options().listen_label.empty() ? endpoint_text(ctx->local) : options().listen_label, what),
                 {{"peer", endpoint_text(ctx->peer)}});
}

void Server::Connection::set_deadline(std::chrono::milliseconds d) {
  deadline = std::chrono::steady_clock::now() + d;
  if (deadline < armed) watchdog_timer.cancel();  // the watchdog re-arms for the earlier time
}

asio::awaitable<void> Server::Connection::watchdog() {
  while (!finished) {
    armed = deadline;
    watchdog_timer.expires_at(armed);
    co_await watchdog_timer.async_wait(kTuple);
    if (finished) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      deadline = std::chrono::steady_clock::time_point::max();
      boost::system::error_code ec;
      stream.socket().cancel(ec);
    }
  }
}

void Server::Connection::begin_shutdown() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    self->closing = true;
    if (self->on_shutdown) self->on_shutdown();
    else if (self->idle) {
      boost::system::error_code ec;
      self->stream.socket().cancel(ec);
    }
  });
}

void Server::Connection::force_close() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream.close();
  });
}

asio::awaitable<void> Server::Connection::run() {
  auto self = shared_from_this();
  handler().on_connection(*ctx);
  // Read until the bytes tell the protocol: the HTTP/2 preface or anything else.
  bool h2 = false;
  stream.expires_after(options().header_timeout);
  for (;;) {
    auto data = buffer.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, n) != kH2Preface.substr(0, n)) break;
    if (n == kH2Preface.size()) {
      h2 = true;
      break;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) {
      // A client that connects and leaves without a request is not an error.
      if (ec != asio::error::eof && ec != boost::beast::error::timeout && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset)
        KELV_LOG_DEBUG(options().log_target, "connection ended before a request", {{"error", ec.message()}});
      break;
    }
    buffer.commit(got);
  }
  if (h2) {
    ctx->protocol = Protocol::Http2;
    stream.expires_never();
    co_await serve_h2(*this);
  } else if (buffer.size() > 0) {
    co_await serve_http1();
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
  handler().on_connection_closed(*ctx);
  server->forget(ctx->id);
}

namespace {
// A short answer to a request the server refuses before any handler sees it.
bhttp::response<bhttp::string_body> refusal(unsigned status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain");
  res.set(bhttp::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  return res;
}

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

// The failure of a body read, for the handler.
Error body_failure(const boost::system::error_code& ec, bool timed_out) {
  if (timed_out) return Error(ErrorCode::Timeout, "the client paused longer than the idle time-out while sending the body");
  if (ec == bhttp::error::body_limit) return Error(ErrorCode::TooLarge, "the request body is larger than allowed");
  return from_system(ec, "reading the request body failed");
}
}  // namespace

// The body of one HTTP/1.1 request, read from the socket only when the handler asks. It borrows
// the parser of serve_http1, which detaches it once the response has been sent.
class Server::Connection::Http1Body final : public RequestBody, public std::enable_shared_from_this<Http1Body> {
 public:
  Http1Body(std::shared_ptr<Connection> c, BodyParser& parser, bool expect_continue)
      : conn_(std::move(c)), parser_(&parser), expect_continue_(expect_continue), empty_(parser.is_done()) {
    if (auto n = parser.content_length()) length_ = *n;
  }

  asio::awaitable<Result<std::optional<std::string>>> read(std::size_t max) override {
    if (!conn_) co_return std::unexpected(Error(ErrorCode::Closed, "the request is over"));
    auto ex = conn_->stream.get_executor();
    if ((co_await asio::this_coro::executor) == ex) co_return co_await read_here(max);
    co_return co_await asio::co_spawn(ex, [self = shared_from_this(), max] { return self->read_here(max); },
                                      asio::use_awaitable);
  }
  std::optional<std::uint64_t> content_length() const override { return length_; }
  // The parser gets no room for body bytes until a read, so done with the header is no body.
  bool known_empty() const override { return empty_; }
  std::size_t buffered() const override { return conn_ ? conn_->buffer.size() : 0; }
  void cancel() override {
    auto c = conn_;
    if (!c) return;
    asio::post(c->stream.get_executor(), [self = shared_from_this()] {
      self->cancelled_ = true;
      // A read waiting for the client ends now; the unread rest closes the connection after the
      // response.
      if (self->conn_ && self->reading_) {
        boost::system::error_code ec;
        self->conn_->stream.socket().cancel(ec);
      }
    });
  }

  // On the connection's executor, once the response has been sent.
  void detach() {
    parser_ = nullptr;
    conn_.reset();
  }
  bool complete() const { return parser_ != nullptr && parser_->is_done(); }
  bool failed() const { return error_.has_value(); }

 private:
  asio::awaitable<Result<std::optional<std::string>>> read_here(std::size_t max) {
    if (error_) co_return std::unexpected(*error_);
    if (cancelled_) error_ = Error(ErrorCode::Closed, "the reader stopped reading the body");
    if (error_) co_return std::unexpected(*error_);
    if (!parser_ || !conn_) co_return std::unexpected(Error(ErrorCode::Closed, "the request is over"));
    if (parser_->is_done()) co_return std::nullopt;
    auto keep = conn_;
    Connection& c = *keep;
    auto& sock = c.stream.socket();
    if (expect_continue_) {
      // The client waits for this before sending the body: only now that the handler wants it.
      expect_continue_ = false;
      c.set_deadline(c.options().write_timeout);
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
      if (wec) {
        error_ = from_system(wec, "sending 100 Continue failed");
        co_return std::unexpected(*error_);
      }
      c.ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
    }
    std::string chunk(std::clamp<std::size_t>(max, 1, 1 << 20), '\0');
    for (;;) {
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      c.set_deadline(c.options().idle_timeout);
      reading_ = true;
      auto [ec, n] = co_await bhttp::async_read_some(sock, c.buffer, *parser_, kTuple);
      reading_ = false;
      (void)n;
      if (!parser_) co_return std::unexpected(Error(ErrorCode::Closed, "the request is over"));
      if (cancelled_) {
        error_ = Error(ErrorCode::Closed, "the reader stopped reading the body");
        co_return std::unexpected(*error_);
      }
      std::size_t got = chunk.size() - parser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        error_ = body_failure(ec, c.timed_out);
        co_return std::unexpected(*error_);
      }
      if (got > 0) {
        chunk.resize(got);
        co_return chunk;
      }
      if (parser_->is_done()) co_return std::nullopt;
    }
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::shared_ptr<Connection> conn_;
  BodyParser* parser_;
  bool expect_continue_;
  const bool empty_;
  std::optional<std::uint64_t> length_;
  std::optional<Error> error_;
  bool reading_ = false;
  bool cancelled_ = false;
};

asio::awaitable<Result<std::string>> RequestBody::read_all() {
  std::string all;
  if (auto n = content_length()) all.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 16u << 20)));
  for (;;) {
    auto piece = co_await read();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    all += **piece;
  }
}

boost::system::error_code Server::Connection::read_available() {
  if (!maybe_readable) return asio::error::would_block;
  // Room for several pipelined requests at once; the buffer grows only when a request needs it.
  const std::size_t room = buffer.capacity() - buffer.size();
  auto space = buffer.prepare(std::clamp<std::size_t>(room, 4096, 64 * 1024));
  boost::system::error_code ec;
  const std::size_t n = stream.socket().read_some(space, ec);
  if (ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      maybe_readable = false;
      return asio::error::would_block;
    }
    return ec;
  }
  buffer.commit(n);
  // A read that did not fill its space emptied the socket: the next one waits for readiness.
  maybe_readable = n == space.size();
  return ec;
}

asio::awaitable<void> Server::Connection::serve_http1() {
  const auto& opts = options();
  const std::string& target = opts.log_target;
  // Time-outs come from one watchdog timer per connection instead of a timer operation per read
  // and write: a deadline is a stored time point, and the timer is re-armed only when a deadline
  // moves earlier than the one it waits for.
  auto& sock = stream.socket();
  stream.expires_never();
  // The hot path reads and writes without suspending: non-blocking calls first, and a wait for
  // readiness (or Asio's asynchronous write) only when the kernel has nothing to give or no room.
  boost::system::error_code nb;
  sock.non_blocking(true, nb);
  if (nb) co_return;
  asio::co_spawn(stream.get_executor(), [self = shared_from_this()] { return self->watchdog(); }, asio::detached);
  struct StopWatchdog {
    Connection& c;
    ~StopWatchdog() {
      c.finished = true;
      c.watchdog_timer.cancel();
    }
  } stop_watchdog{*this};
  for (;;) {
    if (buffer.size() == 0) {
      if (closing) co_return;
      // Keep-alive: wait for the first bytes of the next request. The client sends it only after
      // reading the answer, so a read right now would find nothing. When the worker is busy the
      // read is put off until it has served its other ready connections: by then the request
      // has usually arrived and one read takes it without asking epoll. Whether that pays is
      // learnt per connection from how such reads went (a failed one costs a system call), and
      // a connection that stopped trying tries again now and then, as the load may have grown.
      idle = true;
      boost::system::error_code ec = asio::error::would_block;
      if (read_ahead_score >= 2 || (++read_ahead_skipped & 15) == 0) {
        co_await asio::defer(asio::use_awaitable);
        if (closing) {
          idle = false;
          co_return;
        }
        maybe_readable = true;
        ec = read_available();
        if (ec == asio::error::would_block) {
          if (read_ahead_score > 0) --read_ahead_score;
        } else if (read_ahead_score < 3) {
          ++read_ahead_score;
        }
      }
      if (ec == asio::error::would_block) set_deadline(opts.idle_timeout);
      while (ec == asio::error::would_block) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) {
          ec = wec;
          break;
        }
        maybe_readable = true;
        ec = read_available();
      }
      idle = false;
      if (ec) co_return;
    }
    // A watchdog expiry during the previous request (a slow handler) is not this request's.
    timed_out = false;
    BodyParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    // The body limit is set once the handler has seen the header (Handler::body_limit).
    parser.body_limit(boost::none);
    // The header from the buffered bytes (pipelined requests need no read); more is read only
    // while it is incomplete, and only then does the header time-out start to matter.
    boost::system::error_code hec;
    bool header_deadline = false;
    for (;;) {
      buffer.consume(parser.put(buffer.data(), hec));
      if (hec != bhttp::error::need_more) break;
      hec = read_available();
      while (hec == asio::error::would_block) {
        if (!header_deadline) {
          set_deadline(opts.header_timeout);
          header_deadline = true;
        }
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) {
          hec = wec;
          break;
        }
        maybe_readable = true;
        hec = read_available();
      }
      if (hec) break;
    }
    std::optional<bhttp::response<bhttp::string_body>> refuse;
    if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
      refuse = refusal(431, "Request Header Fields Too Large");
    } else if (hec == bhttp::error::body_limit) {
      refuse = refusal(413, "Payload Too Large");
    } else if (hec && hec.category() == make_error_code(bhttp::error::bad_target).category() &&
               hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
      refuse = refusal(400, "Bad Request");
    } else if (hec) {
      // A client that stalls inside its header is an error; one that leaves between requests is not.
      if (timed_out)
        report_error("timed out reading the request header");
      co_return;
    }
    if (refuse) {
      co_await refuse_and_close(*refuse);
      co_return;
    }

    auto& head = parser.get();
    // A request with two Host fields names two servers: a proxy in front may have routed or
    // checked it by the other one.
    if (head.count(bhttp::field::host) > 1) {
      auto bad = refusal(400, "Bad Request");
      co_await refuse_and_close(bad);
      co_return;
    }
    Request req;
    req.method = head.method_string();
    req.target = head.target();
    req.host = head[bhttp::field::host];
    req.scheme = "http";
    req.version = head.version();
    req.connection = ctx;
    bool keep_alive = head.keep_alive();
    auto expect = head[bhttp::field::expect];
    const bool expect_continue = expect.size() == 12 && boost::beast::iequals(expect, "100-continue");
    req.headers = std::move(head.base());
    if (!take_absolute_form(req)) {
      auto bad = refusal(400, "Bad Request");
      co_await refuse_and_close(bad);
      co_return;
    }
    const std::uint64_t body_limit = handler().body_limit(req).value_or(opts.max_body_bytes);
    if (parser.content_length() && *parser.content_length() > body_limit) {
      auto too_large = refusal(413, "Payload Too Large");
      co_await refuse_and_close(too_large);
      co_return;
    }
    parser.body_limit(body_limit);

    std::shared_ptr<Http1Body> streamed;
    if (handler().streams_body(req)) {
      streamed = std::make_shared<Http1Body>(shared_from_this(), parser, expect_continue);
      req.body_stream = streamed;
    } else if (!parser.is_done()) {
      if (expect_continue) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        set_deadline(opts.write_timeout);
        auto [wec, wn] = co_await bhttp::async_write(sock, cont, kTuple);
        if (wec) co_return;
        ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
      }
      // The whole body, parsed straight into the request's string.
      maybe_readable = true;
      if (auto n = parser.content_length()) req.body.reserve(static_cast<std::size_t>(*n));
      while (!parser.is_done()) {
        constexpr std::size_t kStep = 64 * 1024;
        std::size_t have = req.body.size();
        req.body.resize(have + kStep);
        parser.get().body().data = req.body.data() + have;
        parser.get().body().size = kStep;
        set_deadline(opts.idle_timeout);
        auto [bec, bn] = co_await bhttp::async_read_some(sock, buffer, parser, kTuple);
        (void)bn;
        req.body.resize(have + kStep - parser.get().body().size);
        if (bec == bhttp::error::need_buffer) continue;
        if (bec == bhttp::error::body_limit) {
          refuse = refusal(413, "Payload Too Large");
          break;
        }
        if (bec == bhttp::error::bad_chunk || bec == bhttp::error::bad_chunk_extension) {
          refuse = refusal(400, "Bad Request");
          break;
        }
        if (bec) co_return;
      }
      if (refuse) {
        co_await refuse_and_close(*refuse);
        co_return;
      }
      // A chunked body's trailers were parsed after the header left: they join its fields, as
      // they do over HTTP/2.
      for (const auto& f : parser.get().base()) req.headers.insert(f.name_string(), f.value());
    }

    // The handler is awaited here rather than through call_handler: one coroutine frame less
    // per request.
    Response res;
    try {
      res = co_await handler().handle(req);
    } catch (const std::exception& e) {
      KELV_LOG_ERROR(target, "request handler failed", {{"error", e.what()}, {"target", req.target}});
      res = Response::text(500, "Internal Server Error");
    }
    refuse_interim_final(res, req, target);
    if (res.abort) {
      // No answer for this request: the client sees the connection end.
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
      co_return;
    }
    if (closing) keep_alive = false;
    if (auto it = res.headers.find(bhttp::field::connection);
        it != res.headers.end() && boost::beast::iequals(it->value(), "close"))
      keep_alive = false;

    // The body stays readable while the response is sent (a response source may read it).
    // Unread body bytes would be taken for the next request: close instead.
    bool sent = true;
    // One answer at a time is written on an HTTP/1.1 connection: what the counter grows by until
    // it ends is this answer's.
    const std::uint64_t written_before = ctx->bytes_written.load(std::memory_order_relaxed);
    if (streamed != nullptr && !streamed->complete()) keep_alive = false;
    if (!res.stream && req.method != "HEAD") {
      // The common answer: one non-blocking gathered write of header and body, which the kernel
      // takes whole unless the peer's window is full; the rest then goes the asynchronous way.
      auto parts = simple_response(req, res, keep_alive);
      boost::system::error_code wec;
      std::size_t n = sock.write_some(parts, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {}, n = 0;
      if (wec) {
        sent = false;
      } else {
        ctx->bytes_written.fetch_add(n, std::memory_order_relaxed);
        if (n < parts[0].size() + parts[1].size()) {
          if (n >= parts[0].size()) {
            parts[1] += n - parts[0].size();
            parts[0] = asio::const_buffer();
          } else {
            parts[0] += n;
          }
          set_deadline(opts.write_timeout);
          auto [aec, an] = co_await asio::async_write(sock, parts, kTuple);
          if (aec) sent = false;
          else ctx->bytes_written.fetch_add(an, std::memory_order_relaxed);
        }
      }
    } else {
      sent = co_await write_response(req, res, keep_alive);
    }
    if (res.on_sent) {
      res.on_sent->sent(ctx->bytes_written.load(std::memory_order_relaxed) - written_before);
      res.on_sent.reset();
    }
    const bool unread = streamed != nullptr && !streamed->complete();
    if (streamed) {
      streamed->detach();
      maybe_readable = true;  // the handler's reads went through Beast
    }
    if (!sent) co_return;
    if (unread) {
      co_await linger_close();
      co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

std::array<asio::const_buffer, 2> Server::Connection::simple_response(const Request& req, const Response& res,
                                                                      bool keep_alive) {
  // Written by hand into a buffer the connection keeps: cheaper than the generic serializer on
  // every request.
  std::string& head = head_buffer;
  head.clear();
  head += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, res.status);
  (void)ec;
  head.append(digits, end);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  head += "\r\n";
  for (const auto& f : res.headers) {
    auto name = f.name();
    // Framing fields are the server's; a field that would break the header is not sent.
    if (name == bhttp::field::content_length || name == bhttp::field::transfer_encoding ||
        name == bhttp::field::connection)
      continue;
    auto n = f.name_string();
    auto v = f.value();
    if (n.find_first_of("\r\n") != std::string_view::npos || v.find_first_of("\r\n") != std::string_view::npos) continue;
    head.append(n.data(), n.size());
    head += ": ";
    head.append(v.data(), v.size());
    head += "\r\n";
  }
  // 1xx, 204 and 304 answers carry no body and no length.
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodyless) {
    head += "Content-Length: ";
    auto [lend, lec] = std::to_chars(digits, digits + sizeof digits, res.body.size());
    (void)lec;
    head.append(digits, lend);
    head += "\r\n";
  }
  if (res.headers.find(bhttp::field::date) == res.headers.end()) {
    head += "Date: ";
    head += current_http_date();
    head += "\r\n";
  }
  if (!keep_alive && req.version != 10) head += "Connection: close\r\n";
  if (keep_alive && req.version == 10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return {asio::buffer(head), bodyless ? asio::const_buffer() : asio::buffer(res.body)};
}

asio::awaitable<bool> Server::Connection::write_response(const Request& req, Response& res, bool keep_alive) {
  const auto& opts = options();
  if (res.headers.find(bhttp::field::date) == res.headers.end()) res.headers.set(bhttp::field::date, current_http_date());
  auto& sock = stream.socket();
  set_deadline(opts.write_timeout);
  if (!res.stream) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version,
                                            std::move(res.body)};
    static_cast<Fields&>(out.base()) = std::move(res.headers);
    out.result(res.status);
    out.version(req.version);
    out.keep_alive(keep_alive);
    if (req.method == "HEAD") {
      // Keep the handler's Content-Length; send no body.
      if (out.find(bhttp::field::content_length) == out.end()) out.content_length(out.body().size());
      bhttp::response_serializer<bhttp::string_body> sr(out);
      sr.split(true);
      auto [wec, wn] = co_await bhttp::async_write_header(sock, sr, kTuple);
      if (wec) co_return false;
      ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
    } else {
      out.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(sock, out, kTuple);
      if (wec) co_return false;
      ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
    }
    co_return true;
  }
  // A length the handler declared frames the body as it is (no trailers then); without one the
  // body goes chunked.
  const std::optional<std::uint64_t> declared = declared_content_length(res.headers);
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), req.version};
  static_cast<Fields&>(out.base()) = std::move(res.headers);
  out.result(res.status);
  out.version(req.version);
  out.keep_alive(keep_alive);
  out.erase(bhttp::field::content_length);
  // 1xx, 204 and 304 answers end at their header, as in simple_response: a body or the framing
  // of one would be read as the next response on the connection. The source is still read to
  // its end (a handler may go on working behind it), and what it gives is dropped.
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (bodyless) out.chunked(false);
  else if (declared) out.content_length(*declared);
  else out.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(out);
  auto [wec, wn] = co_await bhttp::async_write_header(sock, sr, kTuple);
  if (wec) co_return false;
  ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
  while (bodyless) {
    try {
      if (!co_await res.stream()) co_return true;
    } catch (const std::exception& e) {
      KELV_LOG_ERROR(opts.log_target, "response body stream failed", {{"error", e.what()}});
      co_return false;
    }
  }
  std::uint64_t body_bytes = 0;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await res.stream();
    } catch (const std::exception& e) {
      KELV_LOG_ERROR(opts.log_target, "response body stream failed", {{"error", e.what()}});
      co_return false;  // closing the connection tells the client the body is incomplete
    }
    set_deadline(opts.write_timeout);
    if (declared) {
      // More or fewer bytes than declared would corrupt the connection's next message.
      if (chunk) body_bytes += chunk->size();
      if ((chunk && body_bytes > *declared) || (!chunk && body_bytes != *declared)) {
        KELV_LOG_ERROR(opts.log_target, "response body does not match its Content-Length",
                       {{"declared", std::to_string(*declared)}, {"sent", std::to_string(body_bytes)}});
        co_return false;
      }
      if (!chunk) co_return true;
      if (chunk->empty()) continue;
      auto [cec, cn] = co_await asio::async_write(sock, asio::buffer(*chunk), kTuple);
      if (cec) co_return false;
      ctx->bytes_written.fetch_add(cn, std::memory_order_relaxed);
      continue;
    }
    if (!chunk) {
      // The last chunk, with the trailer section when there are trailers.
      bhttp::fields trailers;
      if (res.trailers)
        for (const auto& f : res.trailers())
          if (trailer_allowed(f.name_string(), f.value())) trailers.insert(f.name_string(), f.value());
      auto [cec, cn] = co_await asio::async_write(sock, bhttp::make_chunk_last(trailers), kTuple);
      if (cec) co_return false;
      ctx->bytes_written.fetch_add(cn, std::memory_order_relaxed);
      co_return true;
    }
    if (chunk->empty()) continue;
    auto [cec, cn] = co_await asio::async_write(sock, bhttp::make_chunk(asio::buffer(*chunk)), kTuple);
    if (cec) co_return false;
    ctx->bytes_written.fetch_add(cn, std::memory_order_relaxed);
  }
}

asio::awaitable<void> Server::Connection::refuse_and_close(bhttp::response<bhttp::string_body>& refuse) {
  report_error(refuse.reason());
  set_deadline(options().write_timeout);
  auto [wec, wn] = co_await bhttp::async_write(stream.socket(), refuse, kTuple);
  if (wec) co_return;
  ctx->bytes_written.fetch_add(wn, std::memory_order_relaxed);
  co_await linger_close();
}

// Closing a socket with unread bytes makes the kernel send a reset, which can destroy the answer
// still on its way to the client. So: stop sending, then read and drop what the client still
// sends, for a short while, before the connection is closed. Both bounds are short of an endless
// upload's, yet leave a client busy sending a large body time to read its answer (a reset after
// the first MiB lost answers to 8 MiB uploads on a loaded machine).
asio::awaitable<void> Server::Connection::linger_close() {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  constexpr std::size_t kMaxDrain = 16 << 20;
  std::size_t drained = 0;
  buffer.clear();
  set_deadline(std::chrono::milliseconds(std::min<std::int64_t>(2000, options().idle_timeout.count())));
  while (drained < kMaxDrain) {
    auto [rec, n] = co_await stream.socket().async_read_some(buffer.prepare(16 * 1024), kTuple);
    if (rec) break;
    drained += n;
  }
}

}  // namespace net::http
