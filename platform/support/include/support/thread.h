// Scheduling of the calling thread.
#pragma once

namespace support {

// Marks the calling thread as background batch work (Linux SCHED_BATCH, same priority): it still
// gets its fair share of the CPU, but waking it no longer preempts the thread that woke it. For
// threads that write out what serving threads hand them (database batches, telemetry exports):
// on a busy CPU each hand-over otherwise switched to them at once, and back, mid-request. False
// when the system refused it (the thread then runs as before).
bool run_as_batch_work() noexcept;

}  // namespace support
