// Collects the log events emitted while it lives (tests of the runtime's libraries).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace kelv::runtime::testing {

// Owns its text, so it stays valid after the `write` call that delivered the event.
struct CapturedEvent {
  telemetry::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class CaptureSink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex_);
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), telemetry::field_text(f.value));
    events_.push_back(std::move(c));
  }
  // Copies under the mutex, so a test can walk the result while other threads go on logging.
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedEvent> errors() const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_)
      if (e.level == telemetry::Level::Error) out.push_back(e);
    return out;
  }
  // How many messages contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Adds one for a message that contains the needle, however often it does: "retry, retry"
    // counts once for "retry".
    for (const auto& e : events_) n += e.message.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The sink list is global to the process: construction drops the sinks set before, and destruction
// leaves none rather than restoring them. Two captures must therefore not overlap, as the later
// one cuts off the earlier.
struct LogCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  LogCapture() {
    telemetry::clear_sinks();
    telemetry::add_sink(sink);
  }
  ~LogCapture() { telemetry::clear_sinks(); }
  std::vector<CapturedEvent> errors() const { return sink->errors(); }
};

}  // namespace kelv::runtime::testing
