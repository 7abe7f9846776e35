#include "net/client.h"
#include "support/ascii.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace net::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool trailer_allowed(std::string_view name, std::string_view value) {
  static constexpr std::string_view kFraming[] = {"content-length", "transfer-encoding", "host", "connection",
                                                  "keep-alive", "upgrade", "proxy-connection", "te", "trailer"};
  if (name.empty() || name.front() == ':') return false;
  for (auto f : kFraming)
    if (beast::iequals(name, f)) return false;
  auto breaks = [](std::string_view s) {
    return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
  };
  return !breaks(name) && !breaks(value);
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // origin form
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

Result<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected(Error(ErrorCode::InvalidUrl, fmt::format("invalid URL \"{}\"", url)));
  Target t;
  auto scheme = u->scheme();
  if (scheme == "https") t.tls = true;
  else if (scheme != "http")
    return std::unexpected(Error(ErrorCode::InvalidUrl, fmt::format("unsupported URL scheme \"{}\"", scheme)));
  if (!u->has_authority() || u->host().empty())
    return std::unexpected(Error(ErrorCode::InvalidUrl, fmt::format("URL without a host \"{}\"", url)));
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                          : std::string(u->encoded_host());
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) {
    t.path += '?';
    t.path += u->encoded_query();
  }
  return t;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Connection {
  bool h2 = false;  // ALPN chose HTTP/2
  std::variant<std::unique_ptr<beast::tcp_stream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<0>(&stream)) return **p;
    return beast::get_lowest_layer(*std::get<1>(stream));
  }
  template <class F>
  auto visit(F&& f) {
    if (auto* p = std::get_if<0>(&stream)) return f(**p);
    return f(*std::get<1>(stream));
  }
};

// Beast reports an expired stream deadline as either `timeout` or a cancelled operation,
// depending on which completion wins; a cancellation after the deadline is a time-out.
Error failure(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline,
              std::string_view context) {
  auto e = from_system(ec, context);
  if (e.code() == ErrorCode::Cancelled && std::chrono::steady_clock::now() >= deadline)
    return Error(ErrorCode::Timeout, fmt::format("{}: timed out", context));
  return e;
}

// The caller's streamed request body, pulled one piece at a time. The pull runs as a task of its
// own, so a request that gives up (cancelled, timed out, answered) need not wait for a producer
// that is slow to notice: it asks the task to stop through Asio's cancellation and goes; the task
// ends whenever the producer returns.
//
// Threads: all of the feed's state (pull, abandon, take, a piece's arrival, the cancellation
// signal) is touched on one strand only, the strand of the connection whose exchange pulls it.
// The pull task is spawned there, so the producer's answer resumes there whatever executor the
// producer itself waits on. A request that goes once more over another connection does so only
// before anything was pulled, so the feed never changes strand while a pull may be in flight. Only
// `started` is read elsewhere, by `send()` after the exchange has ended.
struct BodyFeed : std::enable_shared_from_this<BodyFeed> {
  explicit BodyFeed(RequestBodySource src, std::optional<std::uint64_t> len)
      : source(std::make_shared<RequestBodySource>(std::move(src))), length(len) {}

  std::shared_ptr<RequestBodySource> source;
  std::optional<std::uint64_t> length;
  bool started = false;  // a piece was asked for: the request can no longer be repeated
  bool pulling = false;
  bool ended = false;    // the producer said "end" or failed, or the request let go: never asked again
  std::uint64_t produced = 0;
  std::optional<Result<std::optional<std::string>>> piece;  // arrived, not yet taken
  std::function<void()> on_piece;                          // run on the strand when it arrives
  std::shared_ptr<asio::cancellation_signal> stop;         // of the pull in flight

  // On the strand `ex`: asks for the next piece unless one is on its way or waiting.
  void pull(const asio::any_io_executor& ex) {
    if (pulling || piece || ended) return;
    started = true;
    pulling = true;
    stop = std::make_shared<asio::cancellation_signal>();
    // The task's frames keep pointing into the signal's slot until the strand's turn that ends the
    // task has returned, which is after its completion handler ran: the handler holds the signal
    // and lets go of it only in a later turn of the strand. The feed (and so `stop`) may be gone
    // by then, released by `send()` on whatever thread it runs.
    asio::co_spawn(ex, run_pull(shared_from_this()),
                   asio::bind_cancellation_slot(stop->slot(), [ex, keep = stop](std::exception_ptr) mutable {
                     asio::post(ex, [keep = std::move(keep)] {});
                   }));
  }
  // On the strand: the request is over; a pull in flight is asked to stop and its piece dropped.
  // A feed nothing was asked of stays usable: the request may go once more over a new connection.
  void abandon() {
    on_piece = nullptr;
    if (!started) return;
    ended = true;
    if (pulling && stop) stop->emit(asio::cancellation_type::terminal);
  }
  // The piece taken, checked against the declared length. An error ends the body.
  Result<std::optional<std::string>> take() {
    auto r = std::move(*piece);
    piece.reset();
    if (!r) {
      ended = true;
      auto e = r.error();
      return std::unexpected(Error(ErrorCode::BodySource, fmt::format("the request body failed: {}", e.display())));
    }
    if (!*r) {
      ended = true;
      if (length && produced != *length)
        return std::unexpected(Error(ErrorCode::BodySource, fmt::format("the request body ended after {} of its {} bytes",
                                                                        produced, *length)));
      return r;
    }
    produced += (*r)->size();
    if (length && produced > *length) {
      ended = true;
      return std::unexpected(
          Error(ErrorCode::BodySource, fmt::format("the request body is longer than its declared {} bytes", *length)));
    }
    return r;
  }

 private:
  static asio::awaitable<void> run_pull(std::shared_ptr<BodyFeed> self) {
    Result<std::optional<std::string>> r = std::optional<std::string>();
    try {
      r = co_await (*self->source)();
    } catch (const std::exception& e) {
      r = std::unexpected(Error(ErrorCode::BodySource, e.what()));
    }
    self->pulling = false;
    if (self->ended) co_return;  // abandoned meanwhile
    self->piece = std::move(r);
    if (self->on_piece) self->on_piece();
  }
};

#include "h2_client.inc"

}  // namespace

// What an HTTP/1.1 exchange tells its caller besides the response.
struct H1Outcome {
  bool reusable = false;   // the connection may serve the next request
  bool got_bytes = false;  // some of an answer arrived (a failure then is no stale connection)
};

// Cancellation of one HTTP/1.1 exchange; touched only on the connection's strand.
struct H1Control {
  explicit H1Control(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;  // wakes the exchange waiting for a body piece
  bool cancelled = false;
  Connection* conn = nullptr;  // cleared when the exchange ends
};

struct Client::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  mutable std::mutex mutex;
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;  // guarded by mutex
  std::map<std::string, std::shared_ptr<H2ClientSession>> h2;            // guarded by mutex

  std::shared_ptr<H2ClientSession> h2_session(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = h2.find(key);
    if (it == h2.end()) return nullptr;
    if (!it->second->usable()) {
      h2.erase(it);
      return nullptr;
    }
    return it->second;
  }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void give_back(const std::string& key, std::unique_ptr<Connection> c) {
    // No idle connections allowed: the connection closes here (popping from an empty queue
    // destroyed a connection that was never there).
    if (options.max_idle_per_host == 0) return;
    std::lock_guard lock(mutex);
    auto& q = idle[key];
    while (q.size() >= options.max_idle_per_host) q.pop_front();
    q.push_back(std::move(c));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const Target& t, const Timeouts& to);
  asio::awaitable<Result<ClientResponse>> exchange(Connection& c, const Target& t, ClientRequest& req,
                                                   std::shared_ptr<BodyFeed> feed, Timeouts to, H1Outcome& outcome);
};

asio::awaitable<Result<std::unique_ptr<Connection>>> Client::Impl::connect(const Target& t, const Timeouts& to) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, to.connect);
  auto r = co_await (resolver.async_resolve(t.host, t.port, kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1)
    co_return std::unexpected(Error(ErrorCode::Timeout, fmt::format("resolving {} timed out", t.host)));
  auto [rec, results] = std::get<0>(std::move(r));
  if (rec) co_return std::unexpected(Error(ErrorCode::Resolve, fmt::format("cannot resolve {}: {}", t.host, rec.message())));

  auto conn = std::make_unique<Connection>();
  // Beast's time-outs need the stream's operations serialised: one strand per connection.
  auto tcp_stream = std::make_unique<beast::tcp_stream>(asio::make_strand(executor));
  tcp_stream->expires_after(to.connect);
  auto [cec, ep] = co_await tcp_stream->async_connect(results, kTuple);
  (void)ep;
  if (cec) {
    auto e = from_system(cec, fmt::format("cannot connect to {}:{}", t.host, t.port));
    co_return std::unexpected(e.code() == ErrorCode::Timeout ? e : Error(ErrorCode::Connect, e.display()));
  }
  boost::system::error_code ignore;
  tcp_stream->socket().set_option(tcp::no_delay(true), ignore);
  if (!t.tls) {
    conn->h2 = options.h2c;  // prior knowledge: no upgrade dance, the preface goes first
    conn->stream = std::move(tcp_stream);
    co_return conn;
  }
  auto tls_stream = std::make_unique<TlsStream>(std::move(*tcp_stream), tls);
  if (!SSL_set_tlsext_host_name(tls_stream->native_handle(), t.host.c_str()))
    co_return std::unexpected(Error(ErrorCode::Tls, "cannot set the TLS server name"));
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char kAlpnH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (options.http2) SSL_set_alpn_protos(tls_stream->native_handle(), kAlpnH2, sizeof kAlpnH2);
  else SSL_set_alpn_protos(tls_stream->native_handle(), kAlpn, sizeof kAlpn);
  if (options.verify_peer) {
    tls_stream->set_verify_mode(ssl::verify_peer);
    tls_stream->set_verify_callback(ssl::host_name_verification(t.host));
  } else {
    tls_stream->set_verify_mode(ssl::verify_none);
  }
  beast::get_lowest_layer(*tls_stream).expires_after(to.connect);
  auto [hec] = co_await tls_stream->async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    auto e = from_system(hec, fmt::format("TLS handshake with {} failed", t.host));
    co_return std::unexpected(e.code() == ErrorCode::Timeout ? e : Error(ErrorCode::Tls, e.display()));
  }
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(tls_stream->native_handle(), &proto, &proto_len);
  conn->h2 = proto_len == 2 && std::memcmp(proto, "h2", 2) == 0;
  conn->stream = std::move(tls_stream);
  co_return conn;
}

asio::awaitable<Result<ClientResponse>> Client::Impl::exchange(Connection& c, const Target& t, ClientRequest& req,
                                                               std::shared_ptr<BodyFeed> feed, Timeouts to,
                                                               H1Outcome& outcome) {
  outcome = {};
  const std::uint64_t max_body = req.max_body_bytes.value_or(options.max_body_bytes);
  const auto ex = co_await asio::this_coro::executor;  // the connection's strand
  auto ctl = std::make_shared<H1Control>(ex);
  ctl->conn = &c;
  CancelToken::Registration registration;
  if (req.cancel)
    registration = req.cancel->on_cancel([weak = std::weak_ptr<H1Control>(ctl), ex] {
      asio::post(ex, [weak] {
        auto k = weak.lock();
        if (!k) return;
        k->cancelled = true;
        k->wake.cancel();
        if (k->conn) k->conn->lowest().cancel();
      });
    });
  struct Finish {
    H1Control& ctl;
    BodyFeed* feed;
    ~Finish() {
      ctl.conn = nullptr;
      if (feed) feed->abandon();
    }
  } finish{*ctl, feed.get()};
  auto fail = [&](const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline,
                  std::string_view context) {
    if (ctl->cancelled) return Error(ErrorCode::Cancelled, "the request was cancelled");
    return failure(ec, deadline, context);
  };

  bhttp::request<bhttp::string_body> out;
  static_cast<Fields&>(out.base()) = req.headers;  // first: the fields also hold the start line
  out.method_string(req.method);
  out.target(t.path);
  out.version(11);
  if (out.find(bhttp::field::host) == out.end()) out.set(bhttp::field::host, t.host_header);
  if (!options.user_agent.empty() && out.find(bhttp::field::user_agent) == out.end())
    out.set(bhttp::field::user_agent, options.user_agent);
  if (feed) {
    out.erase(bhttp::field::content_length);
    out.erase(bhttp::field::transfer_encoding);
    if (feed->length) out.content_length(*feed->length);
    else out.chunked(true);
  } else {
    out.body() = req.body;
    out.prepare_payload();
    if (req.body.empty() && (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE"))
      out.erase(bhttp::field::content_length);
    if (req.method == "PUT" || req.method == "POST") out.content_length(req.body.size());
  }
  out.keep_alive(true);

  auto deadline = std::chrono::steady_clock::now() + to.first_byte;
  bool cut_short = false;  // the peer closed while the body was still being sent
  std::optional<Error> send_error;
  if (!feed) {
    c.lowest().expires_at(deadline);
    auto [wec, wn] = co_await c.visit([&](auto& s) { return bhttp::async_write(s, out, kTuple); });
    (void)wn;
    if (wec) co_return std::unexpected(fail(wec, deadline, "sending the request failed"));
  } else {
    bhttp::request_serializer<bhttp::string_body> head(out);
    auto write_deadline = std::chrono::steady_clock::now() + to.write;
    c.lowest().expires_at(write_deadline);
    auto [hec, hn] = co_await c.visit([&](auto& s) { return bhttp::async_write_header(s, head, kTuple); });
    (void)hn;
    if (hec) co_return std::unexpected(fail(hec, write_deadline, "sending the request failed"));
    const bool chunked = !feed->length;
    feed->on_piece = [k = ctl.get()] { k->wake.cancel(); };
    for (;;) {
      // The next piece is asked for only now that the peer has taken the previous one.
      feed->pull(ex);
      while (!feed->piece && !ctl->cancelled) {
        ctl->wake.expires_at(asio::steady_timer::time_point::max());
        co_await ctl->wake.async_wait(kTuple);
      }
      if (ctl->cancelled) co_return std::unexpected(Error(ErrorCode::Cancelled, "the request was cancelled"));
      auto piece = feed->take();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      const std::string& data = **piece;
      if (data.empty()) continue;
      std::string size_line = chunked ? fmt::format("{:x}\r\n", data.size()) : std::string();
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line), asio::buffer(data),
                                                asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
      write_deadline = std::chrono::steady_clock::now() + to.write;
      c.lowest().expires_at(write_deadline);
      auto [wec, wn] = co_await c.visit([&](auto& s) { return asio::async_write(s, buffers, kTuple); });
      (void)wn;
      if (wec) {
        auto e = fail(wec, write_deadline, "sending the request body failed");
        if (e.code() == ErrorCode::Timeout) e = Error(ErrorCode::Timeout, "sending the request body timed out");
        // A peer that closed may have answered first (a refusal before reading the body).
        if (e.code() != ErrorCode::Closed && e.code() != ErrorCode::Io) co_return std::unexpected(e);
        send_error = std::move(e);
        cut_short = true;
        break;
      }
    }
    if (chunked && !cut_short) {
      // The last chunk, then the trailer section (empty without trailers).
      std::string last = "0\r\n";
      if (req.body_trailers)
        for (const auto& f : req.body_trailers())
          if (trailer_allowed(f.name_string(), f.value()))
            last += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
      last += "\r\n";
      write_deadline = std::chrono::steady_clock::now() + to.write;
      c.lowest().expires_at(write_deadline);
      auto [wec, wn] = co_await c.visit([&](auto& s) { return asio::async_write(s, asio::buffer(last), kTuple); });
      (void)wn;
      if (wec) co_return std::unexpected(fail(wec, write_deadline, "sending the request body failed"));
    }
    deadline = std::chrono::steady_clock::now() + to.first_byte;
  }

  // Interim answers (100 Continue and the like) are skipped; the final one follows.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    c.lowest().expires_at(deadline);
    auto [hec, hn] = co_await c.visit([&](auto& s) { return bhttp::async_read_header(s, c.buffer, *parser, kTuple); });
    (void)hn;
    if (hec) {
      if (send_error) co_return std::unexpected(*send_error);
      outcome.got_bytes = c.buffer.size() > 0;
      co_return std::unexpected(fail(hec, deadline, "reading the response header failed"));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  outcome.got_bytes = true;
  ClientResponse res;
  res.status = parser->get().result_int();
  res.version = parser->get().version();
  // Trailers of a chunked body land in the parser's fields after the header's own.
  const auto header_fields = static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end()));
  if (req.on_head) {
    ClientResponse head;
    head.status = res.status;
    head.version = res.version;
    head.headers = parser->get().base();
    req.on_head(head);
  }
  std::string body;
  std::uint64_t streamed = 0;
  std::array<char, 16 * 1024> chunk;
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto read_deadline = std::chrono::steady_clock::now() + to.between_bytes;
    c.lowest().expires_at(read_deadline);
    auto [rec, rn] = co_await c.visit([&](auto& s) { return bhttp::async_read_some(s, c.buffer, *parser, kTuple); });
    (void)rn;
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return std::unexpected(fail(rec, read_deadline, "reading the response body failed"));
    std::size_t got = chunk.size() - parser->get().body().size;
    if (got == 0) continue;
    if (req.body_sink) {
      streamed += got;
      if (streamed > max_body)
        co_return std::unexpected(Error(ErrorCode::TooLarge, "the response body is larger than allowed"));
      // No deadline while the taker holds the piece: the socket is simply not read meanwhile.
      c.lowest().expires_never();
      if (!co_await req.body_sink(std::string(chunk.data(), got))) co_return res;  // not reusable
      if (ctl->cancelled) co_return std::unexpected(Error(ErrorCode::Cancelled, "the request was cancelled"));
    } else if (req.on_body) {
      if (!req.on_body(std::string_view(chunk.data(), got))) co_return res;  // not reusable
    } else {
      if (body.size() + got > max_body)
        co_return std::unexpected(Error(ErrorCode::TooLarge, "the response body is larger than allowed"));
      body.append(chunk.data(), got);
    }
  }
  outcome.reusable = parser->get().keep_alive() && !cut_short;
  auto& fields = parser->get().base();
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > header_fields) {
    std::size_t i = 0;
    for (const auto& f : fields) {
      if (i++ < header_fields) res.headers.insert(f.name_string(), f.value());
      else res.trailers.insert(f.name_string(), f.value());
    }
  } else {
    res.headers = std::move(fields);
  }
  res.body = std::move(body);
  co_return res;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [key, session] : impl_->h2) session->close();
}

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->executor = std::move(executor);
  boost::system::error_code ec;
  impl->tls.set_default_verify_paths(ec);
  if (!options.ca_file.empty()) {
    impl->tls.load_verify_file(options.ca_file, ec);
    if (ec)
      return std::unexpected(
          Error(ErrorCode::Tls, fmt::format("cannot read the CA file {}: {}", options.ca_file, ec.message())));
  }
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

asio::awaitable<Result<ClientResponse>> Client::send(ClientRequest request) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();  // outlive the call
  if (request.deadline) {
    // The whole request races one timer: when it fires first, the request is cancelled through
    // its own token (which the caller's token, if any, also cancels) and reported as a time-out.
    const auto limit = *request.deadline;
    request.deadline.reset();
    CancelToken inner;
    CancelToken::Registration outer;
    if (request.cancel) outer = request.cancel->on_cancel([inner] { inner.cancel(); });
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    timer->async_wait([inner, fired](const boost::system::error_code& ec) {
      if (ec) return;
      fired->store(true);
      inner.cancel();
    });
    request.cancel = inner;
    auto op = send(std::move(request));
    auto res = co_await std::move(op);
    timer->cancel();
    if (!res && res.error().code() == ErrorCode::Cancelled && fired->load())
      co_return std::unexpected(
          Error(ErrorCode::Timeout, fmt::format("the request did not complete within {} ms", limit.count())));
    co_return res;
  }
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  const Timeouts to = request.timeouts.value_or(impl_->options.timeouts);
  const std::string key = target->key();
  auto cancelled = [] { return std::unexpected(Error(ErrorCode::Cancelled, "the request was cancelled")); };
  if (request.cancel && request.cancel->cancelled()) co_return cancelled();
  std::shared_ptr<BodyFeed> feed;
  if (request.body_source) feed = std::make_shared<BodyFeed>(std::move(request.body_source), request.body_length);
  // A kept connection may have been closed by the server meanwhile; if it fails before any byte
  // of an answer (and before any of a streamed body was taken from its producer), the request
  // goes once more over a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool may_repeat = attempt == 0;
    if (auto h2 = impl_->h2_session(key)) {
      auto res = co_await asio::co_spawn(h2->executor(), h2->request(request, *target, to, feed), asio::use_awaitable);
      if (!res && res.error().code() == ErrorCode::Closed && may_repeat && !(feed && feed->started)) continue;
      co_return res;
    }
    auto conn = impl_->take(key);
    bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<Connection>> fresh;
      if (request.cancel) {
        auto raced = co_await (impl_->connect(*target, to) || request.cancel->wait());
        if (raced.index() == 1) co_return cancelled();
        fresh = std::move(std::get<0>(raced));
      } else {
        fresh = co_await impl_->connect(*target, to);
      }
      if (!fresh) co_return std::unexpected(fresh.error());
      conn = std::move(*fresh);
      if (conn->h2) {
        auto session = std::make_shared<H2ClientSession>(std::move(conn), target->tls, impl_->options.max_body_bytes);
        // Nothing else knows the session yet, so it may be started from here.
        if (!session->start()) co_return std::unexpected(Error(ErrorCode::Protocol, "cannot start an HTTP/2 session"));
        bool shared = false;
        {
          // Concurrent first requests may each have opened one: the first registered stays, the
          // others serve only their own request and then close.
          std::lock_guard lock(impl_->mutex);
          auto& slot = impl_->h2[key];
          if (!slot || !slot->usable()) slot = session, shared = true;
        }
        auto res = co_await asio::co_spawn(session->executor(), session->request(request, *target, to, feed),
                                           asio::use_awaitable);
        if (!shared) session->close();
        co_return res;
      }
    }
    // The exchange runs on the connection's strand, where its time-outs and cancellation act.
    H1Outcome outcome;
    auto res = co_await asio::co_spawn(conn->lowest().get_executor(),
                                       impl_->exchange(*conn, *target, request, feed, to, outcome), asio::use_awaitable);
    if (!res && reused && !outcome.got_bytes && may_repeat && !(feed && feed->started) &&
        res.error().code() != ErrorCode::Timeout && res.error().code() != ErrorCode::Cancelled)
      continue;
    if (res && outcome.reusable && conn->buffer.size() == 0) impl_->give_back(key, std::move(conn));
    co_return res;
  }
  co_return std::unexpected(Error(ErrorCode::Closed, "the connection was closed"));
}

Result<ClientResponse> fetch(ClientRequest request, ClientOptions options) {
  asio::io_context io;
  auto client = Client::create(io.get_executor(), std::move(options));
  if (!client) return std::unexpected(client.error());
  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(io, (*client)->send(std::move(request)),
                 [&out, &client](std::exception_ptr failed, Result<ClientResponse> res) {
                   if (failed) out = std::unexpected(Error(ErrorCode::Io, "the request failed unexpectedly"));
                   else out = std::move(res);
                   // A kept HTTP/2 connection would keep the loop running: the client closes it.
                   client->reset();
                 });
  io.run();
  if (!out) return std::unexpected(Error(ErrorCode::Io, "the request did not complete"));
  return std::move(*out);
}

}  // namespace net::http
