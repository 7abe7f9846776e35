// What the component fuzz targets share: the host they link against (WASI 0.2 and wasi:http),
// a store with bounded fuel, memory and stack, and calls of every top-level exported function with
// zero-like arguments of its parameter types (what the canonical ABI lowers into guest memory and
// lifts back out of it). Any refusal, trap or running out of fuel is fine; a crash, a hang or a
// sanitizer report is a finding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "wasm/component/http.h"
#include "wasm/component/runtime.h"
#include "wasm/component/wasi.h"

namespace fuzz {

using namespace wasm::component;

// A value of type `t` built without the host's resources (none for a handle: the function is
// skipped).
inline std::optional<Val> zero_of(const Type& t) {
  switch (t.kind) {
    case ValKind::F32: return Val::f32(0);
    case ValKind::F64: return Val::f64(0);
    case ValKind::Char: return Val::character('a');
    case ValKind::String: return Val::string("fuzz");
    case ValKind::List: return Val::list({});
    case ValKind::Record: case ValKind::Tuple: {
      Val v{t.kind};
      for (const auto& f : t.fields) {
        auto x = zero_of(*f.second);
        if (!x) return std::nullopt;
        v.items.push_back(std::move(*x));
      }
      return v;
    }
    case ValKind::Flags: return Val::flags(std::vector<bool>(t.names.size()));
    case ValKind::Enum: return Val::enum_(0);
    case ValKind::Option: return Val::none();
    case ValKind::Result: {
      if (!t.elem) return Val::ok();
      auto x = zero_of(*t.elem);
      if (!x) return std::nullopt;
      return Val::ok(std::move(*x));
    }
    case ValKind::Variant: {
      if (!t.fields[0].second) return Val::variant(0);
      auto x = zero_of(*t.fields[0].second);
      if (!x) return std::nullopt;
      return Val::variant(0, std::move(*x));
    }
    case ValKind::Own: case ValKind::Borrow: return std::nullopt;
    default: return Val{t.kind};
  }
}

inline const Linker& host() {
  static const Linker linker = [] {
    Linker l;
    add_wasi(l);
    add_wasi_http(l);
    return l;
  }();
  return linker;
}

// Guests may wait (a clock pollable an hour ahead): as the runtime's run time-out does, a
// watchdog interrupts a store that has run for a second, so a wait is not taken for a hang.
struct Watchdog {
  std::mutex mutex;
  wasm::Store* store = nullptr;
  std::chrono::steady_clock::time_point since;

  Watchdog() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        if (store != nullptr && std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) store->interrupt();
      }
    }).detach();
  }
  void watch(wasm::Store* s) {
    std::lock_guard lock(mutex);
    store = s;
    since = std::chrono::steady_clock::now();
  }
};

inline Watchdog& watchdog() {
  static Watchdog* w = new Watchdog();
  return *w;
}

// Pre-instantiates the component bytes against the host, instantiates them and calls every
// top-level exported function (and `wasi:http/incoming-handler.handle` with a small request).
inline void run_component(std::span<const std::uint8_t> bytes) {
  auto pre = InstancePre::create(host(), bytes);
  if (!pre) return;
  wasm::MemoryLimiter limiter(std::uint64_t{64} << 20);
  wasm::Store store(wasm::StoreConfig{
      .fuel = 100'000, .stack_size = 512 * 1024, .value_stack_slots = 1 << 16, .max_call_depth = 1000});
  store.set_limiter(&limiter);
  auto data_map = wasi_host_data({});
  data_map.merge(http_host_data({}));
  watchdog().watch(&store);
  struct Unwatch {
    ~Unwatch() { watchdog().watch(nullptr); }
  } unwatch;
  auto inst = (*pre)->instantiate(store, data_map);
  if (!inst) return;
  for (const auto& name : (*pre)->export_names()) {
    const Func* f = (*inst)->export_func("", name);
    if (f == nullptr) continue;
    auto type = (*inst)->func_type(*f);
    if (!type) continue;
    std::vector<Val> args;
    bool ok = true;
    for (const auto& p : type->params) {
      auto v = zero_of(*p.second);
      if (!v) ok = false;
      else args.push_back(std::move(*v));
    }
    if (!ok) continue;
    store.set_fuel(100'000);
    (void)(*inst)->call(*f, args);
  }
  if ((*pre)->has_export("wasi:http/incoming-handler@0.2.6", "handle")) {
    store.set_fuel(100'000);
    HttpRequest req;
    req.authority = "fuzz";
    req.body = {'x'};
    (void)handle_http(**inst, std::move(req));
  }
}

}  // namespace fuzz
