// Application stores: one per execution (an HTTP request, one run of a cron job, job or
// long-running application), with the guest's environment, arguments, captured output, fuel
// budget, memory limiter and outgoing-HTTP guard.
//
// The guest environment, in this order, then the caller's pairs in their order:
//   KELV_APP_NAME, KELV_APP_VERSION, KELV_APP_DEPLOYMENT_NUMBER, KELV_REQUEST_ID, KELV_REGION.
// A request gets no arguments at all; a process run gets "«name».wasm" and its arguments.
//
// Limits: `max_memory` caps the sum of every memory of the store (not each memory on its own),
// and table growth has a fixed ceiling per store, so one guest cannot exhaust the node.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelv-module-host/engine.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-sql/runtime_sql.h"
#include "kelv-wasi-http/guard.h"
#include "kelv-wasi-http/sender.h"
#include "kelv-wasi/log_stream.h"
#include "wasm/component/http.h"
#include "wasm/component/runtime.h"
#include "wasm/component/wasi.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/wasi_p1.h"

namespace kelv::db {
class WasmSqlPool;  // the application SQL service behind runtime-sql (libs/kelv-db)
}

namespace kelv::module_host {

enum class WasiTarget : std::uint8_t { P1, P2, P3 };
// "wasm32-wasip1-wasm" P1, "wasm32-wasip3-wasm" P3, anything else P2.
WasiTarget wasi_target_of(std::string_view part9) noexcept;

// Total table elements one store may hold.
inline constexpr std::uint64_t kMaxTableElementsPerStore = 10'000'000;
// How often (in fuel units) a running guest looks at its time slice, and the slice: a guest that
// has run this long since it was last resumed parks and asks to be resumed at once, so its worker
// serves what else waits first.
inline constexpr std::uint64_t kFuelYieldInterval = 10000;
inline constexpr std::chrono::microseconds kGuestTimeSlice{1000};
// Whether other work waits on the calling thread's event loop (guests ready to go on, requests in
// line for one), asked by a guest that has run its slice. When nothing waits, a yield would cost
// a trip through the loop's queue and a poll of its sockets for nothing: the guest goes on and
// asks again a slice later, and yields anyway once it has run `kGuestPollEvery` since it was
// resumed, so that the loop still looks at its sockets that often. Set per thread by what runs
// guests there; none: a guest yields at every slice.
using WaitingWorkProbe = bool (*)() noexcept;
void set_waiting_work_probe(WaitingWorkProbe probe) noexcept;
inline constexpr std::chrono::microseconds kGuestPollEvery{5000};
// Process-wide, since start: the slices a guest ran out, and how many of them ended in a yield.
struct YieldCounts {
  std::uint64_t slices = 0;
  std::uint64_t yields = 0;
};
YieldCounts yield_counts() noexcept;

class StoreLimiter final : public wasm::ResourceLimiter {
 public:
  explicit StoreLimiter(const std::optional<std::uint64_t>& memory_limit) : memory_limit_(memory_limit) {}
  bool memory_growing(std::uint64_t current, std::uint64_t desired,
                      const std::optional<std::uint64_t>& maximum) override;
  bool table_growing(std::uint64_t current, std::uint64_t desired,
                     const std::optional<std::uint64_t>& maximum) override;
  // Sum of every growth allowed, initial allocations included.
  std::uint64_t memory_used() const noexcept { return memory_used_; }
  std::optional<std::uint64_t> memory_limit() const noexcept { return memory_limit_; }
  std::uint64_t table_elements() const noexcept { return table_elements_; }

  // The time the run must end by: the guest's check points (every `kFuelYieldInterval` fuel
  // units, in start functions as in calls) read the clock anyway for the time slice, and one
  // past the deadline interrupts the store there, so no other thread is needed to stop a guest
  // that spins. Set and read on the thread that runs the guest.
  void set_deadline(std::chrono::steady_clock::time_point at) noexcept { deadline_ = at; }
  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }
  // Whether a check point found the deadline passed (and interrupted the store).
  bool deadline_passed() const noexcept { return deadline_passed_; }
  void mark_deadline_passed() noexcept { deadline_passed_ = true; }

 private:
  std::optional<std::uint64_t> memory_limit_;
  std::uint64_t memory_used_ = 0;
  std::uint64_t table_elements_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool deadline_passed_ = false;
};

// What the guest sees of WASI, one context for whichever generation the guest speaks (a core
// module speaks preview 1, a component 0.2, whatever the target says). It is the preview-1
// context itself, so a core module instance reads the store's context as it is, with no copy;
// its output sinks write to the store's log streams. Its environment comes from `env_source`
// (the store's `guest_environment`), made only when the guest reads it.
struct WasiContext : wasm::WasiP1Config {};

// Performs an admitted outgoing request; none: the runtime's HTTP client
// (`kelv::wasi_http::default_sender()`). It runs on the guest's execution and may park the guest
// while the request is under way (`CallContext::suspend_until`).
using HttpSender = kelv::wasi_http::Sender;

struct StoreState;

// The capture of one output stream of a store. The stream is made on the guest's first write:
// most requests write nothing, and a stream costs its buffer. Writes may come from whichever
// thread runs the guest; flushing a stream never written to does nothing.
class LazyLogStream {
 public:
  // The stream belongs to `origin`, which outlives it: the stream takes the application's
  // identifier, the request number and the periodic flusher's executor from there when it is made
  // (so a store carries each of them once, not once per stream).
  LazyLogStream(kelv::wasi::StreamKind kind, const StoreState& origin) : origin_(&origin), kind_(kind) {}
  ~LazyLogStream() { delete stream_.load(std::memory_order_acquire); }  // emits what it still holds
  LazyLogStream(const LazyLogStream&) = delete;
  LazyLogStream& operator=(const LazyLogStream&) = delete;

  void write(std::span<const std::uint8_t> bytes) { stream().write(bytes); }
  void flush() {
    if (auto* s = stream_.load(std::memory_order_acquire)) s->flush();
  }
  // The stream, made now when it does not exist yet.
  kelv::wasi::LogStream& stream();
  bool started() const noexcept { return stream_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<kelv::wasi::LogStream*> stream_{nullptr};
  const StoreState* origin_;
  kelv::wasi::StreamKind kind_;
};

// What a store holds besides the engine store. It stays where it is made (the contexts' sinks
// point at its streams), so it is neither copied nor moved. One is made per request: what most
// requests never use is kept small or made on first use, and the streams every run looks at
// when it ends come first, side by side.
struct StoreState {
  // The context's environment source and sinks point at this state.
  StoreState(const kelv::runtime_conf::AppId& app, std::uint64_t request_id);
  // With the parts every store sets, each made in place (a request makes one state).
  StoreState(const kelv::runtime_conf::AppId& app, std::uint64_t request_id, const std::string& region,
             std::shared_ptr<const EnvironmentPairs>&& caller_environment,
             const std::optional<std::uint64_t>& memory_limit);
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  // The guest's environment in the order above (see the top of this file), made from the
  // identifier, the request number, the region and the caller's pairs when the guest reads it.
  std::vector<std::pair<std::string, std::string>> guest_environment() const;

  LazyLogStream stdout_stream;
  LazyLogStream stderr_stream;
  kelv::runtime_conf::AppId app_id;
  std::uint64_t request_id;
  std::string region;
  // After the KELV_ variables; shared with the loaded module it came from (none: no pairs).
  std::shared_ptr<const EnvironmentPairs> caller_environment;
  WasiContext wasi;
  std::shared_ptr<kelv::db::WasmSqlPool> sql_pool;
  std::optional<std::string> sql_database;
  // The compiled allow-list (shared with the loaded module it came from; none: nothing allowed);
  // the guard itself is made on a component's first outgoing request (components are the only
  // guests that can send one, and most requests send none).
  std::shared_ptr<const std::vector<kelv::wasi_http::UrlPattern>> allowed_urls;
  StoreLimiter limiter{std::nullopt};
  HttpSender http_sender;
  // Where the streams' periodic flushers run (process runs only: most stores have none, so it is
  // kept out of the state's own room).
  std::unique_ptr<const boost::asio::any_io_executor> flusher;

  // The hooks a component instance's outgoing requests go through: the allow-list guard in front
  // of `http_sender`, or of the runtime's HTTP client (which also streams a body the guest is
  // still writing) when the store has no sender of its own. Made on the first call.
  struct OutgoingHooks {
    kelv::wasi_http::Sender send;
    kelv::wasi_http::StreamSender stream;  // none with a sender of the store's own
  };
  const OutgoingHooks& outgoing_hooks();

  // The core instance `instantiate` made last from a prepared module with a `_start` function,
  // and that function's index: `run_command` calls it with no look-up by name.
  const wasm::Instance* entry_instance = nullptr;
  std::uint32_t entry_function = 0;

  // The WASI generation the application's identifier names, read when asked (no run needs it).
  WasiTarget target() const noexcept { return wasi_target_of(app_id.target_wasi_version()); }

 private:
  std::unique_ptr<const OutgoingHooks> outgoing_hooks_;
};

// The key under which a component instance's host data holds its store's StoreState (not owned:
// an instance never outlives its store), and the runtime-sql accessor that reads it.
inline constexpr std::string_view kStoreStateKey = "kelv:app-store";  // short enough to need no allocation
kelv::runtime_sql::StateAccessor runtime_sql_state_accessor();

// The store and its state, in one allocation. The state outlives the engine store inside it;
// dropping an AppStore emits what its output streams still hold.
class AppStore final {
 public:
  // A store's block is larger than what the allocator serves from its fast per-thread caches,
  // and one is made per request: each thread keeps a few freed blocks for its next stores.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  AppStore(const kelv::runtime_conf::AppId& app, const wasm::StoreConfig& config, std::uint64_t request_id)
      : state_(app, request_id), store_(config) {}
  // The state made with its region, caller's environment and memory limit.
  AppStore(const kelv::runtime_conf::AppId& app, const wasm::StoreConfig& config, std::uint64_t request_id,
           const std::string& region, std::shared_ptr<const EnvironmentPairs>&& caller_environment,
           const std::optional<std::uint64_t>& memory_limit)
      : state_(app, request_id, region, std::move(caller_environment), memory_limit), store_(config) {}
  StoreState& state() noexcept { return state_; }
  const StoreState& state() const noexcept { return state_; }
  wasm::Store& store() noexcept { return store_; }
  std::uint64_t request_id() const noexcept { return state_.request_id; }
  std::uint64_t memory_used() const noexcept { return state_.limiter.memory_used(); }
  // The run's deadline, checked at the guest's check points (StoreLimiter::set_deadline).
  void set_deadline(std::chrono::steady_clock::time_point at) noexcept { state_.limiter.set_deadline(at); }
  bool deadline_passed() const noexcept { return state_.limiter.deadline_passed(); }

 private:
  StoreState state_;  // declared first: destroyed after the engine store
  wasm::Store store_;
};

struct StoreSettings {
  std::string region;
  bool allow_wasi_sockets = false;
  // Where the output streams' periodic flusher runs (every 3 s, from the first write): process
  // runs set it, whatever their arguments; none (requests): no flusher. It also tells the kinds
  // apart for the engine: a request's store leaves machine code to the engine's background
  // thread (its first calls interpret), a process run's store generates it on first calls.
  std::optional<boost::asio::any_io_executor> flusher_executor;
  HttpSender http_sender;
};

// RegexError for an allowed-URL pattern that cannot be compiled. The limits come by reference:
// a small optional passed by value is written and read back in pieces of different sizes, which
// the processor cannot forward (a stall on every store made).
Result<std::unique_ptr<AppStore>> create_store(const EngineHandle& engine, const kelv::runtime_conf::AppId& app,
                                               std::vector<std::pair<std::string, std::string>> environment,
                                               const std::vector<std::string>& allowed_urls,
                                               std::shared_ptr<kelv::db::WasmSqlPool> sql_pool,
                                               std::optional<std::vector<std::string>> arguments,
                                               const StoreSettings& settings, const std::optional<std::int64_t>& fuel,
                                               const std::optional<std::uint64_t>& memory_limit);
// A store for one run of `module`: its environment pairs (made once, when it was prepared, and
// shared by every store: a request copies none of them), allowed URLs, fuel and memory limits.
Result<std::unique_ptr<AppStore>> create_module_store(const EngineHandle& engine, const kelv::runtime_conf::AppId& app,
                                                      const LoadedModule& module,
                                                      std::shared_ptr<kelv::db::WasmSqlPool> sql_pool,
                                                      std::optional<std::vector<std::string>> arguments,
                                                      const StoreSettings& settings);

Result<std::uint64_t> remaining_fuel(const AppStore& store);

// The environment of a loaded module as the guest sees it (each value as plain text).
std::vector<std::pair<std::string, std::string>> environment_pairs(const kelv::file::ApplicationEnvTable& table);

// Instantiates a core module in the store with WASI preview 1 bound to the store's context.
// Components need the engine's component runtime (UnknownError until it exists).
Result<wasm::Instance*> instantiate(AppStore& store, const LoadedModule& module);
// Instantiates a prepared component in the store with WASI 0.2 bound to the store's context and
// wasi:http whose outgoing requests pass the store's allow-list guard. With `response` the guest's
// response goes there as it is written instead of being collected.
Result<std::unique_ptr<wasm::component::ComponentInstance>> instantiate_component(
    AppStore& store, const LoadedModule& module,
    std::shared_ptr<const wasm::component::ResponseStream> response = nullptr);
// `instantiate_component` as an execution of the store, driven like a call: resumed until
// `resume` answers true, a parked one resumed once its waker runs (or, without one, after `wait`).
// The component's start functions run on the execution's fiber and park it at their time slice's
// yield, so one that runs long gives its worker back as a long call does. Destroying it while it
// is parked unwinds the instantiation made so far. A component without start functions runs no
// guest code while it is instantiated: it is instantiated at once on the caller's stack (no
// fiber, no switches), and the first `resume` answers true.
class PendingInstantiation {
 public:
  PendingInstantiation() = default;
  PendingInstantiation(const PendingInstantiation&) = delete;
  PendingInstantiation& operator=(const PendingInstantiation&) = delete;

  bool resume() { return execution_ ? execution_->resume() : true; }
  void set_waker(std::function<void()> waker) {
    if (execution_) execution_->set_waker(std::move(waker));
  }
  void wait() {
    if (execution_) execution_->wait();
  }
  // Whether the instantiation runs on an execution of its own (the component has start functions).
  bool on_execution() const { return execution_ != nullptr; }
  // The instance, or why there is none; once `resume` has answered true.
  Result<std::unique_ptr<wasm::component::ComponentInstance>> take();

 private:
  friend Result<std::unique_ptr<PendingInstantiation>> start_component_instantiation(
      AppStore& store, const LoadedModule& module, std::shared_ptr<const wasm::component::ResponseStream> response);
  // Before the execution: its frames, unwound when it goes, may still write here.
  std::optional<Result<std::unique_ptr<wasm::component::ComponentInstance>>> made_;
  std::unique_ptr<wasm::Execution> execution_;
};
Result<std::unique_ptr<PendingInstantiation>> start_component_instantiation(
    AppStore& store, const LoadedModule& module,
    std::shared_ptr<const wasm::component::ResponseStream> response = nullptr);
// Runs `wasi:cli/run` of a component instance; the output streams are flushed afterwards.
wasm::component::RunOutcome run_component_command(AppStore& store, wasm::component::ComponentInstance& instance);

// Runs the command entry point `_start` of an instance.
wasm::CallResult run_command(AppStore& store, wasm::Instance& instance);

}  // namespace kelv::module_host
