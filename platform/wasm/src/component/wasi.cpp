// WASI 0.2 host interfaces. Streams, pollables, errors and terminals are host resources whose
// representation indexes the instance's WASI state; stdin is empty, stdout and stderr go to the
// caller's sinks, there are no preopened directories and sockets are refused.
#include "wasm/component/wasi.h"

#include <sys/random.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "internal.h"

namespace wasm::component {

namespace {

struct Stream {
  enum class Kind : std::uint8_t { Input, Output, Pollable, Error, Terminal } kind = Kind::Input;
  std::vector<std::uint8_t> data;  // Input: unread bytes
  std::size_t pos = 0;
  std::function<void(std::span<const std::uint8_t>)> sink;  // Output
  std::function<void(CallContext&, std::span<const std::uint8_t>)> sink_cx;  // Output that may park the guest
  void put(CallContext& cx, std::span<const std::uint8_t> bytes) const {
    if (sink_cx) sink_cx(cx, bytes);
    else if (sink) sink(bytes);
  }
  std::uint64_t deadline_ns = 0;                            // Pollable: monotonic instant (0: ready)
  std::string message;                                      // Error
};

}  // namespace

struct WasiState {
  WasiConfig config;
  std::map<std::uint32_t, Stream> objects;
  std::uint32_t next = 1;
  std::mt19937_64 insecure{0x6b656c76};

  std::uint32_t add(Stream s) {
    objects[next] = std::move(s);
    return next++;
  }
  Stream* get(std::uint32_t rep) {
    auto it = objects.find(rep);
    return it == objects.end() ? nullptr : &it->second;
  }
};

namespace {

constexpr const char* kVersion = "@0.2.6";

WasiState& wasi(CallContext& cx) {
  auto p = cx.host_data(kWasiKey);
  if (!p) {
    // An instance created without WASI data gets an empty context.
    auto st = std::make_shared<WasiState>();
    cx.state->host_data[kWasiKey] = st;
    return *st;
  }
  return *static_cast<WasiState*>(p.get());
}

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

HostResult one(Val v) { return std::vector<Val>{std::move(v)}; }
HostResult none() { return std::vector<Val>{}; }

std::vector<std::uint8_t> bytes_of(const Val& list) {
  if (list.items.empty()) return {list.str.begin(), list.str.end()};
  std::vector<std::uint8_t> out;
  out.reserve(list.items.size());
  for (const auto& b : list.items) out.push_back(static_cast<std::uint8_t>(b.bits));
  return out;
}
Val list_of(std::span<const std::uint8_t> bytes) {
  return Val::bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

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

Stream* stream(CallContext& cx, const Val& handle, Stream::Kind kind) {
  Stream* s = wasi(cx).get(static_cast<std::uint32_t>(handle.bits));
  return s != nullptr && s->kind == kind ? s : nullptr;
}

HostResult bad_handle() { return std::unexpected(std::string("WASI: unknown stream handle")); }

void add_streams(Linker& linker, const std::string& v) {
  // Dropping a handle releases the object behind it.
  auto drop = [](const char*) {
    return std::function<void(CallContext&, std::uint32_t)>(
        [](CallContext& cx, std::uint32_t rep) { wasi(cx).objects.erase(rep); });
  };
  auto& io_error = linker.instance("wasi:io/error" + v);
  io_error.resource("error", drop("error"));
  io_error.func("[method]error.to-debug-string", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Error);
    return one(Val::string(s ? s->message : "error"));
  });

  auto& poll = linker.instance("wasi:io/poll" + v);
  poll.resource("pollable", drop("pollable"));
  poll.func("[method]pollable.ready", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Pollable);
    return one(Val::boolean(s == nullptr || s->deadline_ns <= monotonic_ns()));
  });
  auto block_until = [](std::uint64_t deadline) {
    const auto now = monotonic_ns();
    if (deadline > now) std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
  };
  poll.func("[method]pollable.block", [block_until](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (Stream* s = stream(cx, a[0], Stream::Kind::Pollable)) block_until(s->deadline_ns);
    return none();
  });
  poll.func("poll", [block_until](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (a[0].items.empty()) return std::unexpected(std::string("wasi:io/poll#poll: empty list of pollables"));
    std::uint64_t earliest = UINT64_MAX;
    for (const auto& p : a[0].items) {
      Stream* s = stream(cx, p, Stream::Kind::Pollable);
      earliest = std::min<std::uint64_t>(earliest, s ? s->deadline_ns : 0);
    }
    block_until(earliest);
    const auto now = monotonic_ns();
    std::vector<Val> ready;
    for (std::uint32_t i = 0; i < a[0].items.size(); ++i) {
      Stream* s = stream(cx, a[0].items[i], Stream::Kind::Pollable);
      if (s == nullptr || s->deadline_ns <= now) ready.push_back(Val::u32(i));
    }
    return one(Val::list(std::move(ready)));
  });

  auto& streams = linker.instance("wasi:io/streams" + v);
  streams.resource("input-stream", drop("input-stream"));
  streams.resource("output-stream", drop("output-stream"));
  auto read = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Input);
    if (s == nullptr) return bad_handle();
    if (s->pos >= s->data.size()) return one(closed());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(a[1].bits, s->data.size() - s->pos));
    Val out = list_of(std::span(s->data).subspan(s->pos, n));
    s->pos += n;
    return one(Val::ok(std::move(out)));
  };
  streams.func("[method]input-stream.read", read);
  streams.func("[method]input-stream.blocking-read", read);
  auto skip = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Input);
    if (s == nullptr) return bad_handle();
    if (s->pos >= s->data.size()) return one(closed());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(a[1].bits, s->data.size() - s->pos));
    s->pos += n;
    return one(Val::ok(Val::u64(n)));
  };
  streams.func("[method]input-stream.skip", skip);
  streams.func("[method]input-stream.blocking-skip", skip);
  auto subscribe = [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::own(wasi(cx).add(Stream{Stream::Kind::Pollable})));
  };
  streams.func("[method]input-stream.subscribe", subscribe);
  streams.func("[method]output-stream.subscribe", subscribe);
  streams.func("[method]output-stream.check-write", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (stream(cx, a[0], Stream::Kind::Output) == nullptr) return bad_handle();
    return one(Val::ok(Val::u64(1 << 20)));
  });
  auto write = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    const auto bytes = bytes_of(a[1]);
    s->put(cx, bytes);
    return one(Val::ok());
  };
  streams.func("[method]output-stream.write", write);
  streams.func("[method]output-stream.blocking-write-and-flush", write);
  auto flush = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (stream(cx, a[0], Stream::Kind::Output) == nullptr) return bad_handle();
    return one(Val::ok());
  };
  streams.func("[method]output-stream.flush", flush);
  streams.func("[method]output-stream.blocking-flush", flush);
  auto zeroes = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = stream(cx, a[0], Stream::Kind::Output);
    if (s == nullptr) return bad_handle();
    const std::vector<std::uint8_t> z(static_cast<std::size_t>(std::min<std::uint64_t>(a[1].bits, 1 << 20)), 0);
    s->put(cx, z);
    return one(Val::ok());
  };
  streams.func("[method]output-stream.write-zeroes", zeroes);
  streams.func("[method]output-stream.blocking-write-zeroes-and-flush", zeroes);
  auto splice = [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* out = stream(cx, a[0], Stream::Kind::Output);
    Stream* in = stream(cx, a[1], Stream::Kind::Input);
    if (out == nullptr || in == nullptr) return bad_handle();
    if (in->pos >= in->data.size()) return one(closed());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(a[2].bits, in->data.size() - in->pos));
    out->put(cx, std::span(in->data).subspan(in->pos, n));
    in->pos += n;
    return one(Val::ok(Val::u64(n)));
  };
  streams.func("[method]output-stream.splice", splice);
  streams.func("[method]output-stream.blocking-splice", splice);
}

void add_cli(Linker& linker, const std::string& v) {
  auto& env = linker.instance("wasi:cli/environment" + v);
  env.func("get-environment", [](CallContext& cx, std::span<const Val>) -> HostResult {
    std::vector<Val> out;
    for (const auto& [k, val] : wasi(cx).config.env) out.push_back(Val::tuple({Val::string(k), Val::string(val)}));
    return one(Val::list(std::move(out)));
  });
  env.func("get-arguments", [](CallContext& cx, std::span<const Val>) -> HostResult {
    std::vector<Val> out;
    for (const auto& a : wasi(cx).config.args) out.push_back(Val::string(a));
    return one(Val::list(std::move(out)));
  });
  env.func("initial-cwd", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); });

  auto& ex = linker.instance("wasi:cli/exit" + v);
  ex.func("exit", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    cx.exit(a[0].disc == 0 ? 0 : 1);
    return none();
  });
  ex.func("exit-with-code", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    cx.exit(static_cast<int>(a[0].bits & 0xff));
    return none();
  });

  linker.instance("wasi:cli/stdin" + v).func("get-stdin", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::own(wasi(cx).add(Stream{Stream::Kind::Input})));
  });
  linker.instance("wasi:cli/stdout" + v).func("get-stdout", [](CallContext& cx, std::span<const Val>) -> HostResult {
    Stream s{Stream::Kind::Output};
    s.sink = wasi(cx).config.stdout_sink;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  linker.instance("wasi:cli/stderr" + v).func("get-stderr", [](CallContext& cx, std::span<const Val>) -> HostResult {
    Stream s{Stream::Kind::Output};
    s.sink = wasi(cx).config.stderr_sink;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  linker.instance("wasi:cli/terminal-input" + v).resource("terminal-input", [](CallContext& cx, std::uint32_t rep) {
    wasi(cx).objects.erase(rep);
  });
  linker.instance("wasi:cli/terminal-output" + v).resource("terminal-output", [](CallContext& cx, std::uint32_t rep) {
    wasi(cx).objects.erase(rep);
  });
  auto no_terminal = [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); };
  linker.instance("wasi:cli/terminal-stdin" + v).func("get-terminal-stdin", no_terminal);
  linker.instance("wasi:cli/terminal-stdout" + v).func("get-terminal-stdout", no_terminal);
  linker.instance("wasi:cli/terminal-stderr" + v).func("get-terminal-stderr", no_terminal);
}

void add_clocks_random(Linker& linker, const std::string& v) {
  auto& wall = linker.instance("wasi:clocks/wall-clock" + v);
  wall.func("now", [](CallContext&, std::span<const Val>) -> HostResult {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return one(Val::record({Val::u64(static_cast<std::uint64_t>(ns / 1000000000)), Val::u32(static_cast<std::uint32_t>(ns % 1000000000))}));
  });
  wall.func("resolution", [](CallContext&, std::span<const Val>) -> HostResult {
    return one(Val::record({Val::u64(0), Val::u32(1)}));
  });
  auto& mono = linker.instance("wasi:clocks/monotonic-clock" + v);
  mono.func("now", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::u64(monotonic_ns())); });
  mono.func("resolution", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::u64(1)); });
  mono.func("subscribe-instant", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream s{Stream::Kind::Pollable};
    s.deadline_ns = a[0].bits;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });
  mono.func("subscribe-duration", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream s{Stream::Kind::Pollable};
    s.deadline_ns = monotonic_ns() + a[0].bits;
    return one(Val::own(wasi(cx).add(std::move(s))));
  });

  constexpr std::uint64_t kMaxRandom = 1 << 20;
  auto& rnd = linker.instance("wasi:random/random" + v);
  rnd.func("get-random-bytes", [](CallContext&, std::span<const Val> a) -> HostResult {
    if (a[0].bits > kMaxRandom) return std::unexpected(std::string("wasi:random: too many bytes requested"));
    return one(list_of(random_bytes(a[0].bits)));
  });
  rnd.func("get-random-u64", [](CallContext&, std::span<const Val>) -> HostResult {
    auto b = random_bytes(8);
    std::uint64_t x = 0;
    for (auto c : b) x = (x << 8) | c;
    return one(Val::u64(x));
  });
  auto& ins = linker.instance("wasi:random/insecure" + v);
  ins.func("get-insecure-random-bytes", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (a[0].bits > kMaxRandom) return std::unexpected(std::string("wasi:random: too many bytes requested"));
    std::vector<std::uint8_t> out(a[0].bits);
    for (auto& b : out) b = static_cast<std::uint8_t>(wasi(cx).insecure());
    return one(list_of(out));
  });
  ins.func("get-insecure-random-u64", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::u64(wasi(cx).insecure()));
  });
  linker.instance("wasi:random/insecure-seed" + v).func("insecure-seed", [](CallContext&, std::span<const Val>) -> HostResult {
    auto b = random_bytes(16);
    std::uint64_t x = 0, y = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | b[i];
    for (int i = 8; i < 16; ++i) y = (y << 8) | b[i];
    return one(Val::tuple({Val::u64(x), Val::u64(y)}));
  });
}

void add_filesystem_sockets(Linker& linker, const std::string& v) {
  auto& types = linker.instance("wasi:filesystem/types" + v);
  types.resource("descriptor");
  types.resource("directory-entry-stream");
  types.func("filesystem-error-code", [](CallContext&, std::span<const Val>) -> HostResult { return one(Val::none()); });
  linker.instance("wasi:filesystem/preopens" + v).func("get-directories", [](CallContext&, std::span<const Val>) -> HostResult {
    return one(Val::list({}));
  });

  // Sockets: the resources exist so that guests link; creating a socket is refused with
  // access-denied (1) when the switch is off and not-supported (2) otherwise.
  auto& net = linker.instance("wasi:sockets/network" + v);
  net.resource("network", [](CallContext& cx, std::uint32_t rep) { wasi(cx).objects.erase(rep); });
  linker.instance("wasi:sockets/instance-network" + v).func("instance-network", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::own(wasi(cx).add(Stream{Stream::Kind::Terminal})));
  });
  auto refuse = [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::err(Val::enum_(wasi(cx).config.allow_sockets ? 2 : 1)));
  };
  auto& tcp = linker.instance("wasi:sockets/tcp" + v);
  tcp.resource("tcp-socket");
  linker.instance("wasi:sockets/tcp-create-socket" + v).func("create-tcp-socket", refuse);
  auto& udp = linker.instance("wasi:sockets/udp" + v);
  udp.resource("udp-socket");
  udp.resource("incoming-datagram-stream");
  udp.resource("outgoing-datagram-stream");
  linker.instance("wasi:sockets/udp-create-socket" + v).func("create-udp-socket", refuse);
  auto& names = linker.instance("wasi:sockets/ip-name-lookup" + v);
  names.resource("resolve-address-stream");
  names.func("resolve-addresses", refuse);
}

}  // namespace

void add_wasi(Linker& linker) {
  const std::string v = kVersion;
  add_streams(linker, v);
  add_cli(linker, v);
  add_clocks_random(linker, v);
  add_filesystem_sockets(linker, v);
  linker.trap_unknown_imports(true);
}

InstancePre::HostData wasi_host_data(WasiConfig config) {
  auto st = std::make_shared<WasiState>();
  st->config = std::move(config);
  return {{kWasiKey, st}};
}

std::uint32_t wasi_new_output_stream(CallContext& cx, std::function<void(std::span<const std::uint8_t>)> sink) {
  Stream s{Stream::Kind::Output};
  s.sink = std::move(sink);
  return wasi(cx).add(std::move(s));
}
std::uint32_t wasi_new_output_stream_to(CallContext& cx,
                                        std::function<void(CallContext&, std::span<const std::uint8_t>)> sink) {
  Stream s{Stream::Kind::Output};
  s.sink_cx = std::move(sink);
  return wasi(cx).add(std::move(s));
}
std::uint32_t wasi_new_input_stream(CallContext& cx, std::vector<std::uint8_t> data) {
  Stream s{Stream::Kind::Input};
  s.data = std::move(data);
  return wasi(cx).add(std::move(s));
}
std::uint32_t wasi_new_pollable(CallContext& cx) { return wasi(cx).add(Stream{Stream::Kind::Pollable}); }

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
      if (!r.values.empty() && r.values[0].disc != 0) {
        out.kind = RunOutcome::Kind::Error;
        out.exit_code = 1;
      }
      break;
    case Outcome::Exit:
      out.kind = RunOutcome::Kind::Exit;
      out.exit_code = r.exit_code;
      break;
    case Outcome::Trap: out.kind = RunOutcome::Kind::Trap; break;
    case Outcome::OutOfFuel: out.kind = RunOutcome::Kind::OutOfFuel; break;
    case Outcome::Interrupted: out.kind = RunOutcome::Kind::Interrupted; break;
  }
  out.trap = r.trap;
  return out;
}

}  // namespace wasm::component
