/*
 * Runs one application to its end on the calling thread and turns the outcome into a
 * `CommandResult` or a `RunError`. `run_command` fetches the module from the cache, builds its
 * store, hands that store to the caller's `RunControl`, instantiates the module and calls its
 * entry point. `RunControl` is what the threads share: a timer or the shutdown sets a flag and
 * interrupts the store under its mutex, and the run reads the flags once the guest has ended. A
 * guest that traps still gives a result, with exit code 1; a `RunError` means the run could not be
 * prepared, measured or completed.
 */
#include "kelv-scheduler/run_command.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>

#include "kelv-db/records.h"
#include "kelv-module-host/cache.h"
#include "kelv-module-host/keys.h"
#include "kelv-module-host/store.h"
#include "telemetry/log.h"
#include "telemetry/span.h"
#include "wasm/store.h"

namespace kelv::runtime::process_runtime {

namespace {

constexpr std::string_view kTarget = "Process runtime";

// Runs a cache coroutine to its end on this thread (the run's thread is its own).
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  std::exception_ptr failure;
  // When the coroutine throws, the handler still receives a value beside the exception, so `e` is
  // tested first and `out` is filled on success alone.
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      out.emplace(std::move(value));
  });
  // Returns once the coroutine has completed and its handler has run. By then either `failure` or
  // `out` is set, which is why `out` is dereferenced below without a check.
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Uses the steady clock, so a change of the system time during a run cannot make a duration
// negative before the cast to unsigned.
u128 nanos_since(std::chrono::steady_clock::time_point from) {
  return static_cast<u128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
}

// What the guest's ending means for the run.
struct Ending {
  std::int32_t exit_code = 0;
  std::optional<std::string> failure;  // a trap, fuel exhaustion, a missing entry point, an error from run
};

// A guest that exits with 3 gives {3, nullopt}: not a success, but no failure text either, so
// nothing is logged as an error. Traps and interruptions share the return after the switch;
// whether the control caused an interruption is decided later from its flags.
Ending ending_of(const wasm::component::RunOutcome& o) {
  using K = wasm::component::RunOutcome::Kind;
  switch (o.kind) {
    case K::Ok:
      return {0, std::nullopt};
    case K::Exit:
      return {o.exit_code, std::nullopt};
    case K::Error:
      return {1, std::string("the command's run returned its error")};
    case K::NoRunExport:
      return {1, std::string("the component exports no wasi:cli/run")};
    case K::OutOfFuel:
      return {1, "out of fuel: " + o.trap.message};
    case K::Trap:
    case K::Interrupted:
      break;
  }
  return {1, o.trap.message};
}

Ending ending_of(const wasm::CallResult& r) {
  switch (r.kind) {
    case wasm::OutcomeKind::Value:
      return {0, std::nullopt};
    case wasm::OutcomeKind::Exit:
      return {r.exit_code, std::nullopt};
    case wasm::OutcomeKind::OutOfFuel:
      return {1, "out of fuel: " + r.trap.message};
    default:
      return {1, r.trap.message};
  }
}

}  // namespace

// The enumerator's value is the index into the table, so the names must keep the order of
// `RunErrorCode`, and a new code needs its name here or the lookup reads past the end.
// `ApplicationType::text` depends on its enum in the same way.
std::string_view debug_name(RunErrorCode code) noexcept {
  static constexpr std::string_view kNames[] = {"InvalidAppId",   "ModuleLookup",  "Store",
                                                "MissingCommand", "Instantiation", "Fuel",
                                                "Abandoned",      "QueuePoisoned", "InterfacesUnlisted"};
  return kNames[static_cast<std::size_t>(code)];
}

std::string_view ApplicationType::text() const noexcept {
  static constexpr std::string_view kNames[] = {"GraphQl", "Http", "LongRunning", "Cronjob", "Job"};
  return kNames[static_cast<std::size_t>(kind)];
}

// A job with arguments a and b and a timeout of 30 reads `Job(["a", "b"], 30)`. The quotes of the
// debug format keep `args` non-empty after the first argument, even an empty one, so the separator
// test holds.
std::string ApplicationType::debug() const {
  switch (kind) {
    case Kind::Cronjob:
      return fmt::format("Cronjob({})", timeout);
    case Kind::Job: {
      std::string args;
      for (const auto& a : arguments) args += (args.empty() ? "" : ", ") + fmt::format("{:?}", a);
      return fmt::format("Job([{}], {})", args, timeout);
    }
    default:
      return std::string(text());
  }
}

// A timeout of 0 means no limit, and so does any kind other than a cron job or a job;
// `run_command` then starts no timer thread.
std::optional<std::chrono::seconds> ApplicationType::time_limit() const noexcept {
  if ((kind != Kind::Cronjob && kind != Kind::Job) || timeout == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, 1ULL << 40)));
}

// The control can be abandoned while the module is still being looked up, before there is a store
// to interrupt. The flags are therefore checked here under the lock, or that interruption would be
// lost and the guest would run on.
void RunControl::attach(wasm::Store* store) {
  std::lock_guard lock(mutex_);
  store_ = store;
  if (store_ != nullptr && (abandoned_ || timed_out_)) store_->interrupt();
}
// Once this returns, no other thread can reach the store through the control, because the
// interrupting methods hold the same mutex while they use it. A second call changes nothing.
void RunControl::detach() {
  std::lock_guard lock(mutex_);
  store_ = nullptr;
}
// Also requests a stop on the token that `TaskTracker::spawn` ties to the thread's database calls.
// `time_out` leaves that token alone, since a timed-out run still has to write its result.
void RunControl::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  stop_.request_stop();
  if (store_ != nullptr) store_->interrupt();
}
void RunControl::time_out() {
  std::lock_guard lock(mutex_);
  timed_out_ = true;
  if (store_ != nullptr) store_->interrupt();
}
bool RunControl::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}
bool RunControl::timed_out() const {
  std::lock_guard lock(mutex_);
  return timed_out_;
}

// Returns for a failed lookup, store, instantiation or first fuel reading, and for an abandoned
// run, come before any call to the recorder. A failure of the last fuel reading comes after the
// execution was already reported.
std::expected<CommandResult, RunError> run_command(const AppId& app_id, std::string_view node_id,
                                                   const ProcessServices& services, const ApplicationType& type,
                                                   RunControl& control) {
  namespace mh = kelv::module_host;
  telemetry::Span span(telemetry::Level::Info, "Kelv::Process::Runtime", "run_command",
                       {{"app_id", app_id.text()}, {"node_id", node_id}, {"application_type", type.debug()}});
  auto entered = span.enter();

  // The wall clock time goes into the execution stats; the steady one below is used for durations
  // only.
  const docdb::Datetime started = kelv::db::now_utc();
  const auto start = std::chrono::steady_clock::now();

  // The runtime version and target triple are part of the key, so a module cached for another
  // version or platform is not picked up.
  auto key = mh::module_cache_key(app_id.name(), app_id.file_hash(), app_id.organization_id(), app_id.project_id(),
                                  services.runtime_version, services.target_triple, app_id.target_wasi_version());
  auto found = run_task(services.cache->get_module(key, std::string(app_id.name())));
  if (!found) return std::unexpected(RunError(RunErrorCode::ModuleLookup, found.error().display(), found.error()));
  const mh::LoadedModule& module = *found->module;

  std::optional<std::vector<std::string>> arguments;
  if (type.kind == ApplicationType::Kind::Job) arguments = type.arguments;
  mh::StoreSettings settings;
  settings.region = services.region;
  settings.allow_wasi_sockets = services.allow_wasi_sockets;
  settings.flusher_executor = services.flusher_executor;
  auto store = mh::create_module_store(services.cache->engine(), app_id, module, services.sql_pool,
                                       std::move(arguments), settings);
  if (!store) return std::unexpected(RunError(RunErrorCode::Store, store.error().display(), store.error()));
  mh::AppStore& app_store = **store;

  // One deadline covers the whole run, instantiation included (a start function that loops is
  // stopped like a command that does): the guest runs on this thread, and the time-out (a thread
  // of its own, only when there is one) and the shutdown interrupt it through the control. The
  // control lets go of the store before the store goes, on every way out.
  struct Attached {
    RunControl& control;
    ~Attached() { control.detach(); }
  } attached{control};
  control.attach(&app_store.store());
  // Declared after `attached` and the store, so an early return unwinds in the needed order: the
  // timer is stopped and joined, the control detaches, and then the store is destroyed.
  std::jthread timer;
  if (auto limit = type.time_limit()) {
    // Taken before the thread starts, so a slow thread start does not lengthen the limit.
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    timer = std::jthread([&control, deadline](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, which absorbs spurious wake-ups. The wait thus returns false
      // for the deadline and for a stop request alike, and the check inside tells them apart.
      if (!cv.wait_until(lock, stop, deadline, [] { return false; })) {
        if (!stop.stop_requested()) control.time_out();
      }
    });
  }

  std::unique_ptr<wasm::component::ComponentInstance> component;
  wasm::Instance* core = nullptr;
  bool instantiated = true;
  if (module.is_component()) {
    if (!module.has_command_runner)
      return std::unexpected(
          RunError(RunErrorCode::MissingCommand, "No wasi:Command was available for the process trigger."));
    auto inst = mh::instantiate_component(app_store, module);
    // A start that failed after the control interrupted it is not an instantiation error. The run
    // continues with `instantiated` false and is reported below as abandoned or timed out.
    if (inst) component = std::move(*inst);
    else if (!control.timed_out() && !control.abandoned())
      return std::unexpected(
          RunError(RunErrorCode::Instantiation, "We failed to initiate our instance check logs", inst.error()));
    instantiated = inst.has_value();
  } else {
    auto inst = mh::instantiate(app_store, module);
    if (inst) core = *inst;
    else if (!control.timed_out() && !control.abandoned())
      return std::unexpected(
          RunError(RunErrorCode::Instantiation, "We failed to initiate our instance check logs", inst.error()));
    instantiated = inst.has_value();
  }

  // Read after instantiation, so `fuel_usage` covers the command alone: 1000 left here and 940 at
  // the end give 60. The load time, in contrast, includes lookup, store creation and
  // instantiation.
  auto initial_fuel = mh::remaining_fuel(app_store);
  if (!initial_fuel)
    return std::unexpected(RunError(RunErrorCode::Fuel, initial_fuel.error().display(), initial_fuel.error()));
  const u128 load_ns = nanos_since(start);
  const auto execution_start = std::chrono::steady_clock::now();

  // Keeps its default exit code of 0 when instantiation was interrupted; one of the two flags is
  // then set, so that 0 is never reported.
  Ending ending;
  if (instantiated)
    ending = component ? ending_of(mh::run_component_command(app_store, *component))
                       : ending_of(mh::run_command(app_store, *core));
  // The timer is joined before the flags are read, so `timed_out` can no longer change. If the
  // deadline passed just as the guest ended, the run counts as timed out.
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  control.detach();
  // Tested before the time-out, so a run that met both is abandoned and records nothing.
  if (control.abandoned())
    return std::unexpected(RunError(RunErrorCode::Abandoned, "The run was interrupted by the shutdown"));
  // Replaces whatever ending the guest had, so the trap an interruption causes is not logged as an
  // application failure.
  if (control.timed_out()) {
    ending = {kTimedOutExitCode, std::nullopt};
  } else if (ending.failure) {
    telemetry::error(kTarget, fmt::format("The application failed while running: {}", *ending.failure),
                     {{"app_id", app_id.text()}});
  }
  const bool success = ending.exit_code == 0;

  // Only this count is skipped for the reserved organization; its result, metrics and stats are
  // still recorded below. A recorder that fails is logged and does not fail the run.
  if (!app_id.organization_id().empty() && app_id.organization_id() == kReservedOrganization) {
    // The platform's own applications are not counted.
  } else if (auto sent = services.recorder->send_application_execution(app_id, type); !sent) {
    telemetry::error(kTarget, "RuntimeQuery::ApplicationExecution error: " + sent.error().display());
  }

  auto final_fuel = mh::remaining_fuel(app_store);
  if (!final_fuel)
    return std::unexpected(RunError(RunErrorCode::Fuel, final_fuel.error().display(), final_fuel.error()));
  CommandResult result;
  result.load_duration_ns = load_ns;
  result.execution_duration_ns = nanos_since(execution_start);
  result.request_id = app_store.request_id();
  result.fuel_usage = *initial_fuel - *final_fuel;  // unsigned: wraps
  result.memory_usage = app_store.memory_used();
  result.exit_code = ending.exit_code;

  services.recorder->record_execution_result(app_id, node_id, success, type);
  // The durations are narrowed from 128 to 64 bits, which hold about 584 years of nanoseconds.
  services.recorder->record_execution_metrics(
      app_id, node_id, kelv::runtime_conf::display_text(found->layer),
      ExecutionMetrics{static_cast<std::uint64_t>(result.execution_duration_ns),
                       static_cast<std::uint64_t>(result.load_duration_ns), result.fuel_usage, result.memory_usage},
      type);
  if (auto sent = services.recorder->send_execution_stats(app_id, success, started, result.load_duration_ns,
                                                          result.execution_duration_ns);
      !sent) {
    telemetry::error(kTarget,
                     fmt::format("Error when writing execution stats to the database `{}`", sent.error().debug_form()),
                     {{"app_id", app_id.text()}});
  }
  return result;
}

}  // namespace kelv::runtime::process_runtime
