// Capture of a guest's standard output or standard error as log events.
//
// Every store gets one `LogStream` per output stream. What the guest writes is buffered up to
// 2048 bytes and emitted as one event of the target "application_log" (INFO for standard output,
// ERROR for standard error, fields `message`, `app_id`, `req_id`) when the buffer fills, when the
// guest flushes, on every tick of the optional periodic flusher and when the stream is dropped.
//
// A chunk is cut by bytes, but a multi-byte character cut at the end of a chunk is not lost: the
// incomplete tail stays in the buffer and is emitted with the next chunk. Content that is not
// UTF-8 for another reason, or only white space, gives no event.
//
// Thread-safe: the stream and its flusher share the buffer under a lock; events of one stream are
// emitted in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace kelv::wasi {

enum class StreamKind : std::uint8_t { Stdout, Stderr };

inline constexpr std::size_t kLogChunkBytes = 2048;
inline constexpr std::string_view kApplicationLogTarget = "application_log";

class LogStream {
 public:
  LogStream(std::shared_ptr<const std::string> app_id, std::uint64_t req_id, StreamKind kind);
  ~LogStream();  // emits what is still buffered
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Always takes every byte.
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void flush();

  // Flushes every `period` (first tick at once) on `executor` while the stream exists; the timer
  // holds only a weak reference, so it never keeps the buffer alive and ends at the first tick
  // after the stream is gone.
  void start_periodic_flusher(boost::asio::any_io_executor executor,
                              std::chrono::milliseconds period = std::chrono::seconds(3));

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Helpers, public for tests.
// The number of trailing bytes that begin a UTF-8 sequence without finishing it (0 to 3).
std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes) noexcept;
// Removes leading and trailing Unicode white space of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace kelv::wasi
