#include "kelv-serving/response_stream.h"

#include <charconv>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include "net/channel.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace wc = wasm::component;

struct GuestResponse::Shared {
  Shared(const asio::any_io_executor& ex, std::shared_ptr<net::http::RequestBody> body, std::size_t window)
      : window(window), request_body(std::move(body)), signal(ex, 1) {}

  std::mutex mutex;
  const std::size_t window;
  std::shared_ptr<net::http::RequestBody> request_body;
  bool has_head = false;
  std::uint16_t status = 0;
  wc::HttpHeaders headers;
  std::string buffer;  // written by the guest, not yet taken by the connection
  bool body_ended = false;
  wc::HttpHeaders trailers;
  bool call_over = false;
  std::string failure;       // set: the body cannot be completed
  bool reader_gone = false;  // the connection stopped taking the body
  std::function<void()> writer_wake;
  net::Channel<bool> signal;  // the reader's wake-up: head, bytes, end, failure

  void notify() { signal.try_send(boost::system::error_code{}, true); }
  // Whether a writer must wait (called under the lock).
  bool full() const { return buffer.size() >= window && !reader_gone && failure.empty(); }
  std::function<void()> take_writer_wake() { return std::exchange(writer_wake, nullptr); }

  // The connection lets go: the guest's later writes are dropped, and a read of the client's
  // body still running ends.
  void let_go() {
    std::function<void()> wake;
    std::shared_ptr<net::http::RequestBody> body;
    {
      std::lock_guard lock(mutex);
      reader_gone = true;
      buffer.clear();
      wake = take_writer_wake();
      // Once the call is over its pump has stopped reading.
      if (!call_over) body = request_body;
    }
    if (wake) wake();
    if (body) body->cancel();
  }
};

namespace {

// Lets the connection go when the server drops the body source (the client left, a write failed).
struct ReaderLease {
  explicit ReaderLease(std::shared_ptr<GuestResponse::Shared> s) : shared(std::move(s)) {}
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease() { shared->let_go(); }
  std::shared_ptr<GuestResponse::Shared> shared;
};

}  // namespace

// The number is a promise the connection checks, not a framing the guest can break.
std::optional<std::uint64_t> declared_body_length(const wc::HttpHeaders& headers) {
  std::optional<std::uint64_t> out;
  for (const auto& [name, value] : headers) {
    if (!boost::beast::iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    if (out && *out != n) return std::nullopt;
    out = n;
  }
  return out;
}

GuestResponse::GuestResponse(asio::any_io_executor executor, std::shared_ptr<net::http::RequestBody> request_body,
                             std::size_t window)
    : shared_(std::make_shared<Shared>(executor, std::move(request_body), window)) {}

std::shared_ptr<const wc::ResponseStream> GuestResponse::hooks() const {
  // The hooks hold the guest's side only; the engine keeps them as long as the instance lives.
  auto self = std::make_shared<GuestResponse>(*this);
  auto hooks = std::make_shared<wc::ResponseStream>();
  hooks->head = [self](wc::CallContext&, std::uint16_t status, const wc::HttpHeaders& headers) {
    self->head(status, headers);
  };
  hooks->body = [self](wc::CallContext& cx, std::span<const std::uint8_t> bytes) { self->guest_body(cx, bytes); };
  hooks->end = [self](wc::CallContext&, const wc::HttpHeaders& trailers) { self->end(trailers); };
  return hooks;
}

void GuestResponse::head(std::uint16_t status, const wc::HttpHeaders& headers) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->has_head = true;
    shared_->status = status;
    shared_->headers = headers;
  }
  shared_->notify();
}

void GuestResponse::body(std::span<const std::uint8_t> bytes, const Park& park) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reader_gone || !shared_->failure.empty()) return;
    shared_->buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  shared_->notify();
  if (!park) return;
  auto s = shared_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->full()) return;
    }
    park([s](std::function<void()> wake) {
      std::unique_lock lock(s->mutex);
      if (!s->full()) {
        lock.unlock();
        wake();
        return;
      }
      s->writer_wake = std::move(wake);
    });
  }
}

void GuestResponse::guest_body(wc::CallContext& cx, std::span<const std::uint8_t> bytes) {
  if (cx.host == nullptr) {
    // Nothing can park this guest: the bytes are held until the connection takes them.
    body(bytes, nullptr);
    return;
  }
  body(bytes, [&cx](std::function<void(std::function<void()>)> start) { cx.suspend_until(std::move(start)); });
}

void GuestResponse::end(const wc::HttpHeaders& trailers) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->body_ended = true;
    shared_->trailers = trailers;
  }
  shared_->notify();
}

void GuestResponse::abort(std::string why) {
  std::function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    // A body the guest already finished is whole: it still goes out.
    if (shared_->body_ended || !shared_->failure.empty()) return;
    shared_->failure = std::move(why);
    shared_->buffer.clear();
    wake = shared_->take_writer_wake();
  }
  if (wake) wake();
  shared_->notify();
}

void GuestResponse::call_over(bool ok) {
  std::function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->call_over = true;
    if (!shared_->body_ended && shared_->failure.empty()) {
      shared_->failure =
          ok ? "the component did not finish its response body" : "the component failed while it wrote its response";
      shared_->buffer.clear();
    }
    wake = shared_->take_writer_wake();
  }
  if (wake) wake();
  shared_->notify();
}

asio::awaitable<bool> GuestResponse::wait_head() {
  auto s = shared_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->has_head) co_return true;
      if (s->call_over) co_return false;
    }
    co_await s->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::optional<std::string>> GuestResponse::take_whole_body() {
  auto s = shared_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->body_ended || !s->trailers.empty() || !s->failure.empty() || s->reader_gone) co_return std::nullopt;
      if (s->call_over) {
        const auto declared = declared_body_length(s->headers);
        if (declared && *declared != s->buffer.size()) co_return std::nullopt;  // the stream reports it
        co_return std::exchange(s->buffer, std::string());
      }
    }
    co_await s->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

bool GuestResponse::has_head() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->has_head;
}

std::uint16_t GuestResponse::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

wc::HttpHeaders GuestResponse::headers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->headers;
}

std::size_t GuestResponse::buffered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->buffer.size();
}

net::http::BodySource GuestResponse::body_source() {
  struct Reader {
    std::shared_ptr<ReaderLease> lease;
    std::optional<std::uint64_t> declared;
    std::uint64_t sent = 0;
  };
  auto reader = std::make_shared<Reader>();
  reader->lease = std::make_shared<ReaderLease>(shared_);
  reader->declared = declared_body_length(headers());
  return [reader]() -> asio::awaitable<std::optional<std::string>> {
    auto& s = *reader->lease->shared;
    for (;;) {
      std::optional<std::string> out;
      std::function<void()> wake;
      std::string failure;
      bool ended = false;
      {
        std::lock_guard lock(s.mutex);
        if (!s.failure.empty()) {
          failure = s.failure;
        } else if (!s.buffer.empty()) {
          out = std::exchange(s.buffer, std::string());
          wake = s.take_writer_wake();
        } else if (s.call_over) {
          ended = true;
        }
      }
      if (wake) wake();
      if (out) {
        reader->sent += out->size();
        if (reader->declared && reader->sent > *reader->declared)
          failure = "the response body is longer than its Content-Length";
      }
      if (ended && reader->declared && reader->sent != *reader->declared)
        failure = "the response body is shorter than its Content-Length";
      if (!failure.empty()) {
        // No read of the client's body may run past the answer: the execution may still be
        // winding down (a time-out interrupts it at its next loop head).
        std::shared_ptr<net::http::RequestBody> body;
        {
          std::lock_guard lock(s.mutex);
          body = s.request_body;
        }
        if (body) body->cancel();
        throw std::runtime_error(failure);
      }
      if (out) co_return out;
      if (ended) co_return std::nullopt;
      co_await s.signal.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  };
}

std::function<net::http::Fields()> GuestResponse::trailer_source() {
  auto s = shared_;
  return [s]() {
    net::http::Fields out;
    std::lock_guard lock(s->mutex);
    for (const auto& [name, value] : s->trailers) out.insert(name, value);
    return out;
  };
}

}  // namespace kelv::runtime
