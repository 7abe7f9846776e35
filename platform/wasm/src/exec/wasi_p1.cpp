#include "wasm/wasi_p1.h"

#include "wasm/guest_wait.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "wasm/store.h"

namespace wasm {

namespace {

using namespace wasi_errno;
using K = Value::Kind;
constexpr const char* kModule = "wasi_snapshot_preview1";

// Bounds-checked access to the caller's memory 0.
struct Mem {
  MemoryInst* m;
  bool ok(std::uint64_t p, std::uint64_t n) const { return m != nullptr && p <= m->size && n <= m->size - p; }
  std::uint8_t* at(std::uint64_t p) const { return m->base + p; }
  template <class T>
  bool put(std::uint64_t p, T v) const {
    if (!ok(p, sizeof(T))) return false;
    std::memcpy(at(p), &v, sizeof(T));
    return true;
  }
  template <class T>
  bool get(std::uint64_t p, T& v) const {
    if (!ok(p, sizeof(T))) return false;
    std::memcpy(&v, at(p), sizeof(T));
    return true;
  }
};

using Fn = std::function<std::int32_t(HostContext&, const Mem&, std::span<std::uint64_t>)>;

void def(Linker& l, const char* name, std::vector<K> params, Fn fn) {
  static const K result[] = {K::I32};
  const FuncSig* sig = intern_sig(params, result);
  l.define_func(kModule, name, sig, [fn = std::move(fn)](HostContext& ctx, std::span<std::uint64_t> slots) {
    Mem mem{ctx.memory()};
    const std::int32_t r = fn(ctx, mem, slots);
    slots[0] = static_cast<std::uint32_t>(r);
    return std::optional<Trap>();
  });
}

std::uint32_t a32(std::span<std::uint64_t> s, std::size_t i) { return static_cast<std::uint32_t>(s[i]); }

// Writes a list of strings the way args_get/environ_get lay them out.
std::int32_t put_strings(const Mem& mem, const std::vector<std::string>& items, std::uint32_t ptrs, std::uint32_t buf) {
  std::uint64_t p = buf;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& s = items[i];
    if (!mem.put<std::uint32_t>(ptrs + 4 * i, static_cast<std::uint32_t>(p))) return kFault;
    if (!mem.ok(p, s.size() + 1)) return kFault;
    std::memcpy(mem.at(p), s.data(), s.size());
    mem.at(p)[s.size()] = 0;
    p += s.size() + 1;
  }
  return kSuccess;
}

std::int32_t put_sizes(const Mem& mem, const std::vector<std::string>& items, std::uint32_t count_ptr,
                       std::uint32_t size_ptr) {
  std::uint32_t total = 0;
  for (const auto& s : items) total += static_cast<std::uint32_t>(s.size() + 1);
  if (!mem.put<std::uint32_t>(count_ptr, static_cast<std::uint32_t>(items.size()))) return kFault;
  if (!mem.put<std::uint32_t>(size_ptr, total)) return kFault;
  return kSuccess;
}

std::optional<std::uint64_t> clock_now(std::uint32_t id) {
  using namespace std::chrono;
  switch (id) {
    case 0: return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    case 1:
    case 2:
    case 3: return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    default: return std::nullopt;
  }
}

// Waits `ns` nanoseconds of a guest's clock subscription. A guest inside an execution is parked,
// so its thread serves others, and resumed by the timer (an execution without a waker is resumed
// by the thread blocked in `call`, which then simply waits). Only a host function called outside
// any execution has nothing to park: that path blocks its thread, at most a minute, and still ends
// early when the store is interrupted.
void wait_for_clock(HostContext& ctx, std::uint64_t ns) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto limit = duration_cast<nanoseconds>(steady_clock::time_point::max() - now).count();
  const auto due = now + nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ns, limit)));
  if (ctx.execution == nullptr) {
    const auto until = std::min(due, now + minutes(1));
    for (auto t = now; t < until && !ctx.store.interrupt_requested(); t = steady_clock::now()) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(until - t, milliseconds(10)));
    }
    return;
  }
  park_until(ctx, static_cast<std::uint64_t>(duration_cast<nanoseconds>(due.time_since_epoch()).count()));
}

// The environment as the guest reads it ("NAME=value").
std::vector<std::string> join_env(const WasiP1Config& cfg) {
  std::vector<std::string> out;
  const auto join = [&out](const std::vector<std::pair<std::string, std::string>>& pairs) {
    out.reserve(pairs.size());
    for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
  };
  if (cfg.env_source) join(cfg.env_source());
  else join(cfg.env);
  return out;
}

// The context of a linker built for one context, its environment joined on the guest's first
// look: most guests never read their environment.
struct Bound {
  std::shared_ptr<const WasiP1Config> cfg;
  explicit Bound(std::shared_ptr<const WasiP1Config> c) : cfg(std::move(c)) {}
  const std::vector<std::string>& env() const {
    std::call_once(joined_, [this] { env_ = join_env(*cfg); });
    return env_;
  }

 private:
  mutable std::once_flag joined_;
  mutable std::vector<std::string> env_;
};
// Their addresses key the context a store carries and its joined environment. A store's context
// is set without anything made for it; the environment is joined, and kept in the store, only
// when its guest reads it.
const char kStoreKey = 0;
const char kJoinedKey = 0;

const WasiP1Config& empty_config() {
  static const WasiP1Config empty;
  return empty;
}

// The functions of a linker built for one context use it; those of a linker shared by many
// stores read the context of the calling store (none set: empty arguments and environment, no
// output).
struct Source {
  std::shared_ptr<const Bound> fixed;
  const WasiP1Config& config(const HostContext& ctx) const {
    if (fixed) return *fixed->cfg;
    const void* cfg = ctx.store.host_data(&kStoreKey);
    return cfg != nullptr ? *static_cast<const WasiP1Config*>(cfg) : empty_config();
  }
  const std::vector<std::string>& env(HostContext& ctx) const {
    if (fixed) return fixed->env();
    if (const void* joined = ctx.store.host_data(&kJoinedKey)) return *static_cast<const std::vector<std::string>*>(joined);
    auto joined = std::make_shared<const std::vector<std::string>>(join_env(config(ctx)));
    const auto& out = *joined;
    ctx.store.set_host_data(&kJoinedKey, std::move(joined));
    return out;
  }
};

void add_functions(Linker& l, Source of);

}  // namespace

void add_wasi_p1(Linker& linker, std::shared_ptr<const WasiP1Config> config) {
  add_functions(linker, Source{std::make_shared<const Bound>(std::move(config))});
}

void add_wasi_p1(Linker& linker) { add_functions(linker, Source{}); }

void set_wasi_p1_config(Store& store, std::shared_ptr<const WasiP1Config> config) {
  // An environment joined before is not this context's (a store with no host data at all, as a
  // new one, has nothing joined).
  const bool had_data = store.has_host_data();
  store.set_host_data(&kStoreKey, std::move(config));
  if (had_data && store.host_data(&kJoinedKey) != nullptr) store.set_host_data(&kJoinedKey, nullptr);
}

namespace {

void add_functions(Linker& l, Source of) {
  def(l, "args_sizes_get", {K::I32, K::I32}, [of](HostContext& ctx, const Mem& m, auto s) {
    return put_sizes(m, of.config(ctx).args, a32(s, 0), a32(s, 1));
  });
  def(l, "args_get", {K::I32, K::I32}, [of](HostContext& ctx, const Mem& m, auto s) {
    return put_strings(m, of.config(ctx).args, a32(s, 0), a32(s, 1));
  });
  def(l, "environ_sizes_get", {K::I32, K::I32}, [of](HostContext& ctx, const Mem& m, auto s) {
    return put_sizes(m, of.env(ctx), a32(s, 0), a32(s, 1));
  });
  def(l, "environ_get", {K::I32, K::I32}, [of](HostContext& ctx, const Mem& m, auto s) {
    return put_strings(m, of.env(ctx), a32(s, 0), a32(s, 1));
  });
  def(l, "clock_res_get", {K::I32, K::I32}, [](HostContext&, const Mem& m, auto s) {
    if (a32(s, 0) > 3) return kInval;
    return m.put<std::uint64_t>(a32(s, 1), 1) ? kSuccess : kFault;
  });
  def(l, "clock_time_get", {K::I32, K::I64, K::I32}, [](HostContext&, const Mem& m, auto s) {
    auto now = clock_now(a32(s, 0));
    if (!now) return kInval;
    return m.put<std::uint64_t>(a32(s, 2), *now) ? kSuccess : kFault;
  });
  def(l, "random_get", {K::I32, K::I32}, [](HostContext&, const Mem& m, auto s) {
    const std::uint32_t p = a32(s, 0), n = a32(s, 1);
    if (!m.ok(p, n)) return kFault;
    std::uint32_t done = 0;
    while (done < n) {
      const ssize_t got = ::getrandom(m.at(p + done), n - done, 0);
      if (got <= 0) return kIo;
      done += static_cast<std::uint32_t>(got);
    }
    return kSuccess;
  });
  def(l, "fd_write", {K::I32, K::I32, K::I32, K::I32}, [of](HostContext& ctx, const Mem& m, auto s) {
    const WasiP1Config& cfg = of.config(ctx);
    const std::uint32_t fd = a32(s, 0), iovs = a32(s, 1), n = a32(s, 2), out = a32(s, 3);
    if (fd != 1 && fd != 2) return fd == 0 ? kBadf : kBadf;
    const auto& sink = fd == 1 ? cfg.stdout_sink : cfg.stderr_sink;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t buf = 0, len = 0;
      if (!m.get(iovs + 8ull * i, buf) || !m.get(iovs + 8ull * i + 4, len) || !m.ok(buf, len)) return kFault;
      if (sink && len != 0) sink(std::span<const std::uint8_t>(m.at(buf), len));
      total += len;
    }
    return m.put<std::uint32_t>(out, static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
  });
  def(l, "fd_read", {K::I32, K::I32, K::I32, K::I32}, [](HostContext&, const Mem& m, auto s) {
    // Standard input is empty: every read is at its end.
    if (a32(s, 0) != 0) return kBadf;
    return m.put<std::uint32_t>(a32(s, 3), 0) ? kSuccess : kFault;
  });
  def(l, "fd_close", {K::I32}, [](HostContext&, const Mem&, auto s) { return a32(s, 0) <= 2 ? kSuccess : kBadf; });
  def(l, "fd_fdstat_get", {K::I32, K::I32}, [](HostContext&, const Mem& m, auto s) {
    const std::uint32_t fd = a32(s, 0), p = a32(s, 1);
    if (fd > 2) return kBadf;
    if (!m.ok(p, 24)) return kFault;
    std::memset(m.at(p), 0, 24);
    m.at(p)[0] = 2;  // character device
    const std::uint64_t rights = fd == 0 ? 0x2 /* fd_read */ : 0x40 /* fd_write */;
    m.put<std::uint64_t>(p + 8, rights | 0x200000 /* poll_fd_readwrite */);
    return kSuccess;
  });
  def(l, "fd_fdstat_set_flags", {K::I32, K::I32}, [](HostContext&, const Mem&, auto s) {
    return a32(s, 0) <= 2 ? kNotsup : kBadf;
  });
  def(l, "fd_filestat_get", {K::I32, K::I32}, [](HostContext&, const Mem& m, auto s) {
    const std::uint32_t fd = a32(s, 0), p = a32(s, 1);
    if (fd > 2) return kBadf;
    if (!m.ok(p, 64)) return kFault;
    std::memset(m.at(p), 0, 64);
    m.at(p)[16] = 2;  // character device
    return kSuccess;
  });
  def(l, "fd_seek", {K::I32, K::I64, K::I32, K::I32}, [](HostContext&, const Mem&, auto s) {
    return a32(s, 0) <= 2 ? kSpipe : kBadf;
  });
  def(l, "fd_tell", {K::I32, K::I32}, [](HostContext&, const Mem&, auto s) { return a32(s, 0) <= 2 ? kSpipe : kBadf; });
  def(l, "fd_sync", {K::I32}, [](HostContext&, const Mem&, auto s) { return a32(s, 0) <= 2 ? kInval : kBadf; });
  def(l, "fd_datasync", {K::I32}, [](HostContext&, const Mem&, auto s) { return a32(s, 0) <= 2 ? kInval : kBadf; });
  // No preopened directories: descriptor 3 and above do not exist.
  def(l, "fd_prestat_get", {K::I32, K::I32}, [](HostContext&, const Mem&, auto) { return kBadf; });
  def(l, "fd_prestat_dir_name", {K::I32, K::I32, K::I32}, [](HostContext&, const Mem&, auto) { return kBadf; });
  def(l, "path_open", {K::I32, K::I32, K::I32, K::I32, K::I32, K::I64, K::I64, K::I32, K::I32},
      [](HostContext&, const Mem&, auto s) { return a32(s, 0) <= 2 ? kNotdir : kBadf; });
  def(l, "poll_oneoff", {K::I32, K::I32, K::I32, K::I32}, [](HostContext& ctx, const Mem& m, auto s) {
    const std::uint32_t in = a32(s, 0), out = a32(s, 1), n = a32(s, 2), nevents = a32(s, 3);
    if (n == 0) return kInval;
    if (!m.ok(in, 48ull * n) || !m.ok(out, 32ull * n)) return kFault;
    std::uint64_t sleep_ns = ~std::uint64_t{0};
    bool any_fd = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t sub = in + 48ull * i;
      if (m.at(sub + 8)[0] == 0) {
        std::uint32_t clock = 0;
        std::uint64_t timeout = 0;
        std::uint16_t flags = 0;
        m.get(sub + 16, clock);
        m.get(sub + 24, timeout);
        m.get(sub + 40, flags);
        if (flags & 1) {
          auto now = clock_now(clock);
          timeout = now && timeout > *now ? timeout - *now : 0;
        }
        sleep_ns = std::min(sleep_ns, timeout);
      } else {
        any_fd = true;
      }
    }
    // Standard streams are always ready; only a pure clock wait sleeps.
    if (!any_fd && sleep_ns != ~std::uint64_t{0} && sleep_ns != 0) wait_for_clock(ctx, sleep_ns);
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t sub = in + 48ull * i;
      const std::uint8_t tag = m.at(sub + 8)[0];
      std::uint64_t timeout = 0;
      m.get(sub + 24, timeout);
      if (tag == 0 && any_fd) continue;
      if (tag == 0 && timeout > sleep_ns) continue;
      const std::uint64_t ev = out + 32ull * count++;
      std::memset(m.at(ev), 0, 32);
      std::memcpy(m.at(ev), m.at(sub), 8);  // userdata
      m.at(ev)[10] = tag;
      if (tag != 0) {
        std::uint32_t fd = 0;
        m.get(sub + 16, fd);
        if (fd > 2 || (tag == 1 && fd != 0) || (tag == 2 && fd == 0)) m.put<std::uint16_t>(ev + 8, kBadf);
      }
    }
    return m.put<std::uint32_t>(nevents, count) ? kSuccess : kFault;
  });
  def(l, "sched_yield", {}, [](HostContext& ctx, const Mem&, auto) {
    if (ctx.execution != nullptr) ctx.execution->yield();
    return kSuccess;
  });
  {
    const K params[] = {K::I32};
    l.define_func(kModule, "proc_exit", intern_sig(params, {}), [](HostContext& ctx, std::span<std::uint64_t> s) {
      ctx.exit(static_cast<std::int32_t>(a32(s, 0)));
      return std::optional<Trap>();
    });
  }
  def(l, "proc_raise", {K::I32}, [](HostContext&, const Mem&, auto) { return kNosys; });
  for (const char* name : {"sock_accept", "sock_recv", "sock_send", "sock_shutdown"}) {
    std::vector<K> params;
    if (std::string_view(name) == "sock_accept") params = {K::I32, K::I32, K::I32};
    else if (std::string_view(name) == "sock_recv") params = {K::I32, K::I32, K::I32, K::I32, K::I32, K::I32};
    else if (std::string_view(name) == "sock_send") params = {K::I32, K::I32, K::I32, K::I32, K::I32};
    else params = {K::I32, K::I32};
    // Preview 1 cannot create sockets, so no descriptor is one, whatever the switch says: the
    // standard streams are "not a socket", everything else "bad descriptor". With the switch off,
    // sock_accept (the only call that could yield a socket from a host-given listener) is refused.
    def(l, name, params, [of, accept = std::string_view(name) == "sock_accept"](HostContext& ctx, const Mem&, auto s) {
      if (accept && !of.config(ctx).allow_sockets) return kNotsup;
      return a32(s, 0) <= 2 ? kNotsock : kBadf;
    });
  }
  l.fallback(kModule, kNosys);
}

}  // namespace

}  // namespace wasm
