// The hand-off: while it runs, a thread that logs or ends a span does not format, encode or
// lock anything shared. It copies the record's fields (level, target, message, named fields,
// time, source position, span ids) into a bounded buffer of its own, and the hand-off's thread
// takes them out, in each thread's order, and delivers them to the sinks: the console line is
// formatted and the export record built there.
//
//   telemetry::start_handoff();   // while serving
//   ...
//   telemetry::stop_handoff();    // what waits is delivered, events go straight to the sinks again
//
// A full buffer drops the record and counts it (the logging thread never waits for the
// hand-off's thread); `HandoffOptions::on_dropped` is told of the drops. A record too large for a
// quarter of a buffer (a guest's megabyte of output in one write) is delivered by the thread that
// made it, after what that thread has waiting: it keeps its order, and is not lost.
//
// With no hand-off running, events and spans go to the sinks in the thread that makes them, as
// they always did. Events logged by the hand-off's own thread (a sink's report) go straight to
// the sinks too.
//
// Thread safety: every function may be called from any thread. Records of one thread are
// delivered in the order they were made; records of different threads in no given order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace telemetry {

struct HandoffOptions {
  // Each thread's buffer; a power of two (rounded up).
  std::size_t buffer_bytes = 256 * 1024;
  // How long the hand-off's thread waits between two rounds while records keep coming: the
  // records of that time are delivered together. An idle hand-off sleeps until the next record.
  std::chrono::microseconds interval{1000};
  // Told, from the hand-off's thread, at most once per `drop_report_interval` (and as it stops),
  // how many records the full buffers dropped since it was last told. It may log.
  std::function<void(std::uint64_t records)> on_dropped;
  std::chrono::milliseconds drop_report_interval{10000};
};

// Starts the hand-off's thread (a second start while one runs changes nothing).
void start_handoff(HandoffOptions options = {});
// Delivers what waits, then stops the thread.
void stop_handoff();
bool handoff_running() noexcept;
// Delivers, in the calling thread, every record buffered before the call; returns once they have
// reached the sinks (a flush of the sinks themselves is theirs to do).
void flush_handoff();

struct HandoffStats {
  std::uint64_t delivered = 0;  // records the sinks were given from the buffers
  std::uint64_t dropped = 0;    // records a full buffer had no room for
};
// Since the process started.
HandoffStats handoff_stats();

}  // namespace telemetry
