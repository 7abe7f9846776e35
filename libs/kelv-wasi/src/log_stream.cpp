/*
 * Collects the bytes a guest writes and hands them on to telemetry as trimmed text events. Writes,
 * explicit flushes, the timer coroutine and the destructor all end in `Shared::emit_locked`, which
 * runs under the mutex in `Shared`. It asks `incomplete_utf8_tail` how many bytes to hold back,
 * checks the rest as UTF-8, trims it and emits it. The coroutine reaches the same `Shared` through
 * a weak pointer, so the stream's lifetime decides when it ends.
 */
#include "kelv-wasi/log_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "support/utf8.h"
#include "telemetry/log.h"

namespace kelv::wasi {

namespace {

// Decodes one scalar at `i`; returns its length, 0 when malformed, or -n when the text ends
// after n bytes of a well-begun sequence.
int decode(std::span<const std::uint8_t> s, std::size_t i, char32_t& out) noexcept {
  const std::uint8_t b = s[i];
  int len;
  char32_t cp;
  if (b < 0x80) {
    out = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF never start a character; 0xC0 and 0xC1 could only begin
    // overlong forms.
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    const std::uint8_t c = s[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    // The second byte is judged as soon as it is there, so ED A0 at the end of the text gives 0
    // (malformed) and not -2, and is not held back as an unfinished character.
    if (k == 1) {
      if (b == 0xE0 && c < 0xA0) return 0;  // overlong
      if (b == 0xED && c > 0x9F) return 0;  // surrogate
      if (b == 0xF0 && c < 0x90) return 0;  // overlong
      if (b == 0xF4 && c > 0x8F) return 0;  // beyond U+10FFFF
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  out = cp;
  return len;
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes) noexcept {
  // A sequence is at most 4 bytes, so only the last 3 can start an unfinished one.
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    // For "ab" E2 82 the scan starts at 'b', and E2 gives -2, so the result is 4 - 2 = 2.
    if ((bytes[i] & 0xC0) == 0x80) continue;  // continuation byte
    char32_t cp;
    const int r = decode(bytes, i, cp);
    if (r < 0) return bytes.size() - i;
  }
  return 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    char32_t cp;
    const int r = decode(bytes, begin, cp);
    // `cp` is set only when `r` is positive, so the length must be tested first.
    if (r <= 0 || !is_unicode_space(cp)) break;
    begin += static_cast<std::size_t>(r);
  }
  std::size_t end = begin;
  // A single forward pass finds the end, because decoding needs the lead byte: for " hi " `begin`
  // is 1, this ends at 3, and "hi" is left.
  std::size_t last_non_space_end = begin;
  while (end < bytes.size()) {
    char32_t cp;
    const int r = decode(bytes, end, cp);
    if (r <= 0) return text.substr(begin);
    end += static_cast<std::size_t>(r);
    if (!is_unicode_space(cp)) last_non_space_end = end;
  }
  return text.substr(begin, last_non_space_end - begin);
}

// The state the stream and its flusher have in common. The mutex guards `buffer`; the other fields
// are set in the constructor before a flusher can exist.
struct LogStream::Shared {
  std::shared_ptr<const std::string> app_id;
  std::uint64_t req_id;
  StreamKind kind;
  std::mutex mutex;
  std::vector<std::uint8_t> buffer;

  // Emits the buffer's content and empties it, keeping an unfinished character for the next
  // chunk unless this is the stream's last word. Called with the lock held.
  void emit_locked(bool final) {
    std::size_t keep = final ? 0 : incomplete_utf8_tail(buffer);
    // A buffer made only of an unfinished character waits for the rest.
    if (keep == buffer.size() && !final) return;
    const std::size_t emitted = buffer.size() - keep;
    std::string_view text(reinterpret_cast<const char*>(buffer.data()), emitted);
    if (support::utf8::valid(text)) {
      text = trim_unicode_whitespace(text);
      if (!text.empty()) {
        telemetry::emit(kind == StreamKind::Stdout ? telemetry::Level::Info : telemetry::Level::Error,
                        kApplicationLogTarget, text, {{"message", text}, {"app_id", *app_id}, {"req_id", req_id}});
      }
    }
    // `text` points into the buffer, so the erase has to follow the emit. It also runs when no
    // event was given, so bytes that are not UTF-8 don't spoil the next chunk.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(emitted));
  }

  void flush(bool final) {
    std::lock_guard lock(mutex);
    if (!buffer.empty()) emit_locked(final);
  }
};

LogStream::LogStream(std::shared_ptr<const std::string> app_id, std::uint64_t req_id, StreamKind kind)
    : shared_(std::make_shared<Shared>()) {
  // A null id becomes an empty string, since `emit_locked` dereferences it unchecked.
  shared_->app_id = app_id ? std::move(app_id) : std::make_shared<const std::string>();
  shared_->req_id = req_id;
  shared_->kind = kind;
  shared_->buffer.reserve(kLogChunkBytes);
}

LogStream::~LogStream() {
  shared_->flush(true);
}

void LogStream::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(shared_->mutex);
  auto& buffer = shared_->buffer;
  while (!bytes.empty()) {
    if (buffer.size() >= kLogChunkBytes) shared_->emit_locked(false);
    // Room must be above zero or the loop would not end. An emit keeps at most 3 bytes, so at
    // least 2045 are free after one.
    const std::size_t room = kLogChunkBytes - buffer.size();
    const std::size_t n = std::min(room, bytes.size());
    buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buffer.size() >= kLogChunkBytes) shared_->emit_locked(false);
  }
}

void LogStream::flush() {
  shared_->flush(false);
}

void LogStream::start_periodic_flusher(boost::asio::any_io_executor executor, std::chrono::milliseconds period) {
  std::weak_ptr<Shared> weak = shared_;
  boost::asio::co_spawn(
      executor,
      [weak, period]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
          {
            // The strong reference lives only in this inner block. Held across the wait, it would
            // keep the buffer alive and the flusher would never see the stream go.
            auto shared = weak.lock();
            if (!shared) co_return;
            shared->flush(false);
          }
          timer.expires_after(period);
          // With the error redirected here, a cancelled wait ends the loop quietly and throws
          // nothing.
          boost::system::error_code ec;
          co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) co_return;
        }
      },
      boost::asio::detached);
}

}  // namespace kelv::wasi
