#include "kelv-module-host/store.h"

#include <fmt/format.h>

#include <sanitizer/asan_interface.h>  // its poisoning macros do nothing without AddressSanitizer

#include <atomic>
#include <cstring>

#include "kelv-wasi-http/sender.h"
#include "wasm/linker.h"
#include "wasm/wasi_p1.h"

namespace kelv::module_host {

WasiTarget wasi_target_of(std::string_view part9) noexcept {
  // The three names differ only in the generation's digit, so one look at it after checking the
  // fixed rest (compared with constant lengths, which the compiler inlines).
  constexpr std::string_view kHead = "wasm32-wasip", kTail = "-wasm";
  if (part9.size() != kHead.size() + 1 + kTail.size() || std::memcmp(part9.data(), kHead.data(), kHead.size()) != 0 ||
      std::memcmp(part9.data() + kHead.size() + 1, kTail.data(), kTail.size()) != 0) {
    return WasiTarget::P2;
  }
  switch (part9[kHead.size()]) {
    case '1':
      return WasiTarget::P1;
    case '3':
      return WasiTarget::P3;
    default:
      return WasiTarget::P2;
  }
}

bool StoreLimiter::memory_growing(std::uint64_t current, std::uint64_t desired, const std::optional<std::uint64_t>&) {
  if (desired < current) return true;
  const std::uint64_t growth = desired - current;
  if (memory_limit_ && (growth > *memory_limit_ || memory_used_ > *memory_limit_ - growth)) return false;
  memory_used_ += growth;
  return true;
}

bool StoreLimiter::table_growing(std::uint64_t current, std::uint64_t desired, const std::optional<std::uint64_t>&) {
  if (desired < current) return true;
  const std::uint64_t growth = desired - current;
  if (growth > kMaxTableElementsPerStore || table_elements_ > kMaxTableElementsPerStore - growth) return false;
  table_elements_ += growth;
  return true;
}

kelv::wasi::LogStream& LazyLogStream::stream() {
  if (auto* s = stream_.load(std::memory_order_acquire)) return *s;
  auto made = std::make_unique<kelv::wasi::LogStream>(origin_->app_id.shared_text(), origin_->request_id, kind_);
  kelv::wasi::LogStream* expected = nullptr;
  // Two first writes at once: one stream wins, the other (still empty) is dropped unseen.
  if (!stream_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *expected;
  if (origin_->flusher) made->start_periodic_flusher(*origin_->flusher);
  return *made.release();
}

namespace {

thread_local WaitingWorkProbe t_waiting_work = nullptr;
std::atomic<std::uint64_t> g_slices{0};
std::atomic<std::uint64_t> g_yields{0};

// When the running guest next looks at the probe: a slice after its resume, then a slice after
// each look that found nothing waiting (a look costs the probe, a check point comes every few
// microseconds).
struct NextLook {
  const wasm::Execution* execution = nullptr;
  std::chrono::steady_clock::time_point resumed{};
  std::chrono::steady_clock::time_point at{};
};
thread_local NextLook t_next_look;

// The fuel check point only looks at the clock: a guest gives its worker back once it has run
// its time slice and something else waits, or once it has run long enough that the worker's
// sockets are due a look; a short request never yields (no trip through the worker's queue and
// its poll of the sockets) and a long one never holds the worker's other connections for longer.
// The same reading ends a run past its deadline: the store is interrupted, which the engine looks
// at right after this call.
void yield_at_slice(wasm::Store& s) {
  const auto now = std::chrono::steady_clock::now();
  auto* limits = static_cast<StoreLimiter*>(s.limiter());  // the state's, set with this for every store
  if (now >= limits->deadline()) {
    limits->mark_deadline_passed();
    s.interrupt();
    return;
  }
  auto* execution = s.running_execution();
  if (execution == nullptr) return;
  const auto resumed = execution->slice_start();
  auto& next = t_next_look;
  if (next.execution != execution || next.resumed != resumed) next = {execution, resumed, resumed + kGuestTimeSlice};
  if (now < next.at) return;
  g_slices.fetch_add(1, std::memory_order_relaxed);
  const bool due = t_waiting_work == nullptr || now - resumed >= kGuestPollEvery || t_waiting_work();
  if (!due) {
    next.at = now + kGuestTimeSlice;
    return;
  }
  g_yields.fetch_add(1, std::memory_order_relaxed);
  next.execution = nullptr;
  execution->yield();
}

}  // namespace

void set_waiting_work_probe(WaitingWorkProbe probe) noexcept { t_waiting_work = probe; }

YieldCounts yield_counts() noexcept {
  return {g_slices.load(std::memory_order_relaxed), g_yields.load(std::memory_order_relaxed)};
}

namespace {

// Freed store blocks of this thread, taken again by the next stores made on it (a store freed on
// another thread than it was made on lands in that thread's blocks). Under AddressSanitizer a
// kept block is poisoned, so a use of a store that is gone is still caught.
struct StoreBlocks {
  static constexpr int kKept = 4;
  void* blocks[kKept] = {};
  int count = 0;
  StoreBlocks() = default;
  StoreBlocks(const StoreBlocks&) = delete;
  StoreBlocks& operator=(const StoreBlocks&) = delete;
  ~StoreBlocks() {
    while (count > 0) {
      void* p = blocks[--count];
      ASAN_UNPOISON_MEMORY_REGION(p, sizeof(AppStore));
      ::operator delete(p);
    }
  }
};
thread_local StoreBlocks t_store_blocks;

}  // namespace

void* AppStore::operator new(std::size_t size) {
  if (size == sizeof(AppStore) && t_store_blocks.count > 0) {
    void* p = t_store_blocks.blocks[--t_store_blocks.count];
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    return p;
  }
  return ::operator new(size);
}

void AppStore::operator delete(void* p, std::size_t size) noexcept {
  if (size == sizeof(AppStore) && t_store_blocks.count < StoreBlocks::kKept) {
    ASAN_POISON_MEMORY_REGION(p, size);
    t_store_blocks.blocks[t_store_blocks.count++] = p;
    return;
  }
  ::operator delete(p);
}

namespace {

Result<std::unique_ptr<AppStore>> make_store(const EngineHandle& engine, const kelv::runtime_conf::AppId& app,
                                             std::shared_ptr<const EnvironmentPairs>&& environment,
                                             const std::vector<std::string>& allowed_urls,
                                             std::shared_ptr<const std::vector<kelv::wasi_http::UrlPattern>> compiled,
                                             std::shared_ptr<kelv::db::WasmSqlPool>&& sql_pool,
                                             std::optional<std::vector<std::string>>&& arguments,
                                             const StoreSettings& settings, const std::optional<std::int64_t>& fuel,
                                             const std::optional<std::uint64_t>& memory_limit) {
  const std::uint64_t request_id = engine.next_request_id();
  // Most applications have none, and a module's come compiled with it.
  if (!compiled && !allowed_urls.empty()) {
    auto patterns = kelv::wasi_http::compile_patterns(allowed_urls);
    if (!patterns) return std::unexpected(wrap(ModuleHostErrorCode::RegexError, patterns.error()));
    compiled = std::make_shared<const std::vector<kelv::wasi_http::UrlPattern>>(std::move(*patterns));
  }

  wasm::StoreConfig config;
  // The budget's 64 bits read as unsigned; no budget is 2^64 - 1.
  config.fuel = fuel ? static_cast<std::uint64_t>(*fuel) : ~std::uint64_t{0};
  config.backtrace_details = engine.config().backtrace_details;
  // A request that is the first to run a function of a large module (a JavaScript engine) would
  // otherwise wait for its machine code; it interprets until the code is ready instead. Not so a
  // process run (the stores with an output flusher): it may stay in one call for long (an event
  // loop, a job's main loop), and a call begun interpreted stays interpreted.
  config.background_code_generation = !settings.flusher_executor;
  std::unique_ptr<AppStore> out(
      new AppStore(app, config, request_id, settings.region, std::move(environment), memory_limit));
  StoreState& state = out->state();
  if (sql_pool) state.sql_pool = std::move(sql_pool);
  if (compiled) state.allowed_urls = std::move(compiled);
  if (settings.http_sender) state.http_sender = settings.http_sender;

  state.wasi.allow_sockets = settings.allow_wasi_sockets;
  if (arguments) {
    state.wasi.args.reserve(arguments->size() + 1);
    state.wasi.args.push_back(fmt::format("{}.wasm", app.name()));
    for (auto& a : *arguments) state.wasi.args.push_back(std::move(a));
  }
  if (settings.flusher_executor)
    state.flusher = std::make_unique<const boost::asio::any_io_executor>(*settings.flusher_executor);

  out->store().set_fuel(*config.fuel);
  out->store().set_fuel_yield_function(kFuelYieldInterval, &yield_at_slice);
  out->store().set_limiter(&state.limiter);
  return out;
}

}  // namespace

Result<std::unique_ptr<AppStore>> create_store(const EngineHandle& engine, const kelv::runtime_conf::AppId& app,
                                               std::vector<std::pair<std::string, std::string>> environment,
                                               const std::vector<std::string>& allowed_urls,
                                               std::shared_ptr<kelv::db::WasmSqlPool> sql_pool,
                                               std::optional<std::vector<std::string>> arguments,
                                               const StoreSettings& settings, const std::optional<std::int64_t>& fuel,
                                               const std::optional<std::uint64_t>& memory_limit) {
  std::shared_ptr<const EnvironmentPairs> shared;
  if (!environment.empty()) shared = std::make_shared<const EnvironmentPairs>(std::move(environment));
  return make_store(engine, app, std::move(shared), allowed_urls, nullptr, std::move(sql_pool), std::move(arguments),
                    settings, fuel, memory_limit);
}

Result<std::unique_ptr<AppStore>> create_module_store(const EngineHandle& engine, const kelv::runtime_conf::AppId& app,
                                                      const LoadedModule& module,
                                                      std::shared_ptr<kelv::db::WasmSqlPool> sql_pool,
                                                      std::optional<std::vector<std::string>> arguments,
                                                      const StoreSettings& settings) {
  // A module put together by hand has no pairs made for it.
  auto environment = module.environment_pairs;
  if (!environment && !module.environment.env.empty())
    environment = std::make_shared<const EnvironmentPairs>(environment_pairs(module.environment));
  static const std::vector<std::string> kNoUrls;
  return make_store(engine, app, std::move(environment),
                    module.allowed_outgoing_urls ? *module.allowed_outgoing_urls : kNoUrls,
                    module.compiled_allowed_urls, std::move(sql_pool), std::move(arguments), settings, module.max_cpu,
                    module.max_memory);
}

// The state never moves and outlives the engine store, so the environment's source and the sinks
// hold it by address (which also keeps them inside the function objects, with no allocation of
// their own).
StoreState::StoreState(const kelv::runtime_conf::AppId& app, std::uint64_t request_id)
    : StoreState(app, request_id, std::string(), nullptr, std::nullopt) {}

StoreState::StoreState(const kelv::runtime_conf::AppId& app, std::uint64_t request_id, const std::string& region,
                       std::shared_ptr<const EnvironmentPairs>&& caller_environment,
                       const std::optional<std::uint64_t>& memory_limit)
    : stdout_stream(kelv::wasi::StreamKind::Stdout, *this),  // takes only the address
      stderr_stream(kelv::wasi::StreamKind::Stderr, *this),
      app_id(app),
      request_id(request_id),
      region(region),
      caller_environment(std::move(caller_environment)),
      wasi{{.env_source = [this] { return guest_environment(); },
            .stdout_sink = [this](std::span<const std::uint8_t> bytes) { stdout_stream.write(bytes); },
            .stderr_sink = [this](std::span<const std::uint8_t> bytes) { stderr_stream.write(bytes); }}},
      limiter(memory_limit) {}

std::vector<std::pair<std::string, std::string>> StoreState::guest_environment() const {
  std::vector<std::pair<std::string, std::string>> env;
  env.reserve((caller_environment ? caller_environment->size() : 0) + 5);
  const auto deployment = app_id.deployment_number();
  env.emplace_back("KELV_APP_NAME", app_id.name());
  env.emplace_back("KELV_APP_VERSION", app_id.version());
  env.emplace_back("KELV_APP_DEPLOYMENT_NUMBER", std::to_string(deployment ? *deployment : 0));
  env.emplace_back("KELV_REQUEST_ID", std::to_string(request_id));
  env.emplace_back("KELV_REGION", region);
  if (caller_environment) env.insert(env.end(), caller_environment->begin(), caller_environment->end());
  return env;
}

Result<std::uint64_t> remaining_fuel(const AppStore& store) {
  return const_cast<AppStore&>(store).store().remaining_fuel();
}

std::vector<std::pair<std::string, std::string>> environment_pairs(const kelv::file::ApplicationEnvTable& table) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(table.env.size());
  for (const auto& [name, value] : table.env) out.emplace_back(name, value.plain());
  return out;
}

Result<wasm::Instance*> instantiate(AppStore& store, const LoadedModule& module) {
  if (module.is_component()) {
    return std::unexpected(unknown_error("component instantiation is not available in this engine yet"));
  }
  // A core module speaks preview 1; it sees the store's context whatever the target says.
  // The store's state outlives the engine store, so the engine store borrows the context.
  auto config = std::shared_ptr<const wasm::WasiP1Config>(std::shared_ptr<void>(), &store.state().wasi);
  if (!module.core_linker) return std::unexpected(linking_has_not_been_made());
  wasm::set_wasi_p1_config(store.store(), std::move(config));
  auto inst = module.core_linker->instantiate(store.store(), module.artefact.module());
  if (!inst) return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, inst.error()));
  if (module.start_function) {
    store.state().entry_instance = *inst;
    store.state().entry_function = *module.start_function;
  }
  return *inst;
}

kelv::runtime_sql::StateAccessor runtime_sql_state_accessor() {
  return [](wasm::component::CallContext& cx) -> std::optional<kelv::runtime_sql::SqlStateView> {
    auto* state = static_cast<StoreState*>(cx.host_data(std::string(kStoreStateKey)).get());
    if (state == nullptr) return std::nullopt;
    return kelv::runtime_sql::SqlStateView{&state->app_id, &state->sql_pool, &state->sql_database};
  };
}

Result<std::unique_ptr<wasm::component::ComponentInstance>> instantiate_component(
    AppStore& store, const LoadedModule& module, std::shared_ptr<const wasm::component::ResponseStream> response) {
  if (!module.component_pre) return std::unexpected(linking_component_with_module_linker());
  StoreState& state = store.state();
  const WasiContext& used = state.wasi;
  wasm::component::WasiConfig wasi{.args = used.args,
                                   .env = used.env,
                                   .env_source = used.env_source,
                                   .stdout_sink = used.stdout_sink,
                                   .stderr_sink = used.stderr_sink,
                                   .stdout_flush = [s = &state] { s->stdout_stream.flush(); },
                                   .stderr_flush = [s = &state] { s->stderr_stream.flush(); },
                                   .allow_sockets = used.allow_sockets};
  auto data = wasm::component::wasi_host_data(std::move(wasi));
  // The hooks hold the state by address, as the WASI sinks do: it never moves and the instance
  // never outlives its store. So they fit inside their function objects, and the guard and the
  // senders behind them are made only when the guest sends a request.
  wasm::component::HttpConfig config;
  config.outgoing = [s = &state](wasm::component::CallContext& cx, const wasm::component::OutgoingRequest& request) {
    return s->outgoing_hooks().send(cx, request);
  };
  // A body the guest is still writing when it sends the request streams out as it is written
  // through the runtime's HTTP client; a sender of the store's own gets every request whole.
  if (!state.http_sender) {
    config.outgoing_stream = [s = &state](wasm::component::CallContext& cx,
                                          const wasm::component::OutgoingRequest& request) {
      return s->outgoing_hooks().stream(cx, request);
    };
  }
  config.response = std::move(response);
  auto http = wasm::component::http_host_data(std::move(config));
  data.merge(http);
  data[std::string(kStoreStateKey)] = std::shared_ptr<void>(std::shared_ptr<void>(), &state);
  auto inst = module.component_pre->instantiate(store.store(), std::move(data));
  if (!inst) return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, inst.error()));
  return std::move(*inst);
}

Result<std::unique_ptr<PendingInstantiation>> start_component_instantiation(
    AppStore& store, const LoadedModule& module, std::shared_ptr<const wasm::component::ResponseStream> response) {
  if (!module.component_pre) return std::unexpected(linking_component_with_module_linker());
  auto pending = std::make_unique<PendingInstantiation>();
  if (!module.runs_start_functions) {
    pending->made_.emplace(instantiate_component(store, module, std::move(response)));
    return pending;
  }
  PendingInstantiation* raw = pending.get();
  auto execution = wasm::Execution::start_host(
      store.store(), [raw, &store, &module, response = std::move(response)](wasm::HostContext&) mutable {
        raw->made_.emplace(instantiate_component(store, module, std::move(response)));
        return std::optional<wasm::Trap>();
      });
  if (!execution) return std::unexpected(wrap(ModuleHostErrorCode::UnknownError, execution.error()));
  pending->execution_ = std::move(*execution);
  return pending;
}

Result<std::unique_ptr<wasm::component::ComponentInstance>> PendingInstantiation::take() {
  if (made_) return std::move(*made_);
  // The body never ran to its end: the execution ended first (an interrupt before it began).
  const auto& r = execution_->result();
  return std::unexpected(
      unknown_error(r.trap.message.empty() ? std::string(wasm::outcome_name(r.kind)) : r.trap.message));
}

const StoreState::OutgoingHooks& StoreState::outgoing_hooks() {
  if (!outgoing_hooks_) {
    auto guard = std::make_shared<const kelv::wasi_http::OutgoingHttpGuard>(
        allowed_urls ? *allowed_urls : std::vector<kelv::wasi_http::UrlPattern>{}, app_id.text(), request_id);
    auto hooks = std::make_unique<OutgoingHooks>();
    if (http_sender) {
      hooks->send = kelv::wasi_http::outgoing_hook(std::move(guard), http_sender);
    } else {
      hooks->send = kelv::wasi_http::outgoing_hook(guard, kelv::wasi_http::default_sender());
      hooks->stream =
          kelv::wasi_http::outgoing_stream_hook(std::move(guard), kelv::wasi_http::default_stream_sender());
    }
    outgoing_hooks_ = std::move(hooks);
  }
  return *outgoing_hooks_;
}

wasm::component::RunOutcome run_component_command(AppStore& store, wasm::component::ComponentInstance& instance) {
  auto outcome = wasm::component::run_command(instance);
  store.state().stdout_stream.flush();
  store.state().stderr_stream.flush();
  return outcome;
}

namespace {

wasm::CallResult no_start() {
  wasm::CallResult r;
  r.kind = wasm::OutcomeKind::Trap;
  r.trap.kind = wasm::TrapKind::Host;
  r.trap.message = "the module exports no _start";
  return r;
}

}  // namespace

wasm::CallResult run_command(AppStore& store, wasm::Instance& instance) {
  const wasm::FuncInst* start = nullptr;
  wasm::FuncInst entry;
  if (&instance == store.state().entry_instance) {
    start = instance.callee(store.state().entry_function);
    // A function the module defines is its shared function instance, which belongs to no
    // instance: the call goes through one made for it here, as the instance would make when asked
    // for the export (and keep, at the cost of a map entry per run). The guest cannot tell them
    // apart: a reference it takes to the function is the instance's own either way.
    if (start->shared()) {
      entry = wasm::FuncInst{start->sig, &instance, start->code, store.state().entry_function, nullptr};
      start = &entry;
    }
  } else {
    start = instance.export_func("_start");
  }
  // One named result, so it is built where the caller wants it (no copy of the outcome).
  wasm::CallResult result = start != nullptr ? wasm::call(store.store(), start, {}) : no_start();
  store.state().stdout_stream.flush();
  store.state().stderr_stream.flush();
  return result;
}

}  // namespace kelv::module_host
