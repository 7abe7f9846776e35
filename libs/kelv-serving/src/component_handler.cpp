// The component request handler: runs an application's component for one request in a fresh
// store, under the node's request time-out, and answers with what the component set.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kelv-db/records.h"
#include "kelv-module-host/keys.h"
#include "kelv-module-host/store.h"
#include "kelv-serving/error_codes.h"
#include "kelv-serving/guest_answer.h"
#include "kelv-serving/guest_gate.h"
#include "kelv-serving/handlers.h"
#include "kelv-serving/pool_link.h"
#include "kelv-serving/request_body.h"
#include "kelv-serving/response_stream.h"
#include "kelv-serving/responses.h"
#include "kelv-runtime-telemetry/meter.h"
#include "net/channel.h"
#include "telemetry/span.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace mh = kelv::module_host;
namespace wc = wasm::component;
using namespace asio::experimental::awaitable_operators;

std::optional<std::string> allow_origin_for(std::string_view allow_origin, const net::http::Fields& request_headers);

namespace {

constexpr std::string_view kTarget = "kelv_runtime::services::handlers::wasm_component_handler";
constexpr std::string_view kAllowedMethods = "DELETE, POST, GET, OPTIONS, PUT, PATCH";

std::uint64_t ns(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// What one execution ended with.
struct Execution {
  // LookupFailed: the module could not be found or loaded (nothing of the guest ran).
  enum class End { Answered, ErrorCode, NoResponse, Failed, TimedOut, LookupFailed } end = End::Failed;
  wc::HttpResponse response;
  wc::HttpErrorCode error_code;
  std::string failure;  // Failed: the error's text
};

// The node's identifier goes with every execution's metrics: its text is kept per thread for as
// long as the identifier stays the same.
const std::string& node_id_text(const SharedState& state) {
  thread_local std::optional<std::pair<kelv::oauth2::Uuid, std::string>> cached;
  const auto& id = state.config->server.node_id.value;
  if (!cached || cached->first != id) cached.emplace(id, id.to_string());
  return cached->second;
}

// The wake flag of the call this thread is resuming right now (see drive).
thread_local bool* t_resuming = nullptr;
// The guests of this worker that yielded and wait at the back of its queue.
thread_local std::size_t t_yielded_guests = 0;

// What a guest that has run its slice asks: whether another guest of this worker waits to go on or
// to start. Nothing waiting, it keeps the worker a while longer instead of a trip through the queue.
bool other_guests_wait() noexcept {
  return t_yielded_guests > 0 || GuestGate::for_this_worker().waiting() > 0;
}

void record_result(const SharedState& state, const AppId& id, bool ok) {
  otel::execution_instruments(id, node_id_text(state), "Http").record_result(ok);
}

mh::SharedText module_key_of(const AppId& app_id, const SharedState& state) {
  const auto& server = state.config->server;
  return mh::module_cache_key(app_id.name(), app_id.file_hash(), app_id.organization_id(), app_id.project_id(),
                              server.runtime_version.value, server.target_triple.value, app_id.target_wasi_version());
}

Execution failed(std::string text) {
  Execution out;
  out.end = Execution::End::Failed;
  out.failure = std::move(text);
  return out;
}

// A guest call under way, with what it runs in (destroyed in reverse: the call, its instance,
// then its store).
struct Running {
  // Set by the call's waker when a wake comes while this thread resumes it (first: it outlives
  // the call, whose waker points at it).
  bool woken_inline = false;
  std::unique_ptr<mh::AppStore> store;
  // The instantiation while it runs (its start functions may park like the call).
  std::unique_ptr<mh::PendingInstantiation> instantiating;
  std::unique_ptr<wc::ComponentInstance> instance;
  std::unique_ptr<wc::PendingHttp> pending;
  std::uint64_t initial_fuel = 0;
  std::chrono::steady_clock::duration load{};
  std::chrono::steady_clock::time_point call_start;
};

// The store of a found module's run. Plain functions, as the ones below: what lives only while
// they run stays off the coroutine's frame (a frame of over 1 KiB costs glibc a consolidation of
// its small free blocks on every request).
std::expected<Running, std::string> prepare_store(const AppId& app_id, const SharedState& state,
                                                  const mh::LoadedModule& module) {
  if (!module.is_component()) return std::unexpected("Implement calling of module that arent component-model!");
  if (!module.has_http_handler || !module.component_pre) {
    return std::unexpected(
        "Fix later, we don't have the http module available, this needs to be validated for http triggers.");
  }
  const auto& server = state.config->server;
  const mh::EngineHandle& engine = state.module_cache->cache.engine();
  mh::StoreSettings settings;
  settings.region = server.region.value;
  settings.allow_wasi_sockets = server.allow_wasi_sockets.value;
  Running run;
  auto store = mh::create_module_store(engine, app_id, module, state.sql_service, std::nullopt, settings);
  if (!store) return std::unexpected(store.error().full_display());
  run.store = std::move(*store);
  auto initial_fuel = mh::remaining_fuel(*run.store);
  if (!initial_fuel) return std::unexpected(initial_fuel.error().full_display());
  run.initial_fuel = *initial_fuel;
  return run;
}

// The instantiation in the store of `run`, started (its start functions run as it is driven).
std::optional<std::string> start_instantiation(Running& run, const mh::LoadedModule& module,
                                               std::shared_ptr<const wc::ResponseStream> hooks) {
  auto instantiating = mh::start_component_instantiation(*run.store, module, std::move(hooks));
  if (!instantiating) return instantiating.error().full_display();
  run.instantiating = std::move(*instantiating);
  return std::nullopt;
}

// The instance the finished instantiation made, and the started call.
std::optional<std::string> start_execution(Running& run, wc::HttpRequest&& request,
                                           std::chrono::steady_clock::time_point load_start) {
  auto instance = run.instantiating->take();
  run.instantiating.reset();
  if (!instance) return instance.error().full_display();
  run.instance = std::move(*instance);
  run.pending = wc::start_http(*run.instance, std::move(request));
  run.load = std::chrono::steady_clock::now() - load_start;
  run.call_start = std::chrono::steady_clock::now();
  return std::nullopt;
}

// The statistics of a call that ended, and its outcome into `out` (made where it is kept: an
// execution moved on its way costs a move of the guest's whole response).
void finish_execution(Running& run, const AppId& app_id, const SharedState& state, mh::Layer layer,
                      docdb::Datetime started, Execution& out) {
  wc::HttpOutcome outcome = run.pending->take_outcome();
  const auto exec = std::chrono::steady_clock::now() - run.call_start;
  auto fuel_now = mh::remaining_fuel(*run.store);
  if (!fuel_now) {
    out = failed(fuel_now.error().full_display());
    return;
  }
  const otel::ApplicationExecutionMetrics metrics{ns(exec), ns(run.load),
                                                 run.initial_fuel - std::min(run.initial_fuel, *fuel_now),
                                                 run.store->memory_used()};
  const bool call_failed = outcome.kind == wc::HttpOutcome::Kind::Trap ||
                           outcome.kind == wc::HttpOutcome::Kind::OutOfFuel ||
                           outcome.kind == wc::HttpOutcome::Kind::Interrupted ||
                           outcome.kind == wc::HttpOutcome::Kind::NoHandler;
  // The route's instruments, found once for the metrics and a failure's count.
  const otel::ExecutionInstruments& instruments = otel::execution_instruments(app_id, node_id_text(state), "Http");
  instruments.record_metrics(runtime_conf::display_text(layer), metrics);
  if (call_failed) {
    std::string message = outcome.trap.message.empty() ? outcome.error : outcome.trap.message;
    telemetry::error(kTarget, "", {{"app_id", app_id.text()},
                                   {"error_message", "Wasm component-model http-proxy error " + message}});
    instruments.record_result(false);
  }
  send_execution_stats(state, ExecutionOutcome{app_id, !call_failed, started, ns(run.load), ns(exec)});
  switch (outcome.kind) {
    case wc::HttpOutcome::Kind::Response:
      out.end = Execution::End::Answered;
      out.response = std::move(outcome.response);
      break;
    case wc::HttpOutcome::Kind::ErrorCode:
      out.end = Execution::End::ErrorCode;
      out.error_code = outcome.error_code.value_or(wc::HttpErrorCode{});
      break;
    case wc::HttpOutcome::Kind::NoResponse: out.end = Execution::End::NoResponse; break;
    default:
      out.end = Execution::End::Failed;
      out.failure = "Wasm component-model http-proxy error " +
                    (outcome.trap.message.empty() ? outcome.error : outcome.trap.message);
  }
}

// The time point `seconds` from now. The setting is any 64-bit number: one past what the clock
// can hold is a deadline never reached, not one wrapped around into the past.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The request's time-out, without a thread or a lock of its own per request. A running guest
// meets it at its next check point: the store's deadline is read there with the clock the time
// slice reads anyway, in start functions as in the handler, and interrupts the store. A guest
// parked on anything but its time slice (a statement of the SQL service, a full response window,
// a body still arriving) reaches no check point: for it a timer of the worker the task runs on is
// armed, once, when it first parks (a buffered request that never parks arms none). The timer
// interrupts the store, ends a streamed body and wakes the task, which then cancels the guest
// where it waits instead of resuming it: the work it waits on may never answer.
class CallDeadline {
 public:
  CallDeadline(mh::AppStore& store, std::chrono::steady_clock::time_point at) : store_(store), at_(at) {
    store.set_deadline(at);
  }
  // Also when the task's frame is destroyed without finishing: the timer must never reach a
  // store that is gone.
  ~CallDeadline() { disarm(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Before the task waits for the guest's wake-up: the timer, armed on the first park. The
  // wake-up is that of the task driving the guest now (the instantiation's, then the call's).
  void arm_for_park(const asio::any_io_executor& executor, const std::shared_ptr<net::Channel<bool>>& wake) {
    if (!parked_) {
      parked_ = std::make_shared<Parked>();
      parked_->store = &store_.store();
      parked_->response = response_;
      parked_->timer.emplace(executor, at_);
      parked_->timer->async_wait([parked = parked_](const boost::system::error_code& ec) {
        if (ec) return;
        std::shared_ptr<net::Channel<bool>> wake;
        std::optional<GuestResponse> response;
        {
          std::lock_guard g(parked->mutex);
          if (parked->store == nullptr) return;
          parked->fired = true;
          parked->store->interrupt();
          wake = parked->wake;
          response = parked->response;
        }
        // A guest parked on a full response window would not reach its next loop head.
        if (response) response->abort("the request timed out");
        if (wake) wake->try_send(boost::system::error_code{}, true);
      });
    }
    std::lock_guard g(parked_->mutex);
    parked_->wake = wake;
  }
  // The answer streams from now on: a time-out while parked ends its body.
  void streams_to(const GuestResponse& response) {
    response_ = response;
    if (!parked_) return;
    std::lock_guard g(parked_->mutex);
    parked_->response = response;
  }
  // Whether the timer woke a parked guest for the time-out.
  bool fired_while_parked() const {
    if (!parked_) return false;
    std::lock_guard g(parked_->mutex);
    return parked_->fired;
  }
  // Whether the run ended at its time-out, at a check point or parked.
  bool passed() const { return store_.deadline_passed() || fired_while_parked(); }
  // Once the call is over.
  void disarm() {
    if (!parked_) return;
    {
      std::lock_guard g(parked_->mutex);
      parked_->store = nullptr;
      parked_->wake = nullptr;
    }
    parked_->timer->cancel();
  }

 private:
  // The timer and what its handler reaches (it may run after the call ended: the store is then
  // gone). Made only for a guest that parks, so the execution's frame carries one pointer.
  struct Parked {
    std::mutex mutex;
    wasm::Store* store = nullptr;                 // guarded by mutex
    bool fired = false;                           // guarded by mutex
    std::shared_ptr<net::Channel<bool>> wake;     // guarded by mutex
    std::optional<GuestResponse> response;        // guarded by mutex
    std::optional<asio::steady_timer> timer;
  };
  mh::AppStore& store_;
  const std::chrono::steady_clock::time_point at_;
  std::optional<GuestResponse> response_;
  std::shared_ptr<Parked> parked_;
};

void log_request(const AppId& app_id, const wc::HttpRequest& request) {
  telemetry::emit_view(telemetry::Level::Info, kTarget, "",
                       {{"app_id", app_id.text()}, {"uri", request.path_with_query}, {"method", request.method}});
}

// The application's module, under the cache's shared lock (a task of its own, which keeps the
// lookup's state off the execution's frame). Only the first request of a build's route gets here:
// the module found is kept in the route's slot for the requests after it.
asio::awaitable<mh::Result<mh::FoundModule>> find_module(const AppId& app_id, const SharedStatePtr& state,
                                                         const ModuleSlotPtr& slot) {
  auto guard = co_await state->module_cache->lock.lock_shared();
  auto lookup = state->module_cache->cache.get_module(module_key_of(app_id, *state), std::string(app_id.name()));
  auto found = co_await std::move(lookup);
  if (found && slot) slot->set(found->module);
  co_return found;
}

// The module the route's slot holds: found in memory, as far as the execution's records go.
std::optional<mh::FoundModule> held_module(const ModuleSlotPtr& slot) {
  if (!slot) return std::nullopt;
  const mh::LoadedModulePtr* held = slot->get();
  if (held == nullptr) return std::nullopt;
  return mh::FoundModule{*held, mh::Layer::Memory};
}

// Puts the calling task at the back of its worker's queue, behind whatever became ready meanwhile
// (the event loop polls its sockets once per round of the queue). Posted straight onto the
// worker's own event loop when the task runs on one: asio::post through the type-erased executor
// costs several indirect calls and a work-tracking wrapper per post, and a busy guest yields
// dozens of times per request.
auto back_of_the_queue(const asio::any_io_executor& executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, const asio::any_io_executor& executor) {
        if (const auto* own = executor.target<asio::io_context::executor_type>()) {
          asio::require(*own, asio::execution::blocking.never).execute(std::move(handler));
          return;
        }
        asio::post(executor, std::move(handler));
      },
      asio::use_awaitable, executor);
}

// How far a resume (or `drive`) took the guest.
enum class Driven { Ended, Streams };

// How far a run has come: each stage is left once what it needs is there (see advance).
enum class Stage { Gate, Module, Instantiate, Execute, Call, Ended };
// What a run waits for when `advance` stops short of its end.
enum class Wait { Nothing, Gate, Module, Instantiation, Call };

// One request's run of its component, from the guest gate to the outcome, as one object on the
// heap: when the guest starts streaming its answer while it runs in the connection's task, the
// rest of the run moves with it to a task of its own, every address in it (the waker's flag, the
// store the deadline interrupts, the answer the hooks write to) unchanged. Destroyed in reverse:
// the gate's ticket, the deadline, the guest's call and store, the module, the answer its hooks
// reach, then the handler's span.
struct Call {
  // `r` has an owner.
  Call(telemetry::Span s, RouteHandlerPtr r, SharedStatePtr st, docdb::Datetime at)
      : span(std::move(s)), route(std::move(r)), app_id(*route->app_id), slot(route->module), state(std::move(st)),
        started(at) {}
  // The handler's: it ends once the handler has answered, after the rest of the run is gone (or,
  // when the answer streams, as the rest moves to a task of its own).
  std::optional<telemetry::Span> span;
  // The route's entry as the request matched it: its owner and its build's module slot are read
  // in place (a rebind meanwhile leaves this entry as it was).
  RouteHandlerPtr route;
  const AppId& app_id;
  const ModuleSlotPtr& slot;
  SharedStatePtr state;
  docdb::Datetime started;
  wc::HttpRequest request;  // the guest's, until its call starts
  // Unset for a HEAD request, whose response the engine collects (it has no body to stream).
  std::optional<GuestAnswer> answer;
  std::optional<GuestBodyPump> pump;
  // The guest's wake-ups from other threads, made when it first parks (a guest that returns
  // without parking, as most buffered requests do, needs none). A wake that comes before then
  // is kept as `woken_early`. Reached by the waker, which runs on the waking thread, only while
  // the guest's execution lives (it is destroyed with `run`, below).
  std::mutex wake_mutex;
  std::shared_ptr<net::Channel<bool>> wake;  // guarded by wake_mutex
  bool woken_early = false;                  // guarded by wake_mutex

  // A wake from another thread: into the channel once there is one.
  void wake_from_elsewhere() {
    std::lock_guard g(wake_mutex);
    if (wake) wake->try_send(boost::system::error_code{}, true);
    else woken_early = true;
  }
  // Whether a wake from another thread is waiting to be taken.
  bool woken_from_elsewhere() {
    std::lock_guard g(wake_mutex);
    return woken_early || (wake && wake->ready());
  }
  // Before the task waits: the channel, made now if this is the first park; nothing when a wake
  // came before it was made (the task then resumes the guest at once).
  std::shared_ptr<net::Channel<bool>> channel_to_wait_on(const asio::any_io_executor& executor) {
    std::lock_guard g(wake_mutex);
    if (std::exchange(woken_early, false)) return nullptr;
    if (!wake) wake = std::make_shared<net::Channel<bool>>(executor, 1);
    return wake;
  }
  mh::FoundModule found;
  Running run;
  std::optional<CallDeadline> deadline;
  GuestGate::Ticket ticket;
  mh::Layer layer = mh::Layer::Memory;
  Stage stage = Stage::Gate;
  // The guest's call after its latest resume: nothing while it has neither ended nor streams.
  std::optional<Driven> driven;
  std::chrono::steady_clock::time_point load_start;
};

// What a run ended with: its outcome, or nothing when its answer streams (the rest of the call
// goes on in a task of its own). Kept by the caller, not in the call: an object of 1 KiB or more
// costs glibc a consolidation of its small free blocks on every request.
using Outcome = std::optional<Execution>;

// One resume of the call; nothing when it has not ended and its answer does not stream.
template <class Pending>
std::optional<Driven> resume_once(Call& c, Pending& pending, GuestAnswer* answer) {
  Running& run = c.run;
  // Timed out while parked: the caller cancels the call where it stands.
  if (c.deadline->fired_while_parked()) return Driven::Ended;
  run.woken_inline = false;
  t_resuming = &run.woken_inline;
  const bool done = pending.resume();
  t_resuming = nullptr;
  if (done) return Driven::Ended;
  // A fuel yield has woken the call already; anything else parks it for a while.
  if (c.ticket.young() && (!(run.woken_inline || c.woken_from_elsewhere()) || c.ticket.ran_for_long()))
    c.ticket.release();
  if (answer && answer->leaving()) return Driven::Streams;
  return std::nullopt;
}

// The call's first resume (or the instantiation's), in the caller's frame: most buffered
// requests end here, and need no coroutine of their own to wait in. Nothing when the guest
// yielded or parked: `drive` then goes on from where it stands.
template <class Pending>
std::optional<Driven> resume_first(Call& c, Pending& pending, GuestAnswer* answer) {
  // A fuel yield wakes the call while it is being resumed, on this thread: that wake only needs
  // this task to go to the back of the worker's queue, not a trip through the channel (a busy
  // guest yields dozens of times per request). Wakes from anywhere else use the channel.
  pending.set_waker([call = &c] {
    if (t_resuming == &call->run.woken_inline) call->run.woken_inline = true;
    else call->wake_from_elsewhere();
  });
  mh::set_waiting_work_probe(&other_guests_wait);
  return resume_once(c, pending, answer);
}

// Resumes the call (or the instantiation before it) after `resume_first` until it ends, or
// (`answer` set) until the guest leaves its worker with its answer streaming: the caller then
// hands the call to a task of its own, which goes on here as well (the guest is parked or waits
// at the back of the queue as this loop left it).
template <class Pending>
asio::awaitable<Driven> drive(Call& c, Pending& pending, GuestAnswer* answer) {
  auto executor = co_await asio::this_coro::executor;
  Running& run = c.run;
  mh::set_waiting_work_probe(&other_guests_wait);
  for (;;) {
    if (run.woken_inline) {
      ++t_yielded_guests;
      co_await back_of_the_queue(executor);
      --t_yielded_guests;
    } else if (auto wake = c.channel_to_wait_on(executor)) {
      c.deadline->arm_for_park(executor, wake);
      co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (auto driven = resume_once(c, pending, answer)) co_return *driven;
  }
}

Execution timed_out(Running& run) {
  run.pending.reset();
  run.instantiating.reset();
  Execution out;
  out.end = Execution::End::TimedOut;
  return out;
}

// The end of a call the guest has returned from (or that its time-out stopped), into `out`.
void call_ended(Call& c, Execution& out) {
  c.ticket.release();
  c.deadline->disarm();
  if (c.deadline->passed()) {
    out = timed_out(c.run);
    return;
  }
  finish_execution(c.run, c.app_id, *c.state, c.layer, c.started, out);
}

// The run has its place on the worker: the load's time starts, and the request is logged.
void entered(Call& c, GuestGate::Ticket ticket) {
  c.ticket = std::move(ticket);
  c.load_start = std::chrono::steady_clock::now();
  log_request(c.app_id, c.request);
  c.stage = Stage::Module;
}

void ended(Call& c, Outcome& outcome, Execution&& over) {
  outcome.emplace(std::move(over));
  c.stage = Stage::Ended;
}

// The store and the started instantiation; an outcome when the run ends here.
std::optional<Execution> instantiate(Call& c) {
  c.layer = c.found.layer;
  auto prepared = prepare_store(c.app_id, *c.state, *c.found.module);
  if (!prepared) return failed(std::move(prepared.error()));
  c.run = std::move(*prepared);
  Running& run = c.run;
  // One deadline for the whole run: set before instantiation, so a start function that loops
  // is stopped at the request's time-out like a handler that does.
  c.deadline.emplace(*run.store, deadline_after(c.state->config->server.request_timeout.value));
  if (auto refused = start_instantiation(run, *c.found.module, c.answer ? c.answer->hooks() : nullptr)) {
    if (c.deadline->passed()) return timed_out(run);
    return failed(std::move(*refused));
  }
  return std::nullopt;
}

// The instance made and its call started; an outcome when the run ends here.
std::optional<Execution> execute(Call& c) {
  Running& run = c.run;
  if (c.deadline->passed()) {
    c.deadline->disarm();
    return timed_out(run);
  }
  if (auto refused = start_execution(run, std::move(c.request), c.load_start)) {
    if (c.deadline->passed()) return timed_out(run);
    return failed(std::move(*refused));
  }
  return std::nullopt;
}

// Takes the run as far as it goes without waiting, in the calling task: through the guest gate,
// the module the route holds, the instantiation and the guest's call, up to its outcome (or to
// its answer streaming). What it stops at is for the caller to wait for; the run then goes on
// from its stage with the next call. A buffered request whose module is held and whose guest
// neither yields nor parks gets to its end in one call. At the end, `outcome` is set.
Wait advance(Call& c, Outcome& outcome) {
  if (c.stage == Stage::Gate) {
    // In line behind the guests this worker has just started (see GuestGate).
    auto ticket = GuestGate::for_this_worker().try_enter();
    if (!ticket) return Wait::Gate;
    entered(c, std::move(*ticket));
  }
  if (c.stage == Stage::Module) {
    auto held = held_module(c.slot);
    if (!held) return Wait::Module;
    c.found = std::move(*held);
    c.stage = Stage::Instantiate;
  }
  if (c.stage == Stage::Instantiate) {
    if (auto over = instantiate(c)) {
      ended(c, outcome, std::move(*over));
      return Wait::Nothing;
    }
    c.stage = Stage::Execute;
    // Without start functions the instance is made already; with them it is driven like a call.
    if (c.run.instantiating->on_execution() && !resume_first(c, *c.run.instantiating, nullptr))
      return Wait::Instantiation;
  }
  if (c.stage == Stage::Execute) {
    if (auto over = execute(c)) {
      ended(c, outcome, std::move(*over));
      return Wait::Nothing;
    }
    c.stage = Stage::Call;
    c.driven = resume_first(c, *c.run.pending, c.answer ? &*c.answer : nullptr);
    if (!c.driven) return Wait::Call;
  }
  if (c.stage == Stage::Call) {
    if (*c.driven == Driven::Streams) {
      c.deadline->streams_to(c.answer->stream());
      outcome.reset();
      c.stage = Stage::Ended;
    } else {
      call_ended(c, outcome.emplace());
      c.stage = Stage::Ended;
    }
  }
  return Wait::Nothing;
}

// Waits for what `advance` stopped at, then takes the run on, until it is over.
asio::awaitable<void> run_to_end(Call& c, Wait wait, Outcome& outcome) {
  for (; wait != Wait::Nothing; wait = advance(c, outcome)) {
    switch (wait) {
      case Wait::Gate: {
        auto entering = GuestGate::for_this_worker().enter();
        GuestGate::Ticket ticket = co_await std::move(entering);
        entered(c, std::move(ticket));
        break;
      }
      case Wait::Module: {
        auto finding = find_module(c.app_id, c.state, c.slot);
        auto got = co_await std::move(finding);
        if (!got) {
          Execution out = failed(got.error().full_display());
          out.end = Execution::End::LookupFailed;
          ended(c, outcome, std::move(out));
          co_return;
        }
        c.found = std::move(*got);
        c.stage = Stage::Instantiate;
        break;
      }
      case Wait::Instantiation: {
        auto instantiating = drive(c, *c.run.instantiating, nullptr);
        co_await std::move(instantiating);
        break;
      }
      case Wait::Call: {
        auto driving = drive(c, *c.run.pending, c.answer ? &*c.answer : nullptr);
        c.driven = co_await std::move(driving);
        break;
      }
      case Wait::Nothing: break;
    }
  }
}

wc::HttpRequest to_guest_request(const net::http::Request& r) {
  wc::HttpRequest g;
  g.method = r.method;
  g.scheme = r.scheme == "https" ? "https" : "http";
  g.authority = r.host;
  g.path_with_query = r.target.empty() ? "/" : r.target;
  // Sized once: grown field by field it would be reallocated for every few fields.
  g.headers.reserve(static_cast<std::size_t>(std::distance(r.headers.begin(), r.headers.end())));
  for (const auto& f : r.headers) g.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  g.body.assign(r.body.begin(), r.body.end());
  return g;
}

void add_cors(net::http::Response& r, const CorsValues& cors, const net::http::Fields& request_headers) {
  if (!cors) return;
  // The route's settings decide these headers: where the route answers none (an origin it does
  // not list, a value that cannot be sent), the guest's own goes too, or a guest's "*" would let
  // every origin in past the route's list.
  auto allow_origin = allow_origin_for(cors->first, request_headers);
  if (allow_origin && visible_ascii(*allow_origin))
    r.headers.set(bhttp::field::access_control_allow_origin, *allow_origin);
  else
    r.headers.erase(bhttp::field::access_control_allow_origin);
  if (visible_ascii(cors->second)) r.headers.set(bhttp::field::access_control_allow_headers, cors->second);
  else r.headers.erase(bhttp::field::access_control_allow_headers);
  r.headers.set(bhttp::field::access_control_allow_methods, kAllowedMethods);
  // The guest's own Vary stays (every field of it, joined into one); Origin is added to it
  // unless one of its members already is Origin or "*".
  std::string vary;
  bool covered = false;
  const auto [first, last] = r.headers.equal_range(bhttp::field::vary);
  for (auto field = first; field != last; ++field) {
    const std::string_view value = field->value();
    if (!vary.empty() && !value.empty()) vary += ", ";
    vary += value;
    for (const auto member : bhttp::token_list(value))
      if (member == "*" || boost::beast::iequals(member, "origin")) covered = true;
  }
  if (!covered) r.headers.set(bhttp::field::vary, vary.empty() ? std::string("Origin") : vary + ", Origin");
}

void log_fatal(const AppId& app_id, const std::string& failure) {
  telemetry::error(kTarget, "Fatal error while executing application:\nError: " + failure,
                   {{"app_id", app_id.text()}, {"is_fatal", "true"}});
}

// The answer to an execution that ended before any response head went out.
RuntimeResult<net::http::Response> answer(Execution& ex, const AppId& app_id, const SharedState& state,
                                          const CorsValues& cors, const net::http::Fields& request_headers) {
  switch (ex.end) {
    case Execution::End::Answered: {
      record_result(state, app_id, true);
      net::http::Response r;
      r.status = ex.response.status;
      for (auto& [name, value] : ex.response.headers) r.headers.insert(name, value);
      r.body.assign(ex.response.body.begin(), ex.response.body.end());
      add_cors(r, cors, request_headers);
      return r;
    }
    case Execution::End::ErrorCode: {
      record_result(state, app_id, false);
      auto [status, text] = error_code_response(ex.error_code);
      return error_response(status, std::move(text), kTextPlain);
    }
    case Execution::End::TimedOut:
      record_result(state, app_id, false);
      return error_response(504, RuntimeError::request_timed_out(state.config->server.request_timeout.value).display(),
                            kTextPlain);
    case Execution::End::NoResponse:
      record_result(state, app_id, false);
      return std::unexpected(RuntimeError::plain(RuntimeErrorCode::NoOutputFromLoadedWasmModule));
    case Execution::End::Failed:
      record_result(state, app_id, false);
      log_fatal(app_id, ex.failure);
      return std::unexpected(RuntimeError::plain(RuntimeErrorCode::NoOutputFromLoadedWasmModule));
    case Execution::End::LookupFailed:
      // Answered, not closed: a client whose connection just ends cannot tell a build that is
      // not loadable (yet) from a network fault.
      record_result(state, app_id, false);
      log_fatal(app_id, ex.failure);
      return error_response(503, ex.failure, kTextPlain);
  }
  return std::unexpected(RuntimeError::plain(RuntimeErrorCode::NoOutputFromLoadedWasmModule));
}

}  // namespace

namespace {

// Its fields are borrowed: copied only when a sink reads them, into the record's kept room.
telemetry::Span handler_span(const AppId& app_id, const net::http::Request& request) {
  return telemetry::Span::with_views(telemetry::Level::Info, kTarget, "WasmComponentHandler",
                                     {{"app_id", app_id.text()}, {"uri", request.target}});
}

// The guest's request, reading the body as it arrives through the call's pump.
void take_guest_request(net::http::Request& request, Call& c, const asio::any_io_executor& executor) {
  c.request = to_guest_request(request);
  // The guest reads the body as it arrives; the pump stops (and no read of the connection is
  // left running) before the answer completes. A request known to have no body (most GETs) needs
  // no pump: the guest gets the empty body whole.
  if (request.body_stream && !request.body_stream->known_empty()) {
    c.pump.emplace(request.body_stream, executor);
    c.request.body_stream = c.pump->source();
  }
}

// Once the guest's answer has its head, the handler has answered, and a response it hands over
// counts as a success; a call that fails after it is counted by its statistics (finish_execution).
void book_answered(const Call& c, const Execution& ex) {
  record_result(*c.state, c.app_id, true);
  if (ex.end == Execution::End::Failed) log_fatal(c.app_id, ex.failure);
}

// The rest of a call whose answer streams, as a task of its own: the handler has answered with
// the head, and the guest goes on writing the body while the connection sends it.
asio::awaitable<void> continue_streamed(std::unique_ptr<Call> c) {
  auto driving = drive(*c, *c->run.pending, nullptr);
  co_await std::move(driving);
  Execution ex;
  call_ended(*c, ex);
  if (c->pump) co_await c->pump->finish();
  book_answered(*c, ex);
  c->answer->stream().call_over(ex.end == Execution::End::Answered);
}

// The answer's status line and fields as the guest set them, with the route's CORS fields.
net::http::Response answer_head(const GuestAnswer& answer, const CorsValues& cors,
                                const net::http::Fields& request_headers) {
  net::http::Response r;
  r.status = answer.status();
  for (const auto& [name, value] : answer.headers()) r.headers.insert(name, value);
  add_cors(r, cors, request_headers);
  return r;
}

net::http::Response streamed_answer(GuestAnswer& answer, const CorsValues& cors,
                                    const net::http::Fields& request_headers) {
  net::http::Response r = answer_head(answer, cors, request_headers);
  r.stream = answer.stream().body_source();
  r.trailers = answer.stream().trailer_source();
  return r;
}

// The handler's answer once the guest has returned, or has left its worker with its answer
// streaming (`ex` empty: the rest of the call goes on in a task of its own). A plain function:
// the responses it builds would otherwise each take a place in the handler's coroutine frame,
// which then outgrows the event loop's recycled frame blocks and costs glibc a consolidation of
// its small free blocks on every request.
RuntimeResult<net::http::Response> handler_answer(std::unique_ptr<Call>& call, std::optional<Execution>& ex,
                                                  const CorsValues& cors, const net::http::Fields& request_headers,
                                                  const asio::any_io_executor& executor) {
  if (!ex) {
    net::http::Response r = streamed_answer(*call->answer, cors, request_headers);
    call->span.reset();  // the handler has answered: the rest is the streamed call's
    asio::co_spawn(executor, continue_streamed(std::move(call)), asio::detached);
    return r;
  }
  if (!call->answer || !call->answer->has_head()) return answer(*ex, call->app_id, *call->state, cors, request_headers);
  book_answered(*call, *ex);
  if (auto whole = call->answer->take_whole_body()) {
    net::http::Response r = answer_head(*call->answer, cors, request_headers);
    r.body = std::move(*whole);
    return r;
  }
  call->answer->stream().call_over(ex->end == Execution::End::Answered);
  return streamed_answer(*call->answer, cors, request_headers);
}

// The rest of a run that has to wait, as the task the caller awaits: the run to its end (from
// `wait`, what `advance` stopped at; `outcome` when it ended), the request body's pump stopped,
// then the answer.
asio::awaitable<RuntimeResult<net::http::Response>> component_answer_later(std::unique_ptr<Call> call, Wait wait,
                                                                           Outcome outcome, CorsValues cors,
                                                                           const net::http::Request& request,
                                                                           asio::any_io_executor executor) {
  if (wait != Wait::Nothing) co_await run_to_end(*call, wait, outcome);
  if (outcome && call->pump) co_await call->pump->finish();
  co_return handler_answer(call, outcome, cors, request.headers, executor);
}

}  // namespace

// The guest runs in the connection's task, called from here: a request whose run needs no wait
// is answered by this plain call, without a coroutine of its own; one that has to wait hands the
// rest of its run back to be awaited. Its answer goes out whole from what the guest wrote once it
// returns, unless it streams first (see GuestAnswer): the head is then the answer, and the rest
// of the call goes on in a task of its own. A HEAD answer has no body to stream: the engine
// collects it.
HandlerStep wasm_component_handler(HandlerInput input) {
  if (!input.app_id()) {
    return std::unexpected(RuntimeError::plain(RuntimeErrorCode::AppIdIsMissingFromKelvApplicationPath));
  }
  net::http::Request& request = into_request_parts(input);
  const docdb::Datetime started = kelv::db::now_utc();

  telemetry::Span span = handler_span(*input.app_id(), request);
  const asio::any_io_executor& executor = input.executor;
  auto call = std::make_unique<Call>(std::move(span), std::move(input.route), std::move(input.state), started);
  if (request.method != "HEAD") call->answer.emplace(executor, request.body_stream);
  take_guest_request(request, *call, executor);
  Outcome outcome;
  const Wait wait = advance(*call, outcome);
  if (wait == Wait::Nothing && !(outcome && call->pump))
    return handler_answer(call, outcome, input.cors, request.headers, executor);
  return component_answer_later(std::move(call), wait, std::move(outcome), std::move(input.cors), request, executor);
}

}  // namespace kelv::runtime
