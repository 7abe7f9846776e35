/*
 * Carries an HTTP request body from the network to a guest through one mutex-guarded buffer. The
 * `pump_body` coroutine appends pieces as they arrive, and `GuestSource` hands them out without
 * waiting. The pump stops reading once the unread bytes reach `kGuestBodyWindow`, and taking bytes
 * wakes it again. `finish` or the destructor stops the pump; `finish` also waits until it has
 * ended.
 */
#include "kelv-serving/request_body.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/channel.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace wc = wasm::component;

// Only the fallback case carries the error's text; the others are told by their case alone.
wc::HttpErrorCode guest_body_error(const net::Error& error) {
  switch (error.code()) {
    case net::ErrorCode::TooLarge: return wc::HttpErrorCode{wc::HttpErrorCase::HttpRequestBodySize, {}, {}};
    case net::ErrorCode::Timeout: return wc::HttpErrorCode{wc::HttpErrorCase::ConnectionReadTimeout, {}, {}};
    case net::ErrorCode::Closed: return wc::HttpErrorCode{wc::HttpErrorCase::ConnectionTerminated, {}, {}};
    case net::ErrorCode::Protocol: return wc::HttpErrorCode{wc::HttpErrorCase::HttpProtocolError, {}, {}};
    default: return wc::HttpErrorCode{wc::HttpErrorCase::InternalError, error.display(), {}};
  }
}

// Held jointly by the guest's source and the pump task, so it outlives whichever goes first.
// `mutex` guards everything here but the two channels.
struct GuestBodyPump::Shared {
  explicit Shared(const asio::any_io_executor& ex) : space(ex, 1), ended(ex, 1) {}
  enum class State : std::uint8_t { Open, Ended, Failed };

  std::mutex mutex;
  std::string buffer;  // bytes from `offset` on are unread
  std::size_t offset = 0;
  State state = State::Open;
  wc::HttpErrorCode error;
  bool discarding = false;  // the guest wants only the end
  bool stopped = false;     // the guest let go, or the handler is done
  bool pump_ended = false;
  net::Channel<bool> space;  // the guest took bytes or let go
  net::Channel<bool> ended;  // the pump task has ended

  std::size_t unread() const { return buffer.size() - offset; }
  // A signal that finds the slot full can be dropped: the pump rechecks the buffer and flags after
  // each wake-up.
  void signal_space() { space.try_send(boost::system::error_code{}, true); }
};

namespace {

using Shared = GuestBodyPump::Shared;

class GuestSource final : public wc::IncomingBodySource {
 public:
  explicit GuestSource(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  ~GuestSource() override {
    {
      std::lock_guard lock(s_->mutex);
      s_->stopped = true;
    }
    s_->signal_space();
  }

  // Buffered bytes come before the end or a failure, so the guest gets all that arrived first. An
  // empty result in its default state means nothing is there yet. With 10 bytes unread and `max`
  // 4, it returns 4 and leaves 6 for the next call.
  Read read(std::size_t max) override {
    Read out;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->unread() > 0) {
        const std::size_t n = std::min(max, s_->unread());
        const auto* first = reinterpret_cast<const std::uint8_t*>(s_->buffer.data() + s_->offset);
        out.bytes.assign(first, first + n);
        s_->offset += n;
        if (s_->offset == s_->buffer.size()) {
          s_->buffer.clear();
          s_->offset = 0;
        }
      } else if (s_->state == Shared::State::Ended) {
        out.state = Read::State::Ended;
        return out;
      } else if (s_->state == Shared::State::Failed) {
        out.state = Read::State::Failed;
        out.error = s_->error;
        return out;
      } else {
        return out;
      }
    }
    s_->signal_space();
    return out;
  }
  bool ready() const override {
    std::lock_guard lock(s_->mutex);
    return s_->unread() > 0 || s_->state != Shared::State::Open;
  }
  // May hold while bytes are still unread, since it tells only that the pump adds no more.
  bool done() const override {
    std::lock_guard lock(s_->mutex);
    return s_->state != Shared::State::Open;
  }
  std::expected<wc::HttpHeaders, wc::HttpErrorCode> trailers() const override {
    std::lock_guard lock(s_->mutex);
    if (s_->state == Shared::State::Failed) return std::unexpected(s_->error);
    return wc::HttpHeaders{};
  }
  // The pump goes on reading and drops the pieces, so the end or a failure is still recorded.
  void discard() override {
    {
      std::lock_guard lock(s_->mutex);
      s_->discarding = true;
      s_->buffer.clear();
      s_->offset = 0;
    }
    s_->signal_space();
  }

 private:
  std::shared_ptr<Shared> s_;
};

asio::awaitable<void> pump_body(std::shared_ptr<net::http::RequestBody> body, std::shared_ptr<Shared> s) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (;;) {
    bool wait_for_space = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->stopped) break;
      // Checked before a read, not after, so the buffer can pass the window by one piece.
      wait_for_space = !s->discarding && s->unread() >= kGuestBodyWindow;
    }
    if (wait_for_space) {
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await s->space.async_receive(token);
      continue;
    }
    auto piece = co_await body->read(kPiece);
    std::lock_guard lock(s->mutex);
    if (!piece) {
      s->state = Shared::State::Failed;
      s->error = guest_body_error(piece.error());
      break;
    }
    if (!*piece) {
      s->state = Shared::State::Ended;
      break;
    }
    // The flags may have changed during the read, which runs without the lock.
    if (s->discarding || s->stopped) continue;
    // Moves the unread tail only when at least half the buffer is consumed, so a move never costs
    // more than was read: of 100 bytes, offset 60 moves 40, offset 30 moves none.
    if (s->offset > 0 && s->offset >= s->buffer.size() / 2) {
      s->buffer.erase(0, s->offset);
      s->offset = 0;
    }
    s->buffer += **piece;
  }
  {
    std::lock_guard lock(s->mutex);
    // Set before the signal, so a `finish` that still sees false has a signal to come.
    s->pump_ended = true;
  }
  s->ended.try_send(boost::system::error_code{}, true);
}

}  // namespace

GuestBodyPump::GuestBodyPump(std::shared_ptr<net::http::RequestBody> body, asio::any_io_executor executor)
    : body_(std::move(body)), shared_(std::make_shared<Shared>(executor)) {
  source_ = std::make_shared<GuestSource>(shared_);
  if (body_->known_empty()) {
    // Most requests carry no body: the guest sees its end at once, with no task to read it.
    shared_->state = Shared::State::Ended;
    shared_->pump_ended = true;
    return;
  }
  // The task gets its own shared pointers and does not touch this object, which may be destroyed
  // first.
  asio::co_spawn(executor, pump_body(body_, shared_), asio::detached);
}

// A destructor cannot await, so the pump is told to stop and may end later.
GuestBodyPump::~GuestBodyPump() {
  bool running = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    running = !shared_->pump_ended;
  }
  shared_->signal_space();
  if (running) body_->cancel();
}

asio::awaitable<void> GuestBodyPump::finish() {
  bool running = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    running = !shared_->pump_ended;
  }
  if (!running) co_return;
  // The pump may be waiting for space or for the network; the signal ends the first wait, the
  // cancel the second.
  shared_->signal_space();
  body_->cancel();
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await shared_->ended.async_receive(token);
}

}  // namespace kelv::runtime
