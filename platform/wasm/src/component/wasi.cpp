// WASI 0.2 host interfaces. Streams, pollables, errors and terminals are host resources whose
// representation indexes the instance's WASI state; stdin is empty, stdout and stderr go to the
// caller's sinks and there are no preopened directories; sockets live in sockets.cpp.
#include "wasm/component/wasi.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal.h"
#include "wasi_state.h"
#include "wasm/guest_wait.h"

namespace wasm::component {

namespace {

// Appended to the interface names registered below. run_command spells the same version out in its
// export name, so the two must change together.
constexpr const char* kVersion = "@0.2.6";

WasiState& wasi(CallContext& cx) { return wasi_state(cx); }

using wasm::monotonic_ns;


// The length is passed explicitly, so zero bytes inside the data survive the trip through
// std::string.
Val list_of(std::span<const std::uint8_t> bytes) {
  return Val::bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// getrandom may hand over fewer bytes than asked, so the loop asks again for the rest, from `got`
// on. The buffer is allocated in one go, so callers limit a guest's `n` first.
std::vector<std::uint8_t> random_bytes(std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const auto r = getrandom(out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// stream-error: variant { last-operation-failed(own<error>), closed }
Val closed() { return Val::err(Val::variant(1)); }
// Turns a status other than Open into the guest's error value. Failed creates an error object the
// guest then owns; the rest becomes `closed`. Variant indexes 0 and 1 follow the case order in the
// "stream-error" type registered by add_streams.
Val stream_error(CallContext& cx, const StreamIo& r) {
  if (r.status == StreamIo::Status::Failed) {
    const std::uint32_t e = wasi_new_error(cx, r.error);
    // Keeps the structured cause beside the message, so host code that is given the error handle
    // can get at more than its text.
    if (r.detail) wasi(cx).get(e)->object = r.detail;
    return Val::err(Val::variant(0, Val::own(e)));
  }
  return closed();
}

// Streams, pollables and errors share one table, so the kind is checked as well as the index. The
// pointer should not be kept across calls that may run host code, since the entry can be dropped
// meanwhile; callers look it up again.
Stream* stream(CallContext& cx, const Val& handle, Stream::Kind kind) {
  Stream* s = wasi(cx).get(static_cast<std::uint32_t>(handle.bits));
  return s != nullptr && s->kind == kind ? s : nullptr;
}

// An unknown stream handle ends the guest with a trap instead of coming back as a stream-error it
// could handle.
HostResult bad_handle() { return host_trap(std::string("WASI: unknown stream handle")); }

// A probe takes precedence over the deadline. Deadlines are absolute times on the monotonic clock,
// so one in the past is ready at once.
bool pollable_ready(const Stream& p) { return p.ready ? p.ready() : p.deadline_ns <= monotonic_ns(); }

// Waits until one of `pollables` is ready; false when the store was interrupted meanwhile (a run
// time-out), and the guest then ends as interrupted. A guest inside an execution is parked (see
// wasm::park_until); a host function called outside any execution has nothing to park and sleeps,
// looking at host-fed streams every millisecond.
bool wait_any(CallContext& cx, std::span<const Stream* const> pollables) {
  // Each round tests readiness first and interruption second, so something already ready is
  // reported even on an interrupted store. A null entry, from an unknown handle, counts as ready.
  // An empty list would never become ready, which is why `poll` refuses one.
  for (;;) {
    std::uint64_t earliest = UINT64_MAX;
    bool probing = false;
    for (const Stream* p : pollables) {
      if (p == nullptr || pollable_ready(*p)) return true;
      if (p->ready) probing = true;
      else earliest = std::min(earliest, p->deadline_ns);
    }
    if (cx.host != nullptr && cx.host->store.interrupt_requested()) {
      cx.host->end(wasm::OutcomeKind::Interrupted, "interrupted");
      return false;
    }
    if (cx.host != nullptr && cx.host->execution != nullptr) {
      // Splits the pollables for parking: probes are collected as copies, and deadlines shrink to
      // the earliest. `due` stays at the maximum if there are only probes. Null entries cannot
      // occur here, because the loop above returns at the first one.
      std::uint64_t due = UINT64_MAX;
      std::vector<std::function<bool()>> probes;
      for (const Stream* p : pollables) {
        if (p->ready) probes.push_back(p->ready);
        else due = std::min(due, p->deadline_ns);
      }
      wasm::park_until(*cx.host, due, std::move(probes));
      continue;  // ready, or interrupted: the loop tells which
    }
    const auto now = monotonic_ns();
    std::uint64_t wait = earliest > now ? earliest - now : 0;
    // Sleeping in slices keeps the interrupt test above responsive. A lone deadline 25 ms away is
    // slept in steps of about 10, 10 and 5 ms; with a probe among the pollables the step is at
    // most 1 ms.
    wait = std::min<std::uint64_t>(wait, probing ? 1'000'000 : 10'000'000);
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  }
}

// A read that waits for bytes (or the end) of a host-fed stream; other streams never wait.
StreamIo read_waiting(CallContext& cx, std::uint32_t rep, std::uint64_t max) {
  for (;;) {
    // Looked up again in each round, because the wait or the source may have run code that dropped
    // the stream. A vanished stream reads as closed.
    Stream* s = wasi(cx).get(rep);
    if (s == nullptr) return StreamIo{StreamIo::Status::Closed, {}, {}};
    auto r = stream_read(cx, *s, max);
    // Waiting makes sense only for an open stream with a host source that has nothing yet. A read
    // of zero bytes must return here too, since no amount of waiting would give it a byte.
    if (r.status != StreamIo::Status::Open || !r.bytes.empty() || max == 0 || !s->source) return r;
    Stream probe{Stream::Kind::Pollable};
    // A source without `ready` is treated as ready, so it is asked again after the short sleep
    // below instead of being waited for.
    probe.ready = s->ready ? s->ready : [] { return true; };
    const Stream* one_probe[] = {&probe};
    // This test is needed besides the one in wait_any: when the probe says ready, the loop merely
    // sleeps and would otherwise not notice an interruption.
    if (cx.host != nullptr && cx.host->store.interrupt_requested()) {
      cx.host->end(wasm::OutcomeKind::Interrupted, "interrupted");
      return r;
    }
    // A source whose `ready` says yes but that still answers nothing must not spin hot.
    if (probe.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else if (!wait_any(cx, one_probe)) return r;
  }
}

// After a blocking write or flush of `rep` answered ok: waits until a stream that holds bytes
// back has sent them all, and answers a failure found meanwhile.
HostResult flushed_after(CallContext& cx, std::uint32_t rep, HostResult r) {
  // A trap, an answer without a value and an error result (a nonzero `disc`) pass through
  // unchanged; waiting is for a write that was accepted.
  if (!r || r->empty() || (*r)[0].disc != 0) return r;
  Stream* s = wasi(cx).get(rep);
  if (s == nullptr || !s->flushed) return r;
  // The probe is copied out of the stream, so it stays valid if the stream is dropped during the
  // wait. If the wait is interrupted, the earlier answer stands and the guest ends anyway.
  if (auto probe = s->flushed; !probe() && !wasi_wait_until(cx, probe)) return r;
  s = wasi(cx).get(rep);
  if (s == nullptr) return r;
  // An empty write sends nothing but returns the stream's current status, which brings out a
  // failure that happened while the held bytes were being sent. It then replaces the earlier ok.
  auto w = stream_write(cx, *s, {});
  if (w.status != StreamIo::Status::Open) return one(stream_error(cx, w));
  return r;
}

// After a flush of `handle` answered ok: a standard output or error stream tells its flush hook,
// so output held for the log goes out at the guest's flush.
void cli_flushed(CallContext& cx, const Val& handle, const HostResult& r) {
  if (!r || r->empty() || (*r)[0].disc != 0) return;
  const Stream* s = stream(cx, handle, Stream::Kind::Output);
  // `cli_output` is 1 for standard output, 2 for standard error and 0 for other streams, which
  // have no hook.
  if (s == nullptr || s->cli_output == 0) return;
  const auto& hook = s->cli_output == 1 ? wasi(cx).config.stdout_flush : wasi(cx).config.stderr_flush;
  if (hook) hook();
}

// Registration order matters: a signature is parsed when it is added, so `error` and `pollable`
// must exist before the stream interface takes them over, and "stream-error" before the functions
// that return it.
void add_streams(Linker& linker, const std::string& v) {
  // Dropping a handle releases the object behind it.
  auto drop = [](const char*) {
    return std::function<void(CallContext&, std::uint32_t)>(
        [](CallContext& cx, std::uint32_t rep) { wasi(cx).objects.erase(rep); });
  };
  auto& io_error = linker.instance("wasi:io/error" + v);
  io_error.resource("error", drop("error"));
  io_error.func("[method]error.to-debug-string", "func(self: borrow<error>) -> string", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Error);
    // Unlike the stream functions, this one does not trap on an unknown handle but answers a
    // generic text.
    return one(Val::string(s ? s->message : "error"));
  });

  auto& poll = linker.instance("wasi:io/poll" + v);
  poll.resource("pollable", drop("pollable"));
  poll.func("[method]pollable.ready", "func(self: borrow<pollable>) -> bool", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Pollable);
    // An unknown handle counts as ready, in line with wait_any, so a guest does not wait on
    // something that cannot change.
    return one(Val::boolean(s == nullptr || pollable_ready(*s)));
  });
  poll.func("[method]pollable.block", "func(self: borrow<pollable>)", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    const Stream* one_pollable[] = {stream(cx, a[0], Stream::Kind::Pollable)};
    // The result can be ignored: when it is false, wait_any has already marked the guest as
    // interrupted.
    wait_any(cx, one_pollable);
    return none();
  });
  poll.func("poll", "func(in: list<borrow<pollable>>) -> list<u32>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (a[0].items.empty()) return host_trap(std::string("wasi:io/poll#poll: empty list of pollables"));
    std::vector<const Stream*> pollables;
    for (const auto& p : a[0].items) pollables.push_back(stream(cx, p, Stream::Kind::Pollable));
    // The empty list is just a value to return with; the guest is already marked as interrupted.
    if (!wait_any(cx, pollables)) return one(Val::list({}));
    std::vector<Val> ready;
    // Tests the whole list again after the wait, because several entries may be ready by then. If
    // the first and last of three are, the guest gets [0, 2]: positions in its own list, not
    // handles.
    for (std::uint32_t i = 0; i < pollables.size(); ++i)
      if (pollables[i] == nullptr || pollable_ready(*pollables[i])) ready.push_back(Val::u32(i));
    return one(Val::list(std::move(ready)));
  });

  auto& streams = linker.instance("wasi:io/streams" + v);
  streams.resource("input-stream", drop("input-stream"));
  streams.resource("output-stream", drop("output-stream"));
  streams.use(io_error, {"error"}).use(poll, {"pollable"});
  // The case order fixes the discriminants that closed() and stream_error() write, so reordering
  // the cases here would swap the two errors for the guest.
  streams.type("stream-error", "variant { last-operation-failed(error), closed }");
  auto read_with = [](bool blocking) {
    return [blocking](CallContext& cx, std::span<const Val> a) -> HostResult {
      Stream* s = stream(cx, a[0], Stream::Kind::Input);
      if (s == nullptr) return bad_handle();
      // The blocking form passes the handle's index, not `s`, since the stream may disappear
      // during the wait. The plain form may answer ok with an empty list, which tells the guest
      // that nothing is there yet.
      auto r = blocking ? read_waiting(cx, static_cast<std::uint32_t>(a[0].bits), a[1].bits) : stream_read(cx, *s, a[1].bits);
      if (r.status != StreamIo::Status::Open) return one(stream_error(cx, r));
      return one(Val::ok(list_of(r.bytes)));
    };
  };
  streams.func("[method]input-stream.read", "func(self: borrow<input-stream>, len: u64) -> result<list<u8>, stream-error>", read_with(false));
  streams.func("[method]input-stream.blocking-read", "func(self: borrow<input-stream>, len: u64) -> result<list<u8>, stream-error>", read_with(true));
  // Skipping is a read whose bytes are thrown away: the guest gets the count, which can be lower
  // than `len`.
  auto skip_with = [](bool blocking) {
    return [blocking](CallContext& cx, std::span<const Val> a) -> HostResult {
      Stream* s = stream(cx, a[0], Stream::Kind::Input);
      if (s == nullptr) return bad_handle();
      auto r = blocking ? read_waiting(cx, static_cast<std::uint32_t>(a[0].bits), a[1].bits) : stream_read(cx, *s, a[1].bits);
      if (r.status != StreamIo::Status::Open) return one(stream_error(cx, r));
      return one(Val::ok(Val::u64(r.bytes.size())));
    };
  };
  streams.func("[method]input-stream.skip", "func(self: borrow<input-stream>, len: u64) -> result<u64, stream-error>", skip_with(false));
  streams.func("[method]input-stream.blocking-skip", "func(self: borrow<input-stream>, len: u64) -> result<u64, stream-error>", skip_with(true));
  auto subscribe_to = [](Stream::Kind kind) {
    return [kind](CallContext& cx, std::span<const Val> a) -> HostResult {
      Stream p{Stream::Kind::Pollable};
      // The pollable takes its own copy of the stream's `ready` and holds no pointer to the
      // stream, so the two can be dropped in either order.
      if (Stream* s = stream(cx, a[0], kind); s != nullptr && s->ready) p.ready = s->ready;
      return one(Val::own(wasi(cx).add(std::move(p))));
    };
  };
  streams.func("[method]input-stream.subscribe", "func(self: borrow<input-stream>) -> pollable", subscribe_to(Stream::Kind::Input));
  streams.func("[method]output-stream.subscribe", "func(self: borrow<output-stream>) -> pollable", subscribe_to(Stream::Kind::Output));
  // The result of a write, flush or check-write of `s`.
  auto written = [](CallContext& cx, Stream& s, std::span<const std::uint8_t> bytes, std::optional<Val> ok) -> HostResult {
    // Empty `bytes` are passed on as well, so check-write and flush learn the stream's state
    // through the same call as a write.
    auto r = stream_write(cx, s, bytes);
    if (r.status != StreamIo::Status::Open) return one(stream_error(cx, r));
    return one(Val::ok(std::move(ok)));
  };
  streams.func("[method]output-stream.check-write", "func(self: borrow<output-stream>) -> result<u64, stream-error>", [written](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    // A stream that sets no limit of its own reports 1 << 20, or 1048576 bytes.
    return written(cx, *s, {}, Val::u64(s->room ? s->room() : std::uint64_t{1} << 20));
  });
  auto write = [written](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    const auto bytes = bytes_of(a[1]);
    return written(cx, *s, bytes, std::nullopt);
  };
  // Wraps a function whose first argument is the output stream. The order is fixed: write, wait
  // for held bytes to leave, then call the standard stream's hook, so the hook runs after the data
  // has gone through.
  auto and_flush = [](HostFunc f) {
    return [f](CallContext& cx, std::span<const Val> a) -> HostResult {
      auto r = flushed_after(cx, static_cast<std::uint32_t>(a[0].bits), f(cx, a));
      cli_flushed(cx, a[0], r);
      return r;
    };
  };
  streams.func("[method]output-stream.write", "func(self: borrow<output-stream>, contents: list<u8>) -> result<_, stream-error>", write);
  streams.func("[method]output-stream.blocking-write-and-flush", "func(self: borrow<output-stream>, contents: list<u8>) -> result<_, stream-error>", and_flush(write));
  auto flush = [written](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    return written(cx, *s, {}, std::nullopt);
  };
  // The plain flush does not wait for held bytes, but it still calls the hook for standard output
  // and error.
  auto flush_only = [flush](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto r = flush(cx, a);
    cli_flushed(cx, a[0], r);
    return r;
  };
  streams.func("[method]output-stream.flush", "func(self: borrow<output-stream>) -> result<_, stream-error>", flush_only);
  streams.func("[method]output-stream.blocking-flush", "func(self: borrow<output-stream>) -> result<_, stream-error>", and_flush(flush));
  auto zeroes = [written](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    const std::vector<std::uint8_t> z(static_cast<std::size_t>(std::min<std::uint64_t>(a[1].bits, 1 << 20)), 0);
    return written(cx, *s, z, std::nullopt);
  };
  streams.func("[method]output-stream.write-zeroes", "func(self: borrow<output-stream>, len: u64) -> result<_, stream-error>", zeroes);
  streams.func("[method]output-stream.blocking-write-zeroes-and-flush", "func(self: borrow<output-stream>, len: u64) -> result<_, stream-error>", and_flush(zeroes));
  auto splice_with = [](bool blocking) {
    return [blocking](CallContext& cx, std::span<const Val> a) -> HostResult {
      // Both handles are checked before the read, so a bad output handle does not cost the input
      // stream any bytes. It also means the lookup of `in_rep` in the plain form below cannot give
      // null.
      if (stream(cx, a[0], Stream::Kind::Output) == nullptr || stream(cx, a[1], Stream::Kind::Input) == nullptr)
        return bad_handle();
      const auto in_rep = static_cast<std::uint32_t>(a[1].bits);
      auto r = blocking ? read_waiting(cx, in_rep, a[2].bits) : stream_read(cx, *wasi(cx).get(in_rep), a[2].bits);
      if (r.status != StreamIo::Status::Open) return one(stream_error(cx, r));
      // The read may have run host code: look the output up again.
      Stream* out = stream(cx, a[0], Stream::Kind::Output);
      if (out == nullptr) return bad_handle();
      auto w = stream_write(cx, *out, r.bytes);
      if (w.status != StreamIo::Status::Open) return one(stream_error(cx, w));
      return one(Val::ok(Val::u64(r.bytes.size())));
    };
  };
  streams.func("[method]output-stream.splice", "func(self: borrow<output-stream>, src: borrow<input-stream>, len: u64) -> result<u64, stream-error>", splice_with(false));
  // and_flush works here because the output stream is argument 0 of a splice too.
  streams.func("[method]output-stream.blocking-splice", "func(self: borrow<output-stream>, src: borrow<input-stream>, len: u64) -> result<u64, stream-error>", and_flush(splice_with(true)));
}

// Must run after add_streams: use() throws if "input-stream" or "output-stream" is not registered
// yet.
void add_cli(Linker& linker, const std::string& v) {
  const auto& streams = linker.instance("wasi:io/streams" + v);
  auto& env = linker.instance("wasi:cli/environment" + v);
  env.func("get-environment", "func() -> list<tuple<string, string>>", [](CallContext& cx, std::span<const Val>) -> HostResult {
    WasiConfig& config = wasi(cx).config;
    if (config.env_source) {  // made now, on the guest's first look, and kept for the next
      config.env = config.env_source();
      config.env_source = nullptr;
    }
    std::vector<Val> out;
    for (const auto& [k, val] : config.env) out.push_back(Val::tuple({Val::string(k), Val::string(val)}));
    return one(Val::list(std::move(out)));
  });
  env.func("get-arguments", "func() -> list<string>", [](CallContext& cx, std::span<const Val>) -> HostResult {
    std::vector<Val> out;
    for (const auto& a : wasi(cx).config.args) out.push_back(Val::string(a));
    return one(Val::list(std::move(out)));
  });
  env.func("initial-cwd", "func() -> option<string>", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); });

  auto& ex = linker.instance("wasi:cli/exit" + v);
  ex.func("exit", "func(status: result)", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    // The status is a `result` without payloads, so its discriminant is the whole message: ok
    // exits with 0, an error with 1.
    cx.exit(a[0].disc == 0 ? 0 : 1);
    return none();
  });
  ex.func("exit-with-code", "func(status-code: u8)", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    cx.exit(static_cast<int>(a[0].bits & 0xff));
    return none();
  });

  linker.instance("wasi:cli/stdin" + v).use(streams, {"input-stream"}).func("get-stdin", "func() -> input-stream", [](CallContext& cx, std::span<const Val>) -> HostResult {
    // The new stream has neither data nor a source, so the first read finds its end and answers
    // `closed`.
    return one(Val::own(wasi(cx).add(Stream{Stream::Kind::Input})));
  });
  linker.instance("wasi:cli/stdout" + v).use(streams, {"output-stream"}).func("get-stdout", "func() -> output-stream", [](CallContext& cx, std::span<const Val>) -> HostResult {
    Stream s{Stream::Kind::Output};
    s.sink = wasi(cx).config.stdout_sink;
    // Each call makes a new stream object, but they share the configured sink. The mark lets
    // cli_flushed choose between the two flush hooks.
    s.cli_output = 1;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  linker.instance("wasi:cli/stderr" + v).use(streams, {"output-stream"}).func("get-stderr", "func() -> output-stream", [](CallContext& cx, std::span<const Val>) -> HostResult {
    Stream s{Stream::Kind::Output};
    s.sink = wasi(cx).config.stderr_sink;
    s.cli_output = 2;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  auto& tin = linker.instance("wasi:cli/terminal-input" + v).resource("terminal-input", [](CallContext& cx, std::uint32_t rep) {
    wasi(cx).objects.erase(rep);
  });
  auto& tout = linker.instance("wasi:cli/terminal-output" + v).resource("terminal-output", [](CallContext& cx, std::uint32_t rep) {
    wasi(cx).objects.erase(rep);
  });
  // Answering none tells the guest that its standard streams are not terminals. The two terminal
  // resources are registered because these signatures name them.
  auto no_terminal = [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); };
  linker.instance("wasi:cli/terminal-stdin" + v).use(tin, {"terminal-input"}).func("get-terminal-stdin", "func() -> option<terminal-input>", no_terminal);
  linker.instance("wasi:cli/terminal-stdout" + v).use(tout, {"terminal-output"}).func("get-terminal-stdout", "func() -> option<terminal-output>", no_terminal);
  linker.instance("wasi:cli/terminal-stderr" + v).use(tout, {"terminal-output"}).func("get-terminal-stderr", "func() -> option<terminal-output>", no_terminal);
}

void add_clocks_random(Linker& linker, const std::string& v) {
  auto& wall = linker.instance("wasi:clocks/wall-clock" + v);
  wall.type("datetime", "record { seconds: u64, nanoseconds: u32 }");
  wall.func("now", "func() -> datetime", [](CallContext&, std::span<const Val>) -> HostResult {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The count of nanoseconds since the epoch is split into the record's two fields, in declared
    // order: 1500000000 ns becomes 1 second and 500000000 nanoseconds.
    return one(Val::record({Val::u64(static_cast<std::uint64_t>(ns / 1000000000)), Val::u32(static_cast<std::uint32_t>(ns % 1000000000))}));
  });
  wall.func("resolution", "func() -> datetime", [](CallContext&, std::span<const Val>) -> HostResult {
    return one(Val::record({Val::u64(0), Val::u32(1)}));
  });
  auto& mono = linker.instance("wasi:clocks/monotonic-clock" + v);
  // Both names are aliases of u64, so same_type sees no difference between a signature using
  // `instant` and one using plain u64.
  mono.use(linker.instance("wasi:io/poll" + v), {"pollable"}).type("instant", "u64").type("duration", "u64");
  mono.func("now", "func() -> instant", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::u64(monotonic_ns())); });
  mono.func("resolution", "func() -> duration", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::u64(1)); });
  mono.func("subscribe-instant", "func(when: instant) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream s{Stream::Kind::Pollable};
    // `when` is a point on the clock that "now" reads, which is also the clock pollable_ready
    // compares with, so it is stored unchanged.
    s.deadline_ns = a[0].bits;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  mono.func("subscribe-duration", "func(when: duration) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream s{Stream::Kind::Pollable};
    // The duration is counted from this call, not from the moment the guest first waits on the
    // pollable.
    s.deadline_ns = monotonic_ns() + a[0].bits;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });

  // Limits a single request to 1048576 bytes. Both byte functions test it before allocating, so a
  // guest's length cannot make the host reserve an arbitrary amount of memory.
  constexpr std::uint64_t kMaxRandom = 1 << 20;
  auto& rnd = linker.instance("wasi:random/random" + v);
  rnd.func("get-random-bytes", "func(len: u64) -> list<u8>", [](CallContext&, std::span<const Val> a) -> HostResult {
    if (a[0].bits > kMaxRandom) return host_trap(std::string("wasi:random: too many bytes requested"));
    return one(list_of(random_bytes(a[0].bits)));
  });
  rnd.func("get-random-u64", "func() -> u64", [](CallContext&, std::span<const Val>) -> HostResult {
    auto b = random_bytes(8);
    std::uint64_t x = 0;
    // Shifts the bytes in from the right, first byte highest: 01 followed by 02 gives 0x0102.
    for (auto c : b) x = (x << 8) | c;
    return one(Val::u64(x));
  });
  auto& ins = linker.instance("wasi:random/insecure" + v);
  ins.func("get-insecure-random-bytes", "func(len: u64) -> list<u8>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (a[0].bits > kMaxRandom) return host_trap(std::string("wasi:random: too many bytes requested"));
    std::vector<std::uint8_t> out(a[0].bits);
    // Draws once from the instance's own generator for each byte and keeps the low eight bits; the
    // kernel is not asked.
    for (auto& b : out) b = static_cast<std::uint8_t>(wasi(cx).insecure());
    return one(list_of(out));
  });
  ins.func("get-insecure-random-u64", "func() -> u64", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::u64(wasi(cx).insecure()));
  });
  linker.instance("wasi:random/insecure-seed" + v).func("insecure-seed", "func() -> tuple<u64, u64>", [](CallContext&, std::span<const Val>) -> HostResult {
    auto b = random_bytes(16);
    std::uint64_t x = 0, y = 0;
    // The first eight bytes make up `x` and the next eight `y`, so the two halves of the seed
    // share no input.
    for (int i = 0; i < 8; ++i) x = (x << 8) | b[i];
    for (int i = 8; i < 16; ++i) y = (y << 8) | b[i];
    return one(Val::tuple({Val::u64(x), Val::u64(y)}));
  });
}

// Gives guests that import the filesystem something to link against while offering no files: the
// preopen list is empty, so there is no directory from which to open anything. Needs the `error`
// resource from add_streams.
void add_filesystem_sockets(Linker& linker, const std::string& v) {
  auto& types = linker.instance("wasi:filesystem/types" + v);
  types.resource("descriptor");
  types.resource("directory-entry-stream");
  types.use(linker.instance("wasi:io/error" + v), {"error"});
  // The names and their order are part of the type, since same_type compares both. Leaving one out
  // or moving it would make the linker see a different type from the guest's.
  types.type("error-code",
             "enum { access, would-block, already, bad-descriptor, busy, deadlock, quota, exist, file-too-large, "
             "illegal-byte-sequence, in-progress, interrupted, invalid, io, is-directory, loop, too-many-links, "
             "message-size, name-too-long, no-device, no-entry, no-lock, insufficient-memory, insufficient-space, "
             "not-directory, not-empty, not-recoverable, unsupported, no-tty, no-such-device, overflow, not-permitted, "
             "pipe, read-only, invalid-seek, text-file-busy, cross-device }");
  // None means that an error did not come from the filesystem, which holds for errors made here
  // because no file operation is offered.
  types.func("filesystem-error-code", "func(err: borrow<error>) -> option<error-code>", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); });
  linker.instance("wasi:filesystem/preopens" + v).use(types, {"descriptor"}).func("get-directories", "func() -> list<tuple<descriptor, string>>", [](CallContext&, std::span<const Val>) -> HostResult {
    return one(Val::list({}));
  });

  add_sockets(linker, v);
}

}  // namespace

WasiState& wasi_state(CallContext& cx) {
  auto p = cx.host_data(kWasiKey);
  if (!p) {
    // An instance created without WASI data gets an empty context.
    auto st = std::make_shared<WasiState>();
    // Storing the state in the instance lets later calls find the same tables, and keeps the
    // returned reference valid after the local pointer is gone.
    cx.state->host_data[kWasiKey] = st;
    return *st;
  }
  return *static_cast<WasiState*>(p.get());
}

// A host source takes precedence over the stored bytes. With 10 bytes stored, `pos` at 8 and `max`
// at 5, the read returns 2 bytes and moves `pos` to 10; the next one answers Closed.
StreamIo stream_read(CallContext& cx, Stream& s, std::uint64_t max) {
  if (s.source) return s.source(cx, max);
  // The end is tested before `max` is looked at, so a zero-length read also answers Closed there,
  // while one in the middle of the data returns no bytes and stays open.
  if (s.pos >= s.data.size()) return StreamIo{StreamIo::Status::Closed, {}, {}};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, s.data.size() - s.pos));
  StreamIo r;
  r.bytes.assign(s.data.begin() + static_cast<std::ptrdiff_t>(s.pos), s.data.begin() + static_cast<std::ptrdiff_t>(s.pos + n));
  s.pos += n;
  return r;
}

// A writer is called even without bytes, because flush and check-write use an empty write to ask
// for its status. A plain sink is spared empty writes and is reported as open afterwards.
StreamIo stream_write(CallContext& cx, Stream& s, std::span<const std::uint8_t> bytes) {
  if (s.writer) return s.writer(cx, bytes);
  if (!bytes.empty()) s.put(cx, bytes);
  return {};
}

// Dresses the condition up as a pollable so that host code waits the same way guests do. False
// means interrupted, and the caller should then return without relying on the condition.
bool wasi_wait_until(CallContext& cx, std::function<bool()> ready) {
  Stream probe{Stream::Kind::Pollable};
  probe.ready = std::move(ready);
  const Stream* one_probe[] = {&probe};
  return wait_any(cx, one_probe);
}

bool stream_ready(const Stream& s) { return !s.ready || s.ready(); }

// The returned index becomes the guest's once it is wrapped in Val::own, as stream_error does; the
// guest's drop then erases the entry.
std::uint32_t wasi_new_error(CallContext& cx, std::string message) {
  Stream e{Stream::Kind::Error};
  e.message = std::move(message);
  return wasi(cx).add(std::move(e));
}

// add_streams comes first because the other groups take over `error`, `pollable` and the two
// stream resources, and use() throws for names that do not exist yet.
void add_wasi(Linker& linker) {
  const std::string v = kVersion;
  add_streams(linker, v);
  add_cli(linker, v);
  add_clocks_random(linker, v);
  add_filesystem_sockets(linker, v);
  linker.trap_unknown_imports(true);
}

// Stores the configuration under the key wasi_state looks up. An instance created without this
// data runs with a default configuration instead.
InstancePre::HostData wasi_host_data(WasiConfig config) {
  auto st = std::make_shared<WasiState>();
  st->config = std::move(config);
  return {{kWasiKey, st}};
}

// The sink takes what it is given and cannot refuse: with no writer set, writes are answered as
// open and check-write reports the default room.
std::uint32_t wasi_new_output_stream(CallContext& cx, std::function<void(std::span<const std::uint8_t>)> sink) {
  Stream s{Stream::Kind::Output};
  s.sink = std::move(sink);
  return wasi(cx).add(std::move(s));
}
// Differs from the function above in that the sink also receives the context of the call that
// writes, for host code that needs the instance.
std::uint32_t wasi_new_output_stream_to(CallContext& cx,
                                        std::function<void(CallContext&, std::span<const std::uint8_t>)> sink) {
  Stream s{Stream::Kind::Output};
  s.sink_cx = std::move(sink);
  return wasi(cx).add(std::move(s));
}
// The content is complete from the start, so reads do not wait, and the stream closes after the
// last byte.
std::uint32_t wasi_new_input_stream(CallContext& cx, std::vector<std::uint8_t> data) {
  Stream s{Stream::Kind::Input};
  s.data = std::move(data);
  return wasi(cx).add(std::move(s));
}
// `source` is called on each read and may answer with no bytes while still open. `ready` should
// tell when asking again is worthwhile; blocking reads and subscriptions use it, and without it
// blocking reads ask again every millisecond.
std::uint32_t wasi_new_input_stream_from(CallContext& cx, StreamSource source, std::function<bool()> ready) {
  Stream s{Stream::Kind::Input};
  s.source = std::move(source);
  s.ready = std::move(ready);
  return wasi(cx).add(std::move(s));
}
// The writer reports failures and closing through its status, `room` answers check-write, and
// `ready` drives subscriptions. `flushed` is not set here, so blocking writes to such a stream
// return without waiting for held bytes unless it is set later.
std::uint32_t wasi_new_output_stream_with(CallContext& cx, StreamWriter writer, std::function<bool()> ready,
                                          std::function<std::uint64_t()> room) {
  Stream s{Stream::Kind::Output};
  s.writer = std::move(writer);
  s.ready = std::move(ready);
  s.room = std::move(room);
  return wasi(cx).add(std::move(s));
}

// Maps how the guest ended to an outcome. A missing export is reported before anything is called,
// so in that case no guest code has run through this function.
RunOutcome run_command(ComponentInstance& instance) {
  RunOutcome out;
  const Func* run = instance.export_func("wasi:cli/run@0.2.6", "run");
  if (run == nullptr) {
    out.kind = RunOutcome::Kind::NoRunExport;
    out.trap.message = "the component does not export wasi:cli/run";
    return out;
  }
  auto r = instance.call(*run, {});
  switch (r.kind) {
    case Outcome::Value:
      // `run` returns a result without payloads. Ok leaves the outcome at its initial kind, and an
      // error becomes exit code 1, the same code the guest would get by calling "exit" with an
      // error.
      if (!r.values.empty() && r.values[0].disc != 0) {
        out.kind = RunOutcome::Kind::Error;
        out.exit_code = 1;
      }
      break;
    case Outcome::Exit:
      // The guest ended itself through one of the exit functions, and its own code is passed on,
      // which may be 0.
      out.kind = RunOutcome::Kind::Exit;
      out.exit_code = r.exit_code;
      break;
    case Outcome::Trap: out.kind = RunOutcome::Kind::Trap; break;
    case Outcome::OutOfFuel: out.kind = RunOutcome::Kind::OutOfFuel; break;
    case Outcome::Interrupted: out.kind = RunOutcome::Kind::Interrupted; break;
  }
  // Copied for every kind of ending, so `kind` and not the presence of a message tells whether the
  // guest trapped.
  out.trap = r.trap;
  return out;
}

}  // namespace wasm::component
