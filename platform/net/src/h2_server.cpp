// HTTP/2 (prior knowledge) on a server connection, over nghttp2's server session.
//
// Everything runs on the connection's strand: a reader task feeds received bytes to the session,
// a writer task drains the session's output whenever it is woken, and one task per request runs
// the handler and submits its response. nghttp2 is never touched from two threads.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "connection.h"
#include "support/ascii.h"
#include "telemetry/log.h"

namespace net::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct H2Stream {
  std::int32_t id = 0;
  Request request;
  std::size_t header_bytes = 0;
  // The header time-out runs from the stream's first HEADERS frame until its header block ends.
  std::chrono::steady_clock::time_point header_begun = std::chrono::steady_clock::now();
  bool header_done = false;
  bool dispatched = false;
  bool closed = false;
  bool refused = false;  // answered by the server itself (too large)
  // The most body bytes this stream may carry: the handler's choice once the header is complete.
  std::uint64_t body_limit = 0;
  // Request body. Whole-body streams collect it in `request.body` and give the flow-control
  // window back at once; streaming ones keep what arrived in `inbox` until the handler reads it
  // and open the window by what it read, so the client sends no faster than the handler reads.
  bool streaming = false;
  bool request_ended = false;  // END_STREAM received
  std::uint64_t body_received = 0;
  std::string inbox;
  std::size_t inbox_offset = 0;
  std::optional<Error> body_error;
  // Received but not yet given back to the client's stream window.
  std::uint64_t withheld = 0;
  // After the answer: the rest of the body is received and dropped, up to an allowance.
  bool discarding = false;
  std::uint64_t discard_left = 0;
  std::shared_ptr<asio::steady_timer> body_wake;
  // Since when the server has been ready for more body bytes without receiving any.
  std::chrono::steady_clock::time_point body_waiting_since = std::chrono::steady_clock::now();
  std::size_t unread() const { return inbox.size() - inbox_offset; }
  void wake_body() {
    if (body_wake) body_wake->cancel();
  }
  // Response body: `pending` is what the data provider hands out next.
  std::string pending;
  std::function<Fields()> trailers;  // asked at the body's end, sent as trailing HEADERS
  std::size_t offset = 0;
  bool eof = false;
  BodySource source;
  bool pulling = false;
  std::shared_ptr<asio::steady_timer> pull_wake;
  // The frames of the answer so far, told to `on_sent` when it has ended.
  std::uint64_t sent_bytes = 0;
  std::shared_ptr<SentBytes> on_sent;
  void report_sent() {
    if (!on_sent) return;
    auto meter = std::move(on_sent);
    meter->sent(sent_bytes);
  }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Server::Connection> c)
      : conn_(std::move(c)), c_(*conn_), wake_(c_.stream.get_executor()) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* user);

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void dispatch(std::shared_ptr<H2Stream> s);
  asio::awaitable<void> handle(std::shared_ptr<H2Stream> s);
  asio::awaitable<void> pull(std::shared_ptr<H2Stream> s);
  void submit(H2Stream& s, Response& res);
  void refuse(H2Stream& s, unsigned status, std::string_view text);
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog();
  void wake() { wake_.cancel(); }
  void start_streaming(const std::shared_ptr<H2Stream>& s);
  bool declared_too_large(const H2Stream& s) const {
    auto length = content_length(s.request.headers);
    return length && *length > s.body_limit;
  }
  static std::optional<std::uint64_t> content_length(const Fields& headers) {
    auto it = headers.find(boost::beast::http::field::content_length);
    if (it == headers.end()) return std::nullopt;
    std::uint64_t n = 0;
    auto v = it->value();
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) return std::nullopt;
    return n;
  }
  void check_body_pauses();
  friend class H2Body;
  bool done() const { return session_ == nullptr || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)); }

  std::shared_ptr<Server::Connection> conn_;  // tasks of this session keep the connection alive
  Server::Connection& c_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer wake_;
  asio::steady_timer idle_{c_.stream.get_executor()};
  bool stopped_ = false;
  bool writer_done_ = false;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  // As on HTTP/1.1, a new connection has the header time-out to complete its first request's
  // header; a client that only opens connections (or trickles frames) does not hold them open.
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  bool first_header_done_ = false;
  bool header_timed_out() const;
};

H2Session* self_of(void* user) { return static_cast<H2Session*>(user); }

// An authority without the scheme's default port, which names the same server as without it
// ("a.example:80" is "a.example" over http).
std::string_view without_default_port(std::string_view authority, std::string_view scheme) {
  const std::string_view port = boost::beast::iequals(scheme, "https") ? ":443" : ":80";
  if (!authority.ends_with(port)) return authority;
  const std::string_view host = authority.substr(0, authority.size() - port.size());
  // "::1:80" is no host and port; "[::1]:80" is.
  if (host.find(':') != std::string_view::npos && !host.ends_with(']')) return authority;
  return host;
}

bool same_server(std::string_view a, std::string_view b, std::string_view scheme) {
  return boost::beast::iequals(without_default_port(a, scheme), without_default_port(b, scheme));
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = self_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  s->request.version = 20;
  s->request.scheme = "http";
  s->request.connection = self->c_.ctx;
  self->streams_.emplace(s->id, std::move(s));
  return 0;
}

int H2Session::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = self_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = self->find(frame->hd.stream_id);
  if (!s || s->dispatched) return 0;  // trailers of a request already handed over are dropped
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->c_.options().max_header_bytes) {
    if (!s->refused) self->refuse(*s, 431, "Request Header Fields Too Large");
    (void)session;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s->request;
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.host = v;
    else if (n == ":scheme") r.scheme = v;
    return 0;
  }
  if (n == "host") {
    // A host field that names another server than :authority (or than a host field before it)
    // makes the request malformed: a proxy in front may have routed or checked it by the other.
    if (!r.host.empty() && !same_server(r.host, v, r.scheme)) {
      if (!s->refused) self->refuse(*s, 400, "Bad Request");
      return 0;
    }
    r.host = v;
  }
  r.headers.insert(n, v);
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                             void* user) {
  auto* self = self_of(user);
  // The connection window is given back at once: one slow stream must not stall the others.
  nghttp2_session_consume_connection(session, len);
  auto s = self->find(stream_id);
  if (!s) return 0;
  if (s->discarding) {
    if (len > s->discard_left) {
      s->discarding = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      return 0;
    }
    s->discard_left -= len;
    s->body_waiting_since = std::chrono::steady_clock::now();
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  // Refused or failed streams are not given their window back until their answer is out.
  if (s->refused || s->body_error) {
    s->withheld += len;
    return 0;
  }
  if (s->body_received + len > s->body_limit) {
    if (s->streaming) {
      s->body_error = Error(ErrorCode::TooLarge, "the request body is larger than allowed");
      s->wake_body();
    } else {
      s->request.body.clear();
      self->refuse(*s, 413, "Payload Too Large");
    }
    return 0;
  }
  s->body_received += len;
  s->body_waiting_since = std::chrono::steady_clock::now();
  if (s->streaming) {
    s->inbox.append(reinterpret_cast<const char*>(data), len);
    s->withheld += len;
    s->wake_body();
  } else {
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    nghttp2_session_consume_stream(session, stream_id, len);
  }
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = self_of(user);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (auto s = self->find(frame->hd.stream_id); s && !s->header_done) {
      s->header_done = true;
      s->body_waiting_since = std::chrono::steady_clock::now();
      self->first_header_done_ = true;
      s->body_limit = self->c_.handler().body_limit(s->request).value_or(self->c_.options().max_body_bytes);
      if (!s->refused && self->declared_too_large(*s)) self->refuse(*s, 413, "Payload Too Large");
      if (!s->refused && self->c_.handler().streams_body(s->request)) self->start_streaming(s);
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto s = self->find(frame->hd.stream_id);
    if (s) {
      s->request_ended = true;
      s->wake_body();
    }
    if (s && !s->dispatched && !s->refused) self->dispatch(std::move(s));
  }
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = self_of(user);
  auto it = self->streams_.find(stream_id);
  if (it != self->streams_.end()) {
    it->second->closed = true;
    it->second->report_sent();
    if (it->second->pull_wake) it->second->pull_wake->cancel();
    it->second->wake_body();
    self->streams_.erase(it);
  }
  return 0;
}

// Once the answer is complete, a request body the client is still sending is not wanted any more
// (the handler did not read it, or it was refused). Resetting the stream at once is what the
// protocol allows, but some clients then drop the answer they already have; so the rest is
// received and dropped, up to an allowance, and only a longer body gets the reset.
int H2Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.stream_id == 0) return 0;
  auto s = self_of(user)->find(frame->hd.stream_id);
  if (!s) return 0;
  constexpr std::uint64_t kFrameHeader = 9;
  s->sent_bytes += kFrameHeader + frame->hd.length;
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (ends || frame->hd.type == NGHTTP2_RST_STREAM) s->report_sent();
  if (!ends || s->request_ended) return 0;
  constexpr std::uint64_t kDiscardAllowance = 4 << 20;
  s->discarding = true;
  s->discard_left = kDiscardAllowance;
  s->inbox.clear();
  s->inbox_offset = 0;
  s->body_waiting_since = std::chrono::steady_clock::now();
  if (s->withheld > 0) nghttp2_session_consume_stream(session, s->id, static_cast<std::size_t>(s->withheld));
  s->withheld = 0;
  return 0;
}

// The body of one HTTP/2 request as the handler reads it. Holds the stream weakly: the stream
// holds the request, which holds this.
class H2Body final : public RequestBody, public std::enable_shared_from_this<H2Body> {
 public:
  H2Body(std::weak_ptr<H2Session> session, std::weak_ptr<H2Stream> stream, asio::any_io_executor ex,
         std::optional<std::uint64_t> length)
      : session_(std::move(session)), stream_(std::move(stream)), ex_(std::move(ex)), length_(length) {}

  asio::awaitable<Result<std::optional<std::string>>> read(std::size_t max) override {
    if ((co_await asio::this_coro::executor) == ex_) co_return co_await read_here(max);
    co_return co_await asio::co_spawn(ex_, [self = shared_from_this(), max] { return self->read_here(max); },
                                      asio::use_awaitable);
  }
  std::optional<std::uint64_t> content_length() const override { return length_; }
  std::size_t buffered() const override {
    auto s = stream_.lock();
    return s ? s->unread() : 0;
  }
  void cancel() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->cancelled_ = true;
      if (auto s = self->stream_.lock()) s->wake_body();
    });
  }

 private:
  asio::awaitable<Result<std::optional<std::string>>> read_here(std::size_t max) {
    max = std::max<std::size_t>(max, 1);
    for (;;) {
      if (cancelled_) co_return std::unexpected(Error(ErrorCode::Closed, "the reader stopped reading the body"));
      auto s = stream_.lock();
      auto session = session_.lock();
      if (!s || s->discarding) co_return std::unexpected(Error(ErrorCode::Closed, "the request is over"));
      if (s->unread() > 0) {
        std::size_t n = std::min(max, s->unread());
        std::string chunk = s->inbox.substr(s->inbox_offset, n);
        s->inbox_offset += n;
        if (s->inbox_offset == s->inbox.size()) {
          s->inbox.clear();
          s->inbox_offset = 0;
          s->body_waiting_since = std::chrono::steady_clock::now();
        }
        if (session && !session->stopped_ && !s->closed && !s->discarding) {
          s->withheld -= std::min<std::uint64_t>(s->withheld, n);
          nghttp2_session_consume_stream(session->session_, s->id, n);  // the client may send this much more
          session->wake();
        }
        co_return chunk;
      }
      if (s->body_error) co_return std::unexpected(*s->body_error);
      if (s->request_ended) co_return std::nullopt;
      if (s->closed || !session || session->stopped_)
        co_return std::unexpected(Error(ErrorCode::Closed, "the client ended the request before its body was complete"));
      auto wake = s->body_wake;
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(kTuple);
    }
  }

  std::weak_ptr<H2Session> session_;
  std::weak_ptr<H2Stream> stream_;
  asio::any_io_executor ex_;
  std::optional<std::uint64_t> length_;
  bool cancelled_ = false;
};

void H2Session::start_streaming(const std::shared_ptr<H2Stream>& s) {
  s->streaming = true;
  s->body_wake = std::make_shared<asio::steady_timer>(c_.stream.get_executor());
  s->request.body_stream =
      std::make_shared<H2Body>(weak_from_this(), s, c_.stream.get_executor(), content_length(s->request.headers));
  dispatch(s);
}

// A client that stops sending a request body for the idle time-out while the server waits for
// it gets that stream reset; the connection and its other streams go on.
void H2Session::check_body_pauses() {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = c_.options().idle_timeout;
  std::vector<std::shared_ptr<H2Stream>> late;
  for (auto& [id, s] : streams_)
    if (s->header_done && !s->request_ended && !s->closed && s->unread() == 0 &&
        (s->discarding || (!s->refused && !s->body_error)) && now - s->body_waiting_since > limit)
      late.push_back(s);
  for (auto& s : late) {
    s->discarding = false;
    s->body_error = Error(ErrorCode::Timeout, "the client paused longer than the idle time-out while sending the body");
    s->wake_body();
    KELV_LOG_DEBUG(c_.options().log_target, "request body paused too long; stream reset", {{"stream", std::to_string(s->id)}});
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  }
  if (!late.empty()) wake();
}

// At the body's end: the trailers go as a HEADERS frame that ends the stream instead.
void end_with_trailers(nghttp2_session* session, std::int32_t id, H2Stream& s, uint32_t* data_flags) {
  if (!s.trailers) return;
  std::vector<std::string> store;
  std::vector<nghttp2_nv> nva;
  const Fields fields = s.trailers();
  store.reserve(2 * static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
  for (const auto& f : fields) {
    if (!trailer_allowed(f.name_string(), f.value())) continue;
    std::string name = support::ascii::lower(f.name_string());
    store.push_back(std::move(name));
    const std::string& n = store.back();
    store.emplace_back(f.value());
    const std::string& v = store.back();
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  if (!nva.empty() && nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0)
    *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
}

ssize_t H2Session::read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* data_flags,
                             nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::size_t left = s->pending.size() - s->offset;
  if (left == 0) {
    if (s->eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      end_with_trailers(session, id, *s, data_flags);
      return 0;
    }
    if (s->pull_wake) s->pull_wake->cancel();  // ask the streaming task for the next chunk
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(left, length);
  std::memcpy(buf, s->pending.data() + s->offset, n);
  s->offset += n;
  if (s->offset == s->pending.size()) {
    s->pending.clear();
    s->offset = 0;
    if (s->eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      end_with_trailers(session, id, *s, data_flags);
    } else if (s->pull_wake) {
      s->pull_wake->cancel();
    }
  }
  return static_cast<ssize_t>(n);
}

void H2Session::dispatch(std::shared_ptr<H2Stream> s) {
  s->dispatched = true;
  asio::co_spawn(c_.stream.get_executor(),
                 [self = shared_from_this(), s = std::move(s)]() mutable { return self->handle(std::move(s)); },
                 asio::detached);
}

asio::awaitable<void> H2Session::handle(std::shared_ptr<H2Stream> s) {
  Response res = co_await call_handler(c_.handler(), s->request, c_.options().log_target);
  if (s->closed || stopped_) co_return;
  if (res.abort) {
    // No answer for this request; the connection's other streams go on.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    wake();
    co_return;
  }
  submit(*s, res);
  wake();
}

// What the source of a bodyless answer still gives is read to its end and dropped: a handler may
// go on working behind it.
asio::awaitable<void> drain_source(BodySource source, std::string log_target) {
  try {
    while (co_await source()) {
    }
  } catch (const std::exception& e) {
    KELV_LOG_ERROR(log_target, "response body stream failed", {{"error", e.what()}});
  }
}

std::vector<nghttp2_nv> make_headers(const std::string& status, const Fields& fields, std::vector<std::string>& names) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(1 + std::distance(fields.begin(), fields.end()));
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const auto& f : fields) {
    // HTTP/2 forbids connection-specific fields, and names must be lower case.
    auto name = f.name_string();
    if (boost::beast::iequals(name, "connection") || boost::beast::iequals(name, "keep-alive") ||
        boost::beast::iequals(name, "transfer-encoding") || boost::beast::iequals(name, "upgrade") ||
        boost::beast::iequals(name, "proxy-connection"))
      continue;
    std::string lower = support::ascii::lower(name);
    names.push_back(std::move(lower));
    nva.push_back(nv(names.back(), f.value()));
  }
  return nva;
}

void H2Session::submit(H2Stream& s, Response& res) {
  std::string status = std::to_string(res.status);
  std::vector<std::string> names;
  names.reserve(16);
  // 204 and 304 answers end at their header, without a length (a 204 with one is malformed and
  // the client resets the stream); their body, or what their source gives, is dropped.
  const bool bodyless = res.status == 204 || res.status == 304;
  if (bodyless) {
    res.headers.erase(boost::beast::http::field::content_length);
    res.body.clear();
    if (res.stream)
      asio::co_spawn(c_.stream.get_executor(), drain_source(std::move(res.stream), c_.options().log_target),
                     asio::detached);
    res.stream = nullptr;
    res.trailers = nullptr;
  } else if (!res.stream && res.headers.find(boost::beast::http::field::content_length) == res.headers.end() &&
             s.request.method != "HEAD") {
    res.headers.set(boost::beast::http::field::content_length, std::to_string(res.body.size()));
  }
  if (res.headers.find(boost::beast::http::field::date) == res.headers.end())
    res.headers.set(boost::beast::http::field::date, current_http_date());
  // `names` must not reallocate while nva points into it.
  names.reserve(std::distance(res.headers.begin(), res.headers.end()) + 1);
  auto nva = make_headers(status, res.headers, names);
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &H2Session::read_body;
  const bool streaming = static_cast<bool>(res.stream);
  s.trailers = std::move(res.trailers);
  s.on_sent = std::move(res.on_sent);
  if (streaming) {
    s.source = std::move(res.stream);
    s.pull_wake = std::make_shared<asio::steady_timer>(c_.stream.get_executor());
  } else {
    s.pending = std::move(res.body);
    s.eof = true;
  }
  bool no_body = s.request.method == "HEAD" || (!streaming && s.pending.empty());
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
  if (rv != 0) return;
  if (s.source)
    asio::co_spawn(c_.stream.get_executor(), [self = shared_from_this(), st = find(s.id)]() { return self->pull(st); },
                   asio::detached);
}

asio::awaitable<void> H2Session::pull(std::shared_ptr<H2Stream> s) {
  if (!s) co_return;
  while (!s->closed && !stopped_) {
    if (s->pending.size() == s->offset) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await s->source();
      } catch (const std::exception& e) {
        KELV_LOG_ERROR(c_.options().log_target, "response body stream failed", {{"error", e.what()}});
        if (!s->closed && !stopped_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        wake();
        co_return;
      }
      if (s->closed || stopped_) co_return;
      if (chunk) s->pending = std::move(*chunk), s->offset = 0;
      else s->eof = true;
      nghttp2_session_resume_data(session_, s->id);
      wake();
      if (s->eof) co_return;
    }
    s->pull_wake->expires_at(asio::steady_timer::time_point::max());
    co_await s->pull_wake->async_wait(kTuple);
  }
}

void H2Session::refuse(H2Stream& s, unsigned status, std::string_view text) {
  s.refused = true;
  Response res = Response::text(status, std::string(text));
  submit(s, res);
  wake();
}

asio::awaitable<void> H2Session::writer() {
  std::string out;
  while (!stopped_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        stopped_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      // A write that cannot finish in time means the peer stopped reading.
      asio::steady_timer guard(c_.stream.get_executor(), c_.options().write_timeout);
      guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) c_.stream.socket().cancel();
      });
      auto [ec, n] = co_await asio::async_write(c_.stream.socket(), asio::buffer(out), kTuple);
      guard.cancel();
      if (ec) {
        stopped_ = true;
        break;
      }
      c_.ctx->bytes_written.fetch_add(n, std::memory_order_relaxed);
      last_activity_ = std::chrono::steady_clock::now();
      continue;  // more may be queued
    }
    if (done()) break;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kTuple);
  }
  stopped_ = true;
  writer_done_ = true;
  boost::system::error_code ec;
  c_.stream.socket().cancel(ec);  // end the reader
}

bool H2Session::header_timed_out() const {
  const auto limit = c_.options().header_timeout;
  const auto now = std::chrono::steady_clock::now();
  if (!first_header_done_ && now - opened_ > limit) return true;
  return std::any_of(streams_.begin(), streams_.end(),
                     [&](const auto& e) { return !e.second->header_done && now - e.second->header_begun > limit; });
}

// A request header left incomplete for the header time-out closes the connection; with no open
// stream for the idle time-out, the connection says goodbye.
asio::awaitable<void> H2Session::watchdog() {
  using std::chrono::milliseconds;
  // Checked a few times per time-out, so short time-outs still hold roughly.
  const auto shortest = std::min(c_.options().header_timeout, c_.options().idle_timeout);
  const auto period = std::clamp(std::chrono::duration_cast<milliseconds>(shortest) / 4, milliseconds(10), milliseconds(250));
  while (!stopped_) {
    idle_.expires_after(period);
    auto [ec] = co_await idle_.async_wait(kTuple);
    if (ec || stopped_) co_return;
    check_body_pauses();
    const bool header_late = header_timed_out();
    if (header_late) c_.report_error("timed out reading the request header");
    if (header_late ||
        (streams_.empty() && std::chrono::steady_clock::now() - last_activity_ > c_.options().idle_timeout)) {
      if (c_.on_shutdown) c_.on_shutdown();
      boost::system::error_code ignore;
      c_.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignore);
      c_.stream.socket().cancel(ignore);
      co_return;
    }
  }
}

asio::awaitable<void> H2Session::run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Session::on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what was consumed (see on_data_chunk and H2Body).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c_.options().h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);

  c_.on_shutdown = [this] {
    if (stopped_ || !session_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
  };

  auto ex = c_.stream.get_executor();
  asio::co_spawn(ex, [self = shared_from_this()]() { return self->writer(); }, asio::detached);

  asio::co_spawn(ex, [self = shared_from_this()]() { return self->watchdog(); }, asio::detached);

  auto& buf = c_.buffer;
  while (!stopped_) {
    if (buf.size() > 0) {
      auto data = buf.data();
      ssize_t n = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data.data()), data.size());
      if (n < 0) {
        c_.report_error(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n))));
        break;
      }
      buf.consume(static_cast<std::size_t>(n));
      wake();
    }
    if (done()) break;
    auto [ec, got] = co_await c_.stream.socket().async_read_some(buf.prepare(16 * 1024), kTuple);
    if (ec) break;
    buf.commit(got);
    last_activity_ = std::chrono::steady_clock::now();
  }
  stopped_ = true;
  idle_.cancel();
  wake();
  // Let the writer flush what the session still has (a GOAWAY or last frames) before closing.
  asio::steady_timer wait(ex);
  for (int i = 0; i < 200 && !writer_done_; ++i) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(kTuple);
  }
  for (auto& [id, s] : streams_) {
    s->closed = true;
    if (s->pull_wake) s->pull_wake->cancel();
    s->wake_body();
  }
  streams_.clear();
  c_.on_shutdown = nullptr;
}

}  // namespace

asio::awaitable<void> serve_h2(Server::Connection& c) {
  // Handler tasks may outlive the reading loop; they hold the session (and it the connection)
  // and find `stopped_` set when they come back.
  auto session = std::make_shared<H2Session>(c.shared_from_this());
  co_await session->run();
  co_return;
}

}  // namespace net::http
