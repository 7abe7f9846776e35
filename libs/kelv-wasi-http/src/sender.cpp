/*
 * Turns a guest's outgoing request into an exchange on the HTTP client's executor and the outcome
 * into wasi:http results and error codes. The hooks ask the allow-list first and only then call a
 * sender, which builds the request through client_request. The whole-body path parks or blocks the
 * caller on a mutex-guarded Exchange until the coroutine stores a result. The streamed path
 * returns at once: PendingAnswer is filled at the response head, after which the body arrives
 * through a ResponsePipe. One cancel token ties the guest's handles to the request, so dropping
 * them early stops it.
 */
#include "kelv-wasi-http/sender.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/cancel.h"
#include "net/pool.h"
#include "net/response_pipe.h"
#include "wasm/instance.h"

namespace kelv::wasi_http {

namespace {

namespace asio = boost::asio;
using wasm::component::HttpErrorCase;
using wasm::component::HttpErrorCode;

// Folds only ASCII letters, which makes the comparison independent of the locale. Texts of
// different lengths compare unequal, so a mere prefix of a header name does not match.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Headers the client writes itself from the URL and the body; a guest's copy could contradict
// the framing the client sends.
bool client_owned(std::string_view name) {
  // Compared without regard to case, since header names are case-insensitive: "Content-Length" and
  // "content-length" are both dropped by client_request. Names outside this list pass through to
  // the client.
  for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade"})
    if (iequals(name, own)) return true;
  return false;
}

// Nanoseconds rounded up to whole milliseconds, so a tiny time-out never becomes "none".
std::chrono::milliseconds to_ms(std::uint64_t ns) {
  // 365 days, or 31,536,000,000 ms. The cap keeps huge guest values within a range to which later
  // clock arithmetic can still be applied.
  constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000 * 365;
  // 1 ns becomes 0 + 1 = 1 ms, 1,500,000 ns becomes 1 + 1 = 2 ms, and exactly 2,000,000 ns stays 2
  // ms. Zero stays zero. Testing the remainder avoids the overflow that adding 999,999 before
  // dividing could cause near the top of the range.
  std::uint64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
  return std::chrono::milliseconds(std::min(ms, kMaxMs));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The alert descriptions as the TLS library words its reasons ("<version> alert <description>"
// or, for the newer alerts, "<version> <description>"), with their ids.
struct AlertName {
  // Becomes the payload of TlsAlertReceived, next to the description.
  std::uint8_t id;
  std::string_view name;
};
// The order of the entries does not affect the result, because tls_alert_in scans the whole table
// and keeps the longest match. The names must stay string literals: TlsAlert hands out views of
// them.
constexpr AlertName kAlerts[] = {
    {10, "unexpected message"},     {20, "bad record mac"},          {21, "decryption failed"},
    {22, "record overflow"},        {30, "decompression failure"},   {40, "handshake failure"},
    {41, "no certificate"},         {42, "bad certificate"},         {43, "unsupported certificate"},
    {44, "certificate revoked"},    {45, "certificate expired"},     {46, "certificate unknown"},
    {47, "illegal parameter"},      {48, "unknown ca"},              {49, "access denied"},
    {50, "decode error"},           {51, "decrypt error"},           {60, "export restriction"},
    {70, "protocol version"},       {71, "insufficient security"},   {80, "internal error"},
    {86, "inappropriate fallback"}, {90, "user cancelled"},          {100, "no renegotiation"},
    {109, "missing extension"},     {110, "unsupported extension"},  {111, "certificate unobtainable"},
    {112, "unrecognized name"},     {113, "bad certificate status response"},
    {114, "bad certificate hash value"}, {115, "unknown psk identity"}, {116, "certificate required"},
    {120, "no application protocol"},
};

// One outgoing exchange shared by the parked guest and the client's coroutine.
struct Exchange {
  // Guards the result, the wake-up and the abandoned flag, which the guest's side and the client's
  // executor both touch.
  std::mutex mutex;
  // Used only by a caller that could not be parked; a parked guest is resumed through wake
  // instead.
  std::condition_variable done_cv;
  // Empty until the exchange has ended, with success or failure, so its presence is the test for
  // completion on both sides.
  std::optional<net::Result<net::http::ClientResponse>> result;
  // Stays empty when the caller waits on done_cv, which is why run_exchange checks it before
  // calling.
  std::function<void()> wake;
  bool abandoned = false;  // the guest's execution was destroyed while parked
};

// Runs on the client's executor. The wake-up is called under the exchange's lock, so it cannot
// race with the guest being unwound (wakers post the resumption; they never resume inline).
asio::awaitable<void> run_exchange(std::shared_ptr<net::http::Client> client, net::http::ClientRequest request,
                                   std::shared_ptr<Exchange> exchange) {
  // The parameters are taken by value because this coroutine can outlive the frame of send(), for
  // instance when a parked guest is destroyed. The lock is taken only after the co_await, so it is
  // never held across a suspension.
  auto result = co_await client->send(std::move(request));
  std::lock_guard lock(exchange->mutex);
  // The result must be stored before the wake-up or the notification, because both kinds of waiter
  // look at it as soon as they run again.
  exchange->result = std::move(result);
  if (!exchange->abandoned && exchange->wake) exchange->wake();
  exchange->done_cv.notify_all();
}

// Copies the fields and leaves the client's result intact. A failure passes through error_code.
// run_streamed uses it too, for a request that ended before its head was delivered.
SendResult to_send_result(net::Result<net::http::ClientResponse>& res) {
  if (!res) return std::unexpected(error_code(res.error()));
  wasm::component::HttpResponse out;
  out.status = static_cast<std::uint16_t>(res->status);
  for (const auto& field : res->headers)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body.assign(res->body.begin(), res->body.end());
  for (const auto& field : res->trailers)
    out.trailers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Performs one whole-body exchange and returns when it is over. The Exchange is shared with the
// coroutine, so either side may finish first without leaving the other a dangling reference.
SendResult send(wasm::component::CallContext& cx, const asio::any_io_executor& executor,
                const std::shared_ptr<net::http::Client>& client, net::http::ClientRequest request) {
  auto exchange = std::make_shared<Exchange>();
  // Without a running execution there is nothing to suspend, so the calling thread itself has to
  // wait.
  const bool parkable = cx.host != nullptr && cx.host->execution != nullptr;
  if (!parkable) {
    // This branch blocks its thread, so the executor must be run by another thread; called from
    // the executor's only thread, the wait would never end.
    asio::co_spawn(executor, run_exchange(client, std::move(request), exchange), asio::detached);
    std::unique_lock lock(exchange->mutex);
    // The predicate covers an exchange that finishes before the wait begins, as well as spurious
    // wake-ups.
    exchange->done_cv.wait(lock, [&] { return exchange->result.has_value(); });
    return to_send_result(*exchange->result);
  }
  // Unwinding a destroyed execution runs this destructor: the exchange then wakes nobody.
  struct Abandon {
    std::shared_ptr<Exchange> exchange;
    ~Abandon() {
      std::lock_guard lock(exchange->mutex);
      // On a normal return the result is present and nothing changes. When the execution is
      // unwound first, only the wake-up is suppressed: the coroutine keeps its own reference to
      // the exchange and still stores its result there.
      if (!exchange->result) exchange->abandoned = true;
    }
  } abandon{exchange};
  // The abandon guard is declared before this call so that unwinding from inside the suspension
  // runs its destructor.
  cx.suspend_until([&](std::function<void()> wake) {
    {
      std::lock_guard lock(exchange->mutex);
      // Stored before the coroutine is spawned. In the other order a fast exchange could finish,
      // find no wake-up to call, and leave the guest parked.
      exchange->wake = std::move(wake);
    }
    asio::co_spawn(executor, run_exchange(client, std::move(request), exchange), asio::detached);
  });
  // Declared after the abandon guard and therefore released before it. The guard's destructor
  // locks the same non-recursive mutex, so swapping the two would deadlock on return.
  std::lock_guard lock(exchange->mutex);
  // Covers being resumed by something other than the exchange's completion; dereferencing the
  // empty result would be undefined behaviour.
  if (!exchange->result)
    return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "the outgoing request did not complete", {}});
  return to_send_result(*exchange->result);
}

net::http::Fields fields_of(const wasm::component::HttpHeaders& headers) {
  net::http::Fields out;
  for (const auto& [name, value] : headers) out.insert(name, value);
  return out;
}

wasm::component::HttpHeaders headers_of(const net::http::Fields& fields) {
  wasm::component::HttpHeaders out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The guest's body as the client's streamed upload.
class PipeSink final : public wasm::component::OutgoingBodySink {
 public:
  explicit PipeSink(std::shared_ptr<net::http::BodyPipe> pipe) : pipe_(std::move(pipe)) {}
  std::size_t writable() const override { return pipe_->writable(); }
  bool closed() const override { return pipe_->closed(); }
  // A refusal by the pipe reaches the guest as StreamClosed, carrying the pipe's message as text
  // and its error as the cause.
  std::expected<void, wasm::component::ComponentError> write(std::span<const std::uint8_t> bytes) override {
    auto r = pipe_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!r) {
      return std::unexpected(wasm::component::ComponentError(wasm::component::ComponentErrorCode::StreamClosed,
                                                            std::string(r.error().display()), r.error()));
    }
    return {};
  }
  void finish(const wasm::component::HttpHeaders& trailers) override { pipe_->finish(fields_of(trailers)); }
  // Marks the upload as broken rather than ended, so a partial body is not passed off as a
  // complete one. The code BodySource maps to InternalError in error_code.
  void fail(std::string why) override { pipe_->fail(net::Error(net::ErrorCode::BodySource, std::move(why))); }

 private:
  std::shared_ptr<net::http::BodyPipe> pipe_;
};

// The response body as the guest reads it while it arrives. The guest letting go of it before
// its end (every holder gone) stops the download: the pipe's sink refuses the next piece and the
// request is cancelled, so a client waiting on the socket lets go too.
class PipeSource final : public wasm::component::IncomingBodySource {
 public:
  PipeSource(std::shared_ptr<net::http::ResponsePipe> pipe, net::CancelToken cancel)
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}
  ~PipeSource() override {
    // Asked before the pipe is closed, so that closing cannot influence the answer. A body that
    // was read to its end leaves the token alone.
    const bool unfinished = !pipe_->done();
    pipe_->close();
    if (unfinished) cancel_.cancel();
  }
  // Takes at most what the pipe hands over for max. In any state but Ended and Failed the bytes
  // are passed on and the state of Read keeps its default.
  Read read(std::size_t max) override {
    auto piece = pipe_->read(max);
    Read out;
    using S = net::http::ResponsePipe::State;
    if (piece.state == S::Ended) {
      out.state = Read::State::Ended;
    } else if (piece.state == S::Failed) {
      out.state = Read::State::Failed;
      out.error = failure();
    } else {
      out.bytes.assign(piece.bytes.begin(), piece.bytes.end());
    }
    return out;
  }
  bool ready() const override { return pipe_->readable(); }
  bool done() const override { return pipe_->done(); }
  std::expected<wasm::component::HttpHeaders, HttpErrorCode> trailers() const override {
    // A failed download has no valid trailers, so the failure is reported in their place, with the
    // same code that read() gives.
    if (pipe_->failure()) return std::unexpected(failure());
    return headers_of(pipe_->trailers());
  }
  void discard() override { pipe_->discard(); }

 private:
  HttpErrorCode failure() const {
    auto e = pipe_->failure();
    // The pipe's failure is optional, so the fallback keeps this usable where no error was
    // recorded.
    return e ? error_code(*e) : HttpErrorCode{HttpErrorCase::InternalError, "the response body failed", {}};
  }
  std::shared_ptr<net::http::ResponsePipe> pipe_;
  // A copy of the token given to the client request. Once the answer has been taken, this object
  // alone carries the guest's interest in the download.
  net::CancelToken cancel_;
};

// The answer of a streamed request, filled in on the client's executor: at the response head
// (the body then arrives through a PipeSource), or with the failure. The guest dropping the
// future before the answer cancels the request.
class PendingAnswer final : public wasm::component::PendingResponse {
 public:
  explicit PendingAnswer(net::CancelToken cancel) : cancel_(std::move(cancel)) {}
  // Cancels unless take() has handed the answer over. After that the PipeSource decides about
  // cancelling, so destroying the future must not stop a body that is still being read.
  ~PendingAnswer() override {
    std::lock_guard lock(mutex_);
    if (!taken_) cancel_.cancel();
  }
  bool ready() const override {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // Does not wait: called before ready() is true it returns an error and leaves the state as it
  // was, so a later call can still succeed.
  SendResult take() override {
    std::lock_guard lock(mutex_);
    if (!result_) return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "the response is not there yet", {}});
    SendResult out = std::move(*result_);
    // The slot is refilled rather than emptied. ready() therefore stays true and set() keeps
    // refusing, which is how run_streamed can tell that an answer was already given, even after
    // the guest took it.
    result_ = std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "the response was already taken", {}});
    taken_ = true;
    return out;
  }
  // False when an answer was already set.
  bool set(SendResult r) {
    // Checking and storing happen under one lock, so of two attempts the first wins and the second
    // is reported as refused.
    std::lock_guard lock(mutex_);
    if (result_) return false;
    result_ = std::move(r);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SendResult> result_;
  bool taken_ = false;
  net::CancelToken cancel_;
};

// The answer holds the request's only strong reference to the guest's side; the exchange keeps a
// weak one, so a guest that let go is not kept answering.
asio::awaitable<void> run_streamed(std::shared_ptr<net::http::Client> client, net::http::ClientRequest request,
                                   std::weak_ptr<PendingAnswer> answer, std::shared_ptr<net::http::ResponsePipe> pipe) {
  // For a streamed request this resumes only when the whole exchange is over. By then on_head has
  // normally filled the answer and the body has gone into the pipe.
  auto result = co_await client->send(std::move(request));
  // Ended before its head (a failure): that is the answer. Otherwise the body's end is.
  if (auto a = answer.lock(); a && !a->ready()) {
    // No head was delivered, so there is no PipeSource to report through and the guest learns the
    // outcome from its future.
    a->set(to_send_result(result));
    co_return;
  }
  // The guest reads the end of the body from the pipe. Finishing it hands over the trailers, while
  // failing it makes the next reads report the error instead of a clean end. This also runs when
  // the answer is already gone.
  if (result) pipe->finish(std::move(result->trailers));
  else pipe->fail(result.error());
}

struct SharedIo {
  std::unique_ptr<net::WorkerPool> pool;
  std::shared_ptr<net::http::Client> client;  // default options
};

// One I/O thread for the outgoing requests of every store that has no client of its own. Never
// destroyed: stores may send until the process ends.
SharedIo* shared_io() {
  // Initialising a function-local static is thread-safe, so concurrent first callers share one
  // pool and one client. The result is never null, but its members are when a start failed, and
  // callers must check both. A failed start is not retried.
  static SharedIo* io = [] {
    auto* out = new SharedIo;
    // One thread, because the stream sender needs a single-threaded loop for the client and its
    // pipes.
    auto pool = net::WorkerPool::create("wasi-http-io", 1);
    if (!pool) return out;
    out->pool = std::move(*pool);
    auto client = net::http::Client::create(out->pool->executor(), {});
    if (client) out->client = std::move(*client);
    return out;
  }();
  return io;
}

// The shared client when `options` are the defaults, else a client of its own on the same
// I/O thread; the client's message when it cannot be made.
std::expected<std::shared_ptr<net::http::Client>, std::string> shared_or_own_client(SharedIo& io,
                                                                                    const net::http::ClientOptions& options) {
  // Time-outs are left out of the comparison on purpose of sharing: both callers apply them to
  // each request, so options that differ only there still use the common client and its idle
  // connections.
  const bool defaults = options.ca_file.empty() && options.verify_peer && options.user_agent.empty() &&
                        options.http2 && options.max_idle_per_host == net::http::ClientOptions{}.max_idle_per_host &&
                        options.max_body_bytes == net::http::ClientOptions{}.max_body_bytes;
  if (defaults) return io.client;
  // Needs a pool that started, which both callers check before they get here.
  auto own = net::http::Client::create(io.pool->executor(), options);
  if (!own) return std::unexpected(own.error().display());
  return std::move(*own);
}

}  // namespace

// Builds the request for both the whole-body and the streamed path. The guest's body is copied, so
// the result does not depend on the lifetime of the guest's request.
net::http::ClientRequest client_request(const wasm::component::OutgoingRequest& request,
                                        const net::http::Timeouts& defaults) {
  net::http::ClientRequest out;
  out.method = request.request.method;
  out.url = request.url;
  for (const auto& [name, value] : request.request.headers)
    if (!client_owned(name)) out.headers.insert(name, value);
  out.body.assign(request.request.body.begin(), request.request.body.end());
  net::http::Timeouts to = defaults;
  // Each limit is replaced on its own: a guest that sets only the connect time-out keeps the
  // defaults for the first byte and between bytes.
  if (request.connect_timeout_ns) to.connect = to_ms(*request.connect_timeout_ns);
  if (request.first_byte_timeout_ns) to.first_byte = to_ms(*request.first_byte_timeout_ns);
  if (request.between_bytes_timeout_ns) to.between_bytes = to_ms(*request.between_bytes_timeout_ns);
  out.timeouts = to;
  return out;
}

// For "tlsv1 alert unknown ca" the version is skipped, then "alert ", and "unknown ca" gives id
// 48. The trailing space in each version keeps "tlsv1 " from matching inside "tlsv13 ".
std::optional<TlsAlert> tls_alert_in(std::string_view text) {
  for (std::string_view version : {"sslv3 ", "tlsv1 ", "tlsv13 "}) {
    // Goes on to later occurrences, since a version name may appear in the text without an alert
    // description behind it.
    for (std::size_t at = text.find(version); at != std::string_view::npos; at = text.find(version, at + 1)) {
      std::string_view rest = text.substr(at + version.size());
      if (rest.starts_with("alert ")) rest.remove_prefix(6);
      // The longest description that matches wins ("bad certificate status response" over
      // "bad certificate").
      const AlertName* best = nullptr;
      // A name must be followed by the end of the text, a space, ")" or ":", so a longer word that
      // merely starts like a description is not taken for it.
      for (const auto& a : kAlerts)
        if (rest.starts_with(a.name) && (rest.size() == a.name.size() || rest[a.name.size()] == ' ' ||
                                         rest[a.name.size()] == ')' || rest[a.name.size()] == ':'))
          if (best == nullptr || a.name.size() > best->name.size()) best = &a;
      if (best != nullptr) return TlsAlert{best->id, best->name};
    }
  }
  return std::nullopt;
}

// Picks the case by the error's code first and by its message only where the code is too coarse.
// Several branches depend on exact wording, so changing the client's messages can change the code
// a guest sees.
HttpErrorCode error_code(const net::Error& error) {
  const std::string& text = error.display();
  switch (error.code()) {
    case net::ErrorCode::Resolve:
      // The resolver's answer, as the networking library words it, named by its DNS rcode.
      if (contains(text, "Host not found (authoritative)")) return {HttpErrorCase::DnsError, "NXDOMAIN", {}};
      if (contains(text, "try again later")) return {HttpErrorCase::DnsError, "SERVFAIL", {}};
      if (contains(text, "does not have associated data")) return {HttpErrorCase::DnsError, "NOERROR", {}};
      if (contains(text, "non-recoverable error")) return {HttpErrorCase::DnsError, {}, {}};
      return {HttpErrorCase::DestinationNotFound, {}, {}};
    case net::ErrorCode::Connect:
      if (contains(text, "refused")) return {HttpErrorCase::ConnectionRefused, {}, {}};
      return {kDestinationUnavailable, {}, {}};
    case net::ErrorCode::Timeout:
      // The client names the step that ran out of time at the start of its message.
      if (text.starts_with("resolving ")) return {kDnsTimeout, {}, {}};
      // Running out of time while connecting or in the TLS handshake counts as a connection
      // time-out; a time-out at any later step falls to HttpResponseTimeout.
      if (text.starts_with("cannot connect") || text.starts_with("TLS handshake"))
        return {HttpErrorCase::ConnectionTimeout, {}, {}};
      return {kHttpResponseTimeout, {}, {}};
    case net::ErrorCode::Tls:
      // Looked for before the certificate check because an alert carries an id and a description,
      // which tell the guest more than the general cases below.
      if (auto alert = tls_alert_in(text)) return {HttpErrorCase::TlsAlertReceived, std::string(alert->description), alert->id};
      if (contains(text, "certificate verify failed")) return {HttpErrorCase::TlsCertificateError, {}, {}};
      return {kTlsProtocolError, {}, {}};
    case net::ErrorCode::Protocol: return {HttpErrorCase::HttpProtocolError, {}, {}};
    case net::ErrorCode::Closed: return {kHttpResponseIncomplete, {}, {}};
    case net::ErrorCode::InvalidUrl: return {HttpErrorCase::HttpRequestUriInvalid, {}, {}};
    case net::ErrorCode::Io: return {kConnectionTerminated, {}, {}};
    case net::ErrorCode::TooLarge:
      // A size limit other than the body's leaves the switch and is reported as InternalError with
      // the client's message.
      if (contains(text, "body")) return {HttpErrorCase::HttpResponseBodySize, {}, {}};
      break;
    case net::ErrorCode::Cancelled:
    case net::ErrorCode::Thread:
    case net::ErrorCode::Bind:
    case net::ErrorCode::BodySource:
    case net::ErrorCode::RoutePatternMalformed:
    case net::ErrorCode::RoutePatternConflict: break;
  }
  // Shared by the codes without a wasi:http counterpart here; the message is the only detail the
  // guest gets.
  return {HttpErrorCase::InternalError, std::string(error.display()), {}};
}

Sender default_sender(asio::any_io_executor executor, std::shared_ptr<net::http::Client> client,
                      net::http::Timeouts defaults) {
  // The returned sender owns the executor handle and a share of the client, so it can be copied
  // and called after this function has returned.
  return [executor = std::move(executor), client = std::move(client), defaults](
             wasm::component::CallContext& cx, const wasm::component::OutgoingRequest& request) -> SendResult {
    return send(cx, executor, client, client_request(request, defaults));
  };
}

Sender default_sender(net::http::ClientOptions options) {
  // A failure to start is not reported here: the caller gets a sender that answers every request
  // with InternalError.
  SharedIo* io = shared_io();
  if (!io->pool || !io->client) {
    return [](wasm::component::CallContext&, const wasm::component::OutgoingRequest&) -> SendResult {
      return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "the outgoing HTTP client could not start", {}});
    };
  }
  auto executor = io->pool->executor();
  auto chosen = shared_or_own_client(*io, options);
  if (!chosen) {
    return [why = chosen.error()](wasm::component::CallContext&, const wasm::component::OutgoingRequest&) -> SendResult {
      return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, why, {}});
    };
  }
  std::shared_ptr<net::http::Client> client = std::move(*chosen);
  return [executor, client, timeouts = options.timeouts](wasm::component::CallContext& cx,
                                                         const wasm::component::OutgoingRequest& request) -> SendResult {
    return send(cx, executor, client, client_request(request, timeouts));
  };
}

StreamSender default_stream_sender(asio::any_io_executor executor, std::shared_ptr<net::http::Client> client,
                                   net::http::Timeouts defaults, std::size_t capacity) {
  return [executor = std::move(executor), client = std::move(client), defaults, capacity](
             wasm::component::CallContext&, const wasm::component::OutgoingRequest& request)
             -> std::expected<wasm::component::StreamedRequest, HttpErrorCode> {
    // Starts from the whole-body form. With a finished body and no trailers it is used as it is,
    // with neither an upload pipe nor a sink.
    net::http::ClientRequest out = client_request(request, defaults);
    std::shared_ptr<net::http::BodyPipe> upload;
    if (!request.body_finished || !request.request.trailers.empty()) {
      // A body still being written, or a whole one with trailers (which only a chunked body can
      // carry), goes through a pipe.
      upload = net::http::BodyPipe::create(executor, capacity);
      if (request.body_finished) {
        (void)upload->write(out.body);
        upload->finish(fields_of(request.request.trailers));
      }
      // The pipe now supplies the body, so the buffered copy must not be left in the request
      // beside it.
      out.body.clear();
      out.body_source = upload->source();
      out.body_trailers = upload->trailer_source();
    }
    // The request, the pending answer and the later PipeSource get copies of this token, so each
    // holder can stop the same exchange.
    net::CancelToken cancel;
    out.cancel = cancel;
    auto download = net::http::ResponsePipe::create(executor, capacity);
    auto answer = std::make_shared<PendingAnswer>(cancel);
    out.body_sink = download->sink();
    // Runs when the head arrives, before the body is complete. The answer is held weakly: a strong
    // reference stored in the request would keep it alive after the guest dropped it, and its
    // destructor would not cancel.
    out.on_head = [weak = std::weak_ptr<PendingAnswer>(answer), download, cancel](const net::http::ClientResponse& head) {
      wasm::component::HttpResponse res;
      res.status = static_cast<std::uint16_t>(head.status);
      res.headers = headers_of(head.headers);
      res.body_stream = std::make_shared<PipeSource>(download, cancel);
      auto a = weak.lock();
      if (!a || !a->set(std::move(res))) download->close();  // nobody waits for it
    };
    // Spawned only after the sink, the head callback and the token are set, because the request is
    // moved away here and may start at once on the executor's thread.
    asio::co_spawn(executor, run_streamed(client, std::move(out), answer, download), asio::detached);
    std::shared_ptr<wasm::component::OutgoingBodySink> sink;
    // The guest gets a sink only while it is still writing; for a finished body the pointer stays
    // null.
    if (upload && !request.body_finished) sink = std::make_shared<PipeSink>(std::move(upload));
    return wasm::component::StreamedRequest{std::move(sink), std::move(answer)};
  };
}

StreamSender default_stream_sender(net::http::ClientOptions options) {
  SharedIo* io = shared_io();
  if (!io->pool || !io->client) {
    return [](wasm::component::CallContext&, const wasm::component::OutgoingRequest&)
               -> std::expected<wasm::component::StreamedRequest, HttpErrorCode> {
      return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "the outgoing HTTP client could not start", {}});
    };
  }
  auto client = shared_or_own_client(*io, options);
  if (!client) {
    return [why = client.error()](wasm::component::CallContext&, const wasm::component::OutgoingRequest&)
               -> std::expected<wasm::component::StreamedRequest, HttpErrorCode> {
      return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, why, {}});
    };
  }
  // The pool's executor is also the one the chosen client was created on, as the streaming
  // overload requires.
  return default_stream_sender(io->pool->executor(), std::move(*client), options.timeouts);
}

StreamSender outgoing_stream_hook(std::shared_ptr<const OutgoingHttpGuard> guard, StreamSender start) {
  using Started = std::expected<wasm::component::StreamedRequest, HttpErrorCode>;
  return [guard = std::move(guard), start = std::move(start)](wasm::component::CallContext& cx,
                                                              const wasm::component::OutgoingRequest& request) {
    // The hook returns as soon as the request has started, so its span object does not last until
    // the response. The guard must not be null.
    return send_request_hook<Started>(
        *guard, request.request.method, request.url,
        [&]() -> Started {
          // Tested inside the sending step, so a refused URL gets HttpRequestDenied even when no
          // transport is configured.
          if (!start)
            return std::unexpected(
                HttpErrorCode{HttpErrorCase::InternalError, "no outgoing HTTP transport is configured", {}});
          return start(cx, request);
        },
        []() -> Started { return std::unexpected(HttpErrorCode{HttpErrorCase::HttpRequestDenied, {}, {}}); });
  };
}

Sender outgoing_hook(std::shared_ptr<const OutgoingHttpGuard> guard, Sender send) {
  return [guard = std::move(guard), send = std::move(send)](wasm::component::CallContext& cx,
                                                            const wasm::component::OutgoingRequest& request) {
    // The callbacks may capture by reference because send_request_hook calls at most one of them,
    // before it returns. Here that call lasts until the response or the failure is there.
    return send_request_hook<SendResult>(
        *guard, request.request.method, request.url,
        [&]() -> SendResult {
          if (!send)
            return std::unexpected(
                HttpErrorCode{HttpErrorCase::InternalError, "no outgoing HTTP transport is configured", {}});
          return send(cx, request);
        },
        []() -> SendResult { return std::unexpected(HttpErrorCode{HttpErrorCase::HttpRequestDenied, {}, {}}); });
  };
}

}  // namespace kelv::wasi_http
