// WASI preview 1 (`wasi_snapshot_preview1`) for core modules.
//
// What a guest gets: its arguments and environment, clocks, random bytes, standard streams
// (stdin is empty; stdout and stderr go to the caller's sinks), `poll_oneoff` on clocks and
// stdio, `sched_yield`, and `proc_exit`, which ends the call with OutcomeKind::Exit and the code.
// There are no preopened directories, so every path call fails with "bad descriptor"; sockets
// answer "not supported" unless `allow_sockets` is set (and even then no socket descriptor
// exists in a preview-1 context). Every other function of the module answers ENOSYS: an
// unimplemented call never fails the link and never crashes.
//
// A clock wait in `poll_oneoff` parks the guest (its execution suspends) and a process-wide timer
// thread wakes it when the time has come, so a sleeping guest holds no worker thread; the wait
// also ends early when the store is interrupted (run time-outs). Only a call made outside any
// execution, which has nothing to park, blocks its thread (at most a minute).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/linker.h"

namespace wasm {

struct WasiP1Config {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in the order the guest sees them
  // When set, the environment is what this gives instead of `env`, asked once, on the guest's
  // first look at it: most guests never read theirs, so a context made per request need not
  // build it.
  std::function<std::vector<std::pair<std::string, std::string>>()> env_source;
  std::function<void(std::span<const std::uint8_t>)> stdout_sink;
  std::function<void(std::span<const std::uint8_t>)> stderr_sink;
  bool allow_sockets = false;
};

// Errno values of preview 1 used by the host.
namespace wasi_errno {
inline constexpr std::int32_t kSuccess = 0, kAgain = 6, kBadf = 8, kFault = 21, kInval = 28, kIo = 29,
                              kNosys = 52, kNotdir = 54, kNotsock = 57, kNotsup = 58, kSpipe = 70, kNotcapable = 76;
}

// Adds the preview-1 functions to `linker`, all of them bound to one context (every store the
// linker instantiates into sees it).
void add_wasi_p1(Linker& linker, std::shared_ptr<const WasiP1Config> config);
// Adds the preview-1 functions reading the context of the calling store (`set_wasi_p1_config`),
// so one linker, built once, serves every store of a module; a store without a context sees no
// arguments, no environment and drops its output.
void add_wasi_p1(Linker& linker);
// The store keeps `config` (an aliasing pointer to a context the caller keeps alive costs no
// allocation); its environment is joined into the guest's form on the guest's first look.
void set_wasi_p1_config(Store& store, std::shared_ptr<const WasiP1Config> config);

}  // namespace wasm
