// A console sink for a busy server: while console batching is on, its lines below WARN are
// gathered and written out together, at most `kConsoleBatchInterval` after the first of them
// (sooner once `kConsoleBatchBytes` wait). A WARN or ERROR line writes out what waits ahead of
// it, and so do turning batching off, the sink's destruction and a normal process exit. A server
// logs a line per request, and a write per line costs it a system call each.
//
//   telemetry::add_sink(std::make_shared<telemetry::BatchingConsoleSink>(Stream::Stderr, styled));
//   telemetry::set_console_batching(true);   // while serving
//   telemetry::set_console_batching(false);  // at shutdown: what waits is written out
//
// The lines are those of ConsoleSink. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "telemetry/log.h"

namespace telemetry {

inline constexpr std::chrono::milliseconds kConsoleBatchInterval{25};
inline constexpr std::size_t kConsoleBatchBytes = 64 * 1024;

// Off by default; affects every BatchingConsoleSink. Turning it off writes out what waits.
void set_console_batching(bool on);

class BatchingConsoleSink final : public Sink {
 public:
  explicit BatchingConsoleSink(ConsoleSink::Stream stream = ConsoleSink::Stream::Stderr, bool styled = false);
  ~BatchingConsoleSink() override;
  BatchingConsoleSink(const BatchingConsoleSink&) = delete;
  BatchingConsoleSink& operator=(const BatchingConsoleSink&) = delete;
  void write(const Event& event) override;
  // Writes out what waits.
  void flush();

  struct State;  // the lines waiting and their writer (the library's own)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace telemetry
