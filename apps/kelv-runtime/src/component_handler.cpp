// The component request handler: runs an application's component for one request in a fresh
// store, under the node's request time-out, and answers with what the component set.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "kelv-db/records.h"
#include "kelv-module-host/keys.h"
#include "kelv-module-host/store.h"
#include "kelv-runtime/deadline_watch.h"
#include "kelv-runtime/error_codes.h"
#include "kelv-runtime/guest_gate.h"
#include "kelv-runtime/handlers.h"
#include "kelv-runtime/pool_link.h"
#include "kelv-runtime/request_body.h"
#include "kelv-runtime/response_stream.h"
#include "kelv-runtime/responses.h"
#include "kelv-runtime/telemetry_setup.h"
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
  enum class End { Answered, ErrorCode, NoResponse, Failed, TimedOut } end = End::Failed;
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

void record_result(const SharedState& state, const AppId& id, bool ok) {
  kelv::runtime::record_execution_result(id, node_id_text(state), ok, "Http");
}

// `response`, when set, receives the guest's response as it is written (the outcome then holds
// its head only).
asio::awaitable<Execution> execute_component_request(wc::HttpRequest request, AppId app_id, SharedStatePtr state,
                                                     docdb::Datetime started, std::shared_ptr<GuestResponse> response) {
  // In line behind the guests this worker has just started (see GuestGate).
  auto entering = GuestGate::for_this_worker().enter();
  GuestGate::Ticket ticket = co_await std::move(entering);
  const auto load_start = std::chrono::steady_clock::now();
  telemetry::info(kTarget, "", {{"app_id", app_id.text()}, {"uri", request.path_with_query}, {"method", request.method}});
  const auto& server = state->config->server;
  Execution out;
  auto fail = [&](std::string text) {
    out.end = Execution::End::Failed;
    out.failure = std::move(text);
    return out;
  };
  auto key = mh::module_cache_key(app_id.name(), app_id.file_hash(), app_id.organization_id(), app_id.project_id(),
                                  server.runtime_version.value, server.target_triple.value,
                                  app_id.target_wasi_version());
  mh::FoundModule found;
  {
    auto guard = co_await state->module_cache->lock.lock_shared();
    auto lookup = state->module_cache->cache.get_module(key, std::string(app_id.name()));
    auto got = co_await std::move(lookup);
    if (!got) co_return fail(got.error().full_display());
    found = std::move(*got);
  }
  const mh::LoadedModule& module = *found.module;
  if (!module.is_component()) co_return fail("Implement calling of module that arent component-model!");
  if (!module.has_http_handler || !module.component_pre) {
    co_return fail("Fix later, we don't have the http module available, this needs to be validated for http triggers.");
  }
  const mh::EngineHandle engine = state->module_cache->cache.engine();
  mh::StoreSettings settings;
  settings.region = server.region.value;
  settings.allow_wasi_sockets = server.allow_wasi_sockets.value;
  auto store = mh::create_module_store(engine, app_id, module, state->sql_service, std::nullopt, settings);
  if (!store) co_return fail(store.error().full_display());
  auto initial_fuel = mh::remaining_fuel(**store);
  if (!initial_fuel) co_return fail(initial_fuel.error().full_display());
  auto instance = mh::instantiate_component(**store, module, response ? response->hooks() : nullptr);
  if (!instance) co_return fail(instance.error().full_display());
  auto pending = wc::start_http(**instance, std::move(request));
  const auto load = std::chrono::steady_clock::now() - load_start;
  const auto call_start = std::chrono::steady_clock::now();

  // The guest runs on this task's worker until it ends or parks; a parked guest is resumed when
  // its waker fires. The time-out interrupts the store from the deadline watch's thread, so a
  // guest that spins without parking is stopped as well (it sees the interrupt at its next loop
  // head). That thread is not woken per request: a timer of another event loop would wake its
  // thread twice per request (armed, then cancelled).
  struct Watch {
    std::mutex mutex;
    wasm::Store* store = nullptr;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  watch->store = &(*store)->store();
  auto& deadlines = DeadlineWatch::requests();
  const auto deadline = deadlines.arm(std::chrono::steady_clock::now() + std::chrono::seconds(server.request_timeout.value),
                                      [watch, response] {
    {
      std::lock_guard g(watch->mutex);
      if (watch->store == nullptr) return;
      watch->fired = true;
      watch->store->interrupt();
    }
    // A guest parked on a full response window would not reach its next loop head.
    if (response) response->abort("the request timed out");
  });
  // Also when this frame is destroyed without finishing: the callback must never reach a store
  // that is gone.
  struct Disarm {
    std::shared_ptr<Watch> watch;
    DeadlineWatch::Key key;
    ~Disarm() {
      {
        std::lock_guard g(watch->mutex);
        watch->store = nullptr;
      }
      DeadlineWatch::requests().disarm(key);
    }
  } disarm{watch, deadline};
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<net::Channel<bool>>(executor, 1);
  pending->set_waker([wake] { wake->try_send(boost::system::error_code{}, true); });
  while (!pending->resume()) {
    // A fuel yield has woken the call already; anything else parks it for a while.
    if (ticket.young() && (!wake->ready() || ticket.ran_for_long())) ticket.release();
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  ticket.release();
  bool timed_out = false;
  {
    std::lock_guard g(watch->mutex);
    watch->store = nullptr;
    timed_out = watch->fired;
  }
  deadlines.disarm(deadline);  // done early: the callback's captures go now
  if (timed_out) {
    pending.reset();
    out.end = Execution::End::TimedOut;
    co_return out;
  }
  wc::HttpOutcome outcome = pending->take_outcome();
  const auto exec = std::chrono::steady_clock::now() - call_start;
  auto fuel_now = mh::remaining_fuel(**store);
  if (!fuel_now) co_return fail(fuel_now.error().full_display());
  const ExecutionMetrics metrics{ns(exec), ns(load), *initial_fuel - std::min(*initial_fuel, *fuel_now),
                                 (*store)->memory_used()};
  const std::string layer(runtime_conf::display_text(found.layer));
  const bool call_failed = outcome.kind == wc::HttpOutcome::Kind::Trap ||
                           outcome.kind == wc::HttpOutcome::Kind::OutOfFuel ||
                           outcome.kind == wc::HttpOutcome::Kind::Interrupted ||
                           outcome.kind == wc::HttpOutcome::Kind::NoHandler;
  kelv::runtime::record_execution_metrics(app_id, node_id_text(*state), layer, metrics, "Http");
  if (call_failed) {
    std::string message = outcome.trap.message.empty() ? outcome.error : outcome.trap.message;
    telemetry::error(kTarget, "", {{"app_id", app_id.text()},
                                   {"error_message", "Wasm component-model http-proxy error " + message}});
    record_result(*state, app_id, false);
  }
  send_execution_stats(*state, ExecutionOutcome{app_id, !call_failed, started, ns(load), ns(exec)});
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
  co_return out;
}

wc::HttpRequest to_guest_request(const net::http::Request& r) {
  wc::HttpRequest g;
  g.method = r.method;
  g.scheme = r.scheme == "https" ? "https" : "http";
  g.authority = r.host;
  g.path_with_query = r.target.empty() ? "/" : r.target;
  for (const auto& f : r.headers) g.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  g.body.assign(r.body.begin(), r.body.end());
  return g;
}

// What the execution task leaves behind: its outcome (read once the response says the call is
// over) and the pump of the request body, stopped before the response completes.
struct Run {
  Execution ex;
  std::optional<GuestBodyPump> pump;
};

void add_cors(net::http::Response& r, const CorsValues& cors, const net::http::Fields& request_headers) {
  if (!cors) return;
  auto allow_origin = allow_origin_for(cors->first, request_headers);
  if (allow_origin && visible_ascii(*allow_origin))
    r.headers.set(bhttp::field::access_control_allow_origin, *allow_origin);
  if (visible_ascii(cors->second)) r.headers.set(bhttp::field::access_control_allow_headers, cors->second);
  r.headers.set(bhttp::field::access_control_allow_methods, kAllowedMethods);
  // The guest's own Vary stays; Origin is added to it.
  const auto vary = r.headers.find(bhttp::field::vary);
  if (vary == r.headers.end()) {
    r.headers.set(bhttp::field::vary, "Origin");
  } else {
    std::string lower(vary->value());
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("origin") == std::string::npos && lower != "*")
      r.headers.set(bhttp::field::vary, std::string(vary->value()) + ", Origin");
  }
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
  }
  return std::unexpected(RuntimeError::plain(RuntimeErrorCode::NoOutputFromLoadedWasmModule));
}

// The execution as a task of its own: once the head is out the handler has answered, and the
// guest goes on writing the body while the connection sends it.
asio::awaitable<void> run_streamed(std::shared_ptr<Run> run, wc::HttpRequest request, AppId app_id,
                                   SharedStatePtr state, docdb::Datetime started,
                                   std::shared_ptr<GuestResponse> response) {
  auto execution = execute_component_request(std::move(request), app_id, state, started, response);
  Execution ex = co_await std::move(execution);
  if (run->pump) co_await run->pump->finish();
  const bool streamed = response->has_head();
  if (streamed) {
    // The handler has answered already: the outcome is booked here.
    record_result(*state, app_id, ex.end == Execution::End::Answered);
    if (ex.end == Execution::End::Failed) log_fatal(app_id, ex.failure);
  }
  run->ex = std::move(ex);
  response->call_over(run->ex.end == Execution::End::Answered);
}

}  // namespace

HandlerResult wasm_component_handler(HandlerInput input) {
  if (!input.app_id) {
    co_return std::unexpected(RuntimeError::plain(RuntimeErrorCode::AppIdIsMissingFromKelvApplicationPath));
  }
  const AppId app_id = *input.app_id;
  const SharedStatePtr state = input.state;
  const CorsValues cors = input.cors;
  net::http::Request& request = into_request_parts(input);
  const docdb::Datetime started = kelv::db::now_utc();

  telemetry::Span span(telemetry::Level::Info, kTarget, "WasmComponentHandler",
                       {{"app_id", app_id.text()}, {"uri", request.target}});
  wc::HttpRequest guest_request = to_guest_request(request);
  auto executor = co_await asio::this_coro::executor;
  // The guest reads the body as it arrives; the pump stops (and no read of the connection is
  // left running) before the answer completes.
  auto run = std::make_shared<Run>();
  if (request.body_stream) {
    run->pump.emplace(request.body_stream, executor);
    guest_request.body_stream = run->pump->source();
  }

  // A HEAD answer has no body to stream: its response is collected.
  if (request.method == "HEAD") {
    // The call is made outside the co_await: GCC 12 destroys the temporaries of a co_await
    // expression twice (the copies of the identifier and the state would lose a reference).
    auto execution = execute_component_request(std::move(guest_request), app_id, state, started, nullptr);
    Execution ex = co_await std::move(execution);
    if (run->pump) co_await run->pump->finish();
    co_return answer(ex, app_id, *state, cors, request.headers);
  }

  auto response = std::make_shared<GuestResponse>(executor, request.body_stream);
  asio::co_spawn(executor, run_streamed(run, std::move(guest_request), app_id, state, started, response),
                 asio::detached);
  const bool head = co_await response->wait_head();
  if (!head) co_return answer(run->ex, app_id, *state, cors, request.headers);
  net::http::Response r;
  r.status = response->status();
  for (auto& [name, value] : response->headers()) r.headers.insert(name, value);
  add_cors(r, cors, request.headers);
  if (auto whole = co_await response->take_whole_body()) {
    r.body = std::move(*whole);
    co_return r;
  }
  r.stream = response->body_source();
  r.trailers = response->trailer_source();
  co_return r;
}

}  // namespace kelv::runtime
