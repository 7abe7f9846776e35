// WASI 0.2 for components: io (error, poll, streams), clocks, random, cli, filesystem (no
// preopens) and sockets (TCP, UDP and name lookup when `allow_sockets` is set), registered under every 0.2.x version a guest imports.
//
//   wasm::component::Linker linker;
//   wasm::component::add_wasi(linker);                      // once per linker
//   auto pre = InstancePre::create(linker, bytes);
//   WasiConfig cfg{.args = {"app", "x"}, .env = {{"K", "V"}}, .stdout_sink = ...};
//   auto inst = (*pre)->instantiate(store, wasi_host_data(cfg));
//   RunOutcome r = run_command(**inst);                     // wasi:cli/run
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component/runtime.h"

namespace wasm::component {

struct WasiConfig {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in the order the guest sees them
  // When set, the environment is what this gives instead of `env`, asked once, on the guest's
  // first look at it: most guests never read theirs, so a context made per request need not
  // build it.
  std::function<std::vector<std::pair<std::string, std::string>>()> env_source;
  std::function<void(std::span<const std::uint8_t>)> stdout_sink;
  std::function<void(std::span<const std::uint8_t>)> stderr_sink;
  // Called when the guest flushes its standard output or error (flush, blocking-flush and the
  // write-and-flush calls), after what it wrote has reached the sink.
  std::function<void()> stdout_flush;
  std::function<void()> stderr_flush;
  bool allow_sockets = false;  // TCP, UDP and name lookup; all refused with access-denied when off
};

// The key under which the WASI state lives in an instance's host data.
inline constexpr const char* kWasiKey = "wasi";

// Adds the WASI 0.2 interfaces to `linker` (functions of the filesystem interface that need a
// descriptor, which no guest can own, trap as not implemented).
void add_wasi(Linker& linker);

// The per-instance host data for `config` (pass to InstancePre::instantiate; may be merged
// with other interfaces' data).
InstancePre::HostData wasi_host_data(WasiConfig config);

// What a run of `wasi:cli/run` ended with.
struct RunOutcome {
  enum class Kind : std::uint8_t { Ok, Error, Exit, Trap, OutOfFuel, Interrupted, NoRunExport } kind = Kind::Ok;
  int exit_code = 0;  // Ok: 0, Error: 1, Exit: the code the guest asked for
  wasm::Trap trap;    // Trap (also the message of OutOfFuel / Interrupted)
};

// Calls `run` of the instance's `wasi:cli/run@0.2.x` export.
RunOutcome run_command(ComponentInstance& instance);

// Host resources of the WASI state that other host interfaces share (wasi:http bodies are
// streams): an output stream whose bytes go to `sink`, an input stream reading `data`.
struct WasiState;
std::uint32_t wasi_new_output_stream(CallContext& cx, std::function<void(std::span<const std::uint8_t>)> sink);
// The same with a sink that sees the writing guest's call (it may park the guest).
std::uint32_t wasi_new_output_stream_to(CallContext& cx,
                                        std::function<void(CallContext&, std::span<const std::uint8_t>)> sink);
std::uint32_t wasi_new_input_stream(CallContext& cx, std::vector<std::uint8_t> data);

// Streams fed by the host (a connection, a TLS session): a read answers what is there now and
// never waits, a write can find the stream ended or failed.
struct StreamIo {
  enum class Status : std::uint8_t { Open, Closed, Failed } status = Status::Open;
  std::vector<std::uint8_t> bytes;  // a read's bytes (empty while open: nothing available yet)
  std::string error;                // Failed: the debug text of the wasi:io error the guest gets
  // Failed: kept by that wasi:io error for the interface that made the stream (wasi:http reads
  // its error code from there).
  std::shared_ptr<void> detail;
};
using StreamSource = std::function<StreamIo(CallContext&, std::uint64_t max)>;
// Takes all of `bytes`; an empty span only asks for the stream's state.
using StreamWriter = std::function<StreamIo(CallContext&, std::span<const std::uint8_t>)>;
// `ready`: whether a read (write) would make progress now (bytes, the end or a failure waiting);
// pollables subscribed from the stream answer with it. Unset: always ready.
// `room`: how many bytes a write may give now, which check-write reports (0 until `ready`).
// Unset: 1 MiB at any time.
std::uint32_t wasi_new_input_stream_from(CallContext& cx, StreamSource source, std::function<bool()> ready);
std::uint32_t wasi_new_output_stream_with(CallContext& cx, StreamWriter writer, std::function<bool()> ready = {},
                                          std::function<std::uint64_t()> room = {});

}  // namespace wasm::component
