#include "net/client.h"

#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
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

#include "h2_client.inc"

}  // namespace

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
    std::lock_guard lock(mutex);
    auto& q = idle[key];
    if (q.size() >= options.max_idle_per_host) q.pop_front();
    q.push_back(std::move(c));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const Target& t, const Timeouts& to);
  asio::awaitable<Result<ClientResponse>> exchange(Connection& c, const Target& t, ClientRequest& req,
                                                   const Timeouts& to, bool& reusable, bool& got_bytes);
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
                                                               const Timeouts& to, bool& reusable, bool& got_bytes) {
  reusable = false;
  got_bytes = false;
  bhttp::request<bhttp::string_body> out;
  static_cast<Fields&>(out.base()) = req.headers;  // first: the fields also hold the start line
  out.method_string(req.method);
  out.target(t.path);
  out.version(11);
  if (out.find(bhttp::field::host) == out.end()) out.set(bhttp::field::host, t.host_header);
  if (!options.user_agent.empty() && out.find(bhttp::field::user_agent) == out.end())
    out.set(bhttp::field::user_agent, options.user_agent);
  out.body() = req.body;
  out.prepare_payload();
  if (req.body.empty() && (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE"))
    out.erase(bhttp::field::content_length);
  if (req.method == "PUT" || req.method == "POST") out.content_length(req.body.size());
  out.keep_alive(true);

  auto deadline = std::chrono::steady_clock::now() + to.first_byte;
  c.lowest().expires_at(deadline);
  auto [wec, wn] = co_await c.visit([&](auto& s) { return bhttp::async_write(s, out, kTuple); });
  (void)wn;
  if (wec) co_return std::unexpected(failure(wec, deadline, "sending the request failed"));

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  if (req.method == "HEAD") parser.skip(true);
  c.lowest().expires_at(deadline);
  auto [hec, hn] = co_await c.visit([&](auto& s) { return bhttp::async_read_header(s, c.buffer, parser, kTuple); });
  (void)hn;
  if (hec) {
    got_bytes = c.buffer.size() > 0;
    co_return std::unexpected(failure(hec, deadline, "reading the response header failed"));
  }
  got_bytes = true;
  ClientResponse res;
  res.status = parser.get().result_int();
  res.version = parser.get().version();
  std::string body;
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto read_deadline = std::chrono::steady_clock::now() + to.between_bytes;
    c.lowest().expires_at(read_deadline);
    auto [rec, rn] = co_await c.visit([&](auto& s) { return bhttp::async_read_some(s, c.buffer, parser, kTuple); });
    (void)rn;
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return std::unexpected(failure(rec, read_deadline, "reading the response body failed"));
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got == 0) continue;
    if (req.on_body) {
      if (!req.on_body(std::string_view(chunk.data(), got))) co_return res;  // not reusable
    } else {
      if (body.size() + got > options.max_body_bytes)
        co_return std::unexpected(Error(ErrorCode::TooLarge, "the response body is larger than allowed"));
      body.append(chunk.data(), got);
    }
  }
  reusable = parser.get().keep_alive();
  res.headers = std::move(parser.get().base());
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
  auto self = shared_from_this();  // outlive the call
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  const Timeouts to = request.timeouts.value_or(impl_->options.timeouts);
  const std::string key = target->key();
  // A kept connection may have been closed by the server meanwhile; if it fails before any byte
  // of an answer, the request goes once more over a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto h2 = impl_->h2_session(key)) {
      auto res = co_await asio::co_spawn(h2->executor(), h2->request(request, *target, to), asio::use_awaitable);
      if (!res && res.error().code() == ErrorCode::Closed && attempt == 0) continue;
      co_return res;
    }
    auto conn = impl_->take(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await impl_->connect(*target, to);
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
        auto res = co_await asio::co_spawn(session->executor(), session->request(request, *target, to),
                                           asio::use_awaitable);
        if (!shared) session->close();
        co_return res;
      }
    }
    bool reusable = false, got_bytes = false;
    auto res = co_await impl_->exchange(*conn, *target, request, to, reusable, got_bytes);
    if (!res && reused && !got_bytes && res.error().code() != ErrorCode::Timeout) continue;
    if (res && reusable && conn->buffer.size() == 0) impl_->give_back(key, std::move(conn));
    co_return res;
  }
  co_return std::unexpected(Error(ErrorCode::Closed, "the connection was closed"));
}

Result<ClientResponse> fetch(ClientRequest request, ClientOptions options) {
  asio::io_context io;
  auto client = Client::create(io.get_executor(), std::move(options));
  if (!client) return std::unexpected(client.error());
  auto f = asio::co_spawn(io, (*client)->send(std::move(request)), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace net::http
