// Parking a guest while it waits for time to pass or for a host condition (WASI clock waits,
// pollables of host-fed streams), so that its worker thread serves others meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wasm/instance.h"

namespace wasm {

// Nanoseconds of the monotonic clock (std::chrono::steady_clock).
std::uint64_t monotonic_ns();

// Parks the guest of `ctx` until the monotonic clock reaches `due_ns`, one of `probes` answers
// true, or the store is interrupted (a run's time-out must not wait for a long sleep or a silent
// peer), whichever comes first; the caller looks again at what it waits for. One thread for the
// whole process keeps the pending waits: deadlines are met to the tick (10 ms while only clocks
// are waited on), probes are asked every millisecond. An execution destroyed while parked
// withdraws its wait as its frames unwind, before the thread could touch it. `ctx` must be inside
// an execution (`ctx.execution` set).
void park_until(HostContext& ctx, std::uint64_t due_ns, std::vector<std::function<bool()>> probes = {});

}  // namespace wasm
