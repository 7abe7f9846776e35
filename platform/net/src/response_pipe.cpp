/*
 * Passes a response body from a producer that pushes pieces to a reader that polls for them, with
 * one string as the buffer between. The sink appends a piece, then suspends until the reader has
 * brought the unread bytes below capacity. Both sides share a mutex-guarded block that the sink
 * co-owns, so it can outlive the pipe and then learns that the reader is gone. The end state is
 * kept apart from the bytes and reaches the reader only once the buffer is empty.
 */
#include "net/response_pipe.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::http {

struct ResponsePipe::Shared {
  Shared(asio::any_io_executor ex, std::size_t cap) : wake(std::move(ex), 1), capacity(cap) {}

  // Wakes the sink waiting for room; a pending wake-up stays queued, so none is lost between the
  // sink's check and its wait.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::string bytes;  // guarded by mutex, as is everything below; the unread part starts at `pos`
  std::size_t pos = 0;
  State state = State::Open;
  std::optional<Error> failure;
  Fields trailers;
  bool closed = false;      // the reader let go
  bool discarding = false;  // the reader wants only the end

  // `pos` never passes `bytes.size()`, so the unsigned subtraction cannot wrap; code that replaces
  // `bytes` must reset `pos` with it.
  std::size_t held() const { return bytes.size() - pos; }
  void drop_bytes() {
    bytes = std::string();
    pos = 0;
  }
  // When a wake-up is already queued the send fails harmlessly: the sink rechecks the shared state
  // after each one.
  void notify_sink() { wake.try_send(boost::system::error_code{}); }
};

namespace {

using Shared = ResponsePipe::Shared;

asio::awaitable<bool> put(std::shared_ptr<Shared> sh, std::string piece) {
  {
    std::lock_guard lock(sh->mutex);
    if (sh->closed) co_return false;
    if (sh->discarding || piece.empty()) co_return true;
    // Compacts only when at least about half is read, so the bytes moved stay in proportion to
    // those consumed: with 100 held and `pos` 60, 40 move.
    if (sh->pos > 0 && sh->pos >= sh->bytes.size() / 2) {
      sh->bytes.erase(0, sh->pos);
      sh->pos = 0;
    }
    if (sh->bytes.empty()) sh->bytes = std::move(piece);
    else sh->bytes.append(piece);
  }
  // The piece is taken; the client reads on only once the reader has made room.
  for (;;) {
    {
      // The lock must end before the co_await: held across the suspension, it would block the read
      // that makes room.
      std::lock_guard lock(sh->mutex);
      if (sh->closed) co_return false;
      // A piece is taken whole, so the buffer can overshoot: capacity 10 with 9 unread and a piece
      // of 5 holds 14, and the sink waits until fewer than 10 remain.
      if (sh->discarding || sh->held() < sh->capacity) co_return true;
    }
    auto [ec] = co_await sh->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

}  // namespace

std::shared_ptr<ResponsePipe> ResponsePipe::create(asio::any_io_executor executor, std::size_t capacity) {
  // A capacity of 0 becomes 1, since `held() < 0` could not hold and the sink would wait even on
  // an empty buffer.
  return std::shared_ptr<ResponsePipe>(
      new ResponsePipe(std::make_shared<Shared>(std::move(executor), capacity ? capacity : 1)));
}

ResponsePipe::~ResponsePipe() { close(); }

ResponseBodySink ResponsePipe::sink() {
  return [sh = shared_](std::string piece) { return put(sh, std::move(piece)); };
}

void ResponsePipe::finish(Fields trailers) {
  std::lock_guard lock(shared_->mutex);
  // The first of finish and fail wins; later calls change nothing.
  if (shared_->state != State::Open) return;
  shared_->state = State::Ended;
  shared_->trailers = std::move(trailers);
}

void ResponsePipe::fail(Error error) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state != State::Open) return;
  shared_->state = State::Failed;
  shared_->failure = std::move(error);
}

ResponsePipe::Piece ResponsePipe::read(std::size_t max) {
  Piece out;
  {
    std::lock_guard lock(shared_->mutex);
    const std::size_t n = std::min(max, shared_->held());
    if (n == 0) {
      // With `max` 0 and bytes still unread, the state is not reported, so the end cannot overtake
      // data.
      if (shared_->held() == 0) out.state = shared_->state;
      return out;
    }
    if (shared_->pos == 0 && n == shared_->bytes.size()) {
      out.bytes = std::move(shared_->bytes);
      // A moved-from string has unspecified contents, so it is reset along with `pos`.
      shared_->drop_bytes();
    } else {
      out.bytes.assign(shared_->bytes, shared_->pos, n);
      shared_->pos += n;
      if (shared_->pos == shared_->bytes.size()) shared_->drop_bytes();
    }
  }
  shared_->notify_sink();
  return out;
}

bool ResponsePipe::readable() const {
  std::lock_guard lock(shared_->mutex);
  // An ended, empty pipe counts as readable, so the reader comes to collect the end.
  return shared_->held() > 0 || shared_->state != State::Open;
}

bool ResponsePipe::done() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state != State::Open;
}

std::optional<Error> ResponsePipe::failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

Fields ResponsePipe::trailers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->trailers;
}

std::size_t ResponsePipe::buffered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held();
}

void ResponsePipe::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->drop_bytes();
  }
  shared_->notify_sink();
}

void ResponsePipe::discard() {
  {
    std::lock_guard lock(shared_->mutex);
    // Unlike after close, the sink keeps returning true, so the producer runs on to its end while
    // its pieces are dropped.
    shared_->discarding = true;
    shared_->drop_bytes();
  }
  shared_->notify_sink();
}

}  // namespace net::http
