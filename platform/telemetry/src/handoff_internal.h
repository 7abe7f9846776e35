// Between the facade's entry points (log.cpp, span.cpp) and the hand-off (handoff.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/log.h"
#include "telemetry/span.h"

namespace telemetry::detail {

extern std::atomic<bool> g_handoff;
inline bool handoff_on() noexcept { return g_handoff.load(std::memory_order_relaxed); }

// An event's parts other than its fields.
struct EventHead {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  const char* file;
  std::uint32_t line;
};

// Each hands the record to the calling thread's buffer (or drops it when the buffer is full, or
// delivers it in order when it is too large for one): true. False when no hand-off runs or the
// caller is the hand-off's thread: the caller delivers it itself.
bool hand_off_event(const EventHead& head, std::span<const Field> fields);
bool hand_off_event(const EventHead& head, std::span<const FieldView> fields);
bool hand_off_span(const SpanRecord& span);

// The console line of `event` (ConsoleSink::format) appended to `out`: a sink that gathers lines
// builds none of its own.
void format_console_line(std::string& out, const Event& event, bool styled);

// The sinks' side: every installed sink (or the default console) gets the event / the span.
void dispatch_event(const Event& event);
void dispatch_span(const SpanRecord& span);

}  // namespace telemetry::detail
