/*
 * Carries a request body from a writer to an awaiting reader through one mutex-guarded buffer.
 * Writers append under the lock and then send a wake-up; the reader takes the whole buffer at
 * once, or waits for a wake-up and checks again. Of `finish` and `fail` the first call wins, and
 * later writes are refused. Wake-ups and callbacks run after the lock is released, so a callback
 * may call back into the pipe.
 */
#include "net/body_pipe.h"

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::http {

struct BodyPipe::State {
  State(asio::any_io_executor ex, std::size_t cap) : wake(std::move(ex), 1), capacity(cap) {}

  // Wakes the reader; a pending wake-up stays queued, so none is lost between a reader's check
  // and its wait.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::string bytes;  // guarded by mutex, as is everything below
  bool finished = false;
  Fields trailers;
  std::optional<Error> failure;
  bool closed = false;  // the reader let go
  std::function<void()> writable_callback;

  // Call with the mutex held. `write` does not enforce the capacity: 8 bytes held of 10 plus a
  // write of 5 gives 13, where the unsigned subtraction would wrap, hence the 0.
  std::size_t free_space() const {
    if (closed || finished || failure) return 0;
    return bytes.size() >= capacity ? 0 : capacity - bytes.size();
  }
  // When a wake-up is already queued the send fails harmlessly: the reader rechecks the state, so
  // one wake-up stands for several writes.
  void notify_reader() { wake.try_send(boost::system::error_code{}); }
};

namespace {

using State = BodyPipe::State;

// Closes the pipe when the last copy of the source is gone.
struct Reader {
  explicit Reader(std::shared_ptr<State> s) : state(std::move(s)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  std::shared_ptr<State> state;
  ~Reader() {
    std::function<void()> callback;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->bytes.clear();
      state->bytes.shrink_to_fit();
      // Taken out under the lock and run after it, so a writer waiting for room learns that the
      // reader has gone.
      callback = std::move(state->writable_callback);
      state->writable_callback = nullptr;
    }
    if (callback) callback();
  }
};

asio::awaitable<Result<std::optional<std::string>>> read_piece(std::shared_ptr<Reader> reader) {
  State& st = *reader->state;
  for (;;) {
    std::optional<std::string> piece;
    std::function<void()> callback;
    {
      std::lock_guard lock(st.mutex);
      // A failed body is not worth sending further: the failure wins over bytes still held.
      if (st.failure) co_return std::unexpected(*st.failure);
      if (!st.bytes.empty()) {
        piece.emplace(std::move(st.bytes));
        // A moved-from string has unspecified contents; the next check needs it empty.
        st.bytes = std::string();
        callback = std::move(st.writable_callback);
        st.writable_callback = nullptr;
      } else if (st.finished) {
        // Reached only with no bytes held, so everything written before `finish` is delivered
        // before the empty optional that marks the end.
        co_return std::optional<std::string>();
      }
    }
    if (piece) {
      if (callback) callback();
      co_return std::move(piece);
    }
    auto [ec] = co_await st.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Error(ErrorCode::Cancelled, "waiting for the request body was cancelled"));
  }
}

}  // namespace

std::shared_ptr<BodyPipe> BodyPipe::create(asio::any_io_executor executor, std::size_t capacity) {
  // With a capacity of 0 even an empty pipe would report no room, so it becomes 1.
  return std::shared_ptr<BodyPipe>(new BodyPipe(std::make_shared<State>(std::move(executor), capacity ? capacity : 1)));
}

BodyPipe::~BodyPipe() {
  // A writer that goes away without finishing leaves a body that must not pass for complete.
  fail(Error(ErrorCode::BodySource, "the request body's writer went away before finishing it"));
}

RequestBodySource BodyPipe::source() {
  // Copies of the returned function share this Reader; a second call to `source` makes another,
  // and whichever goes first closes the pipe.
  auto reader = std::make_shared<Reader>(state_);
  return [reader] { return read_piece(reader); };
}

Result<void> BodyPipe::write(std::string_view data) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(Error(ErrorCode::Closed, "the request no longer reads its body"));
    if (state_->finished || state_->failure)
      return std::unexpected(Error(ErrorCode::Closed, "the request body was already ended"));
    if (data.empty()) return {};
    state_->bytes.append(data);
  }
  state_->notify_reader();
  return {};
}

std::size_t BodyPipe::writable() const {
  std::lock_guard lock(state_->mutex);
  return state_->free_space();
}

void BodyPipe::finish(Fields trailers) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->failure) return;
    state_->finished = true;
    state_->trailers = std::move(trailers);
  }
  state_->notify_reader();
}

std::function<Fields()> BodyPipe::trailer_source() {
  // Holds the state rather than the pipe, so it works after the pipe is gone; before `finish` it
  // returns empty fields.
  return [state = state_] {
    std::lock_guard lock(state->mutex);
    return state->trailers;
  };
}

void BodyPipe::fail(Error error) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->failure) return;
    state_->failure = std::move(error);
  }
  state_->notify_reader();
}

bool BodyPipe::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void BodyPipe::on_writable(std::function<void()> callback) {
  {
    std::lock_guard lock(state_->mutex);
    // An ended pipe also has 0 free space, so the flags are tested too: it calls back at once
    // instead of waiting. A stored callback replaces the previous one.
    if (!state_->closed && !state_->finished && !state_->failure && state_->free_space() == 0) {
      state_->writable_callback = std::move(callback);
      return;
    }
  }
  callback();
}

std::size_t BodyPipe::buffered() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes.size();
}

}  // namespace net::http
