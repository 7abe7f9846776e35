#include "kelv-runtime/http_runtime.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "kelv-config/kelv_json.h"
#include "kelv-runtime/install.h"
#include "kelv-serving/pages.h"
#include "kelv-serving/pool_link.h"
#include "kelv-serving/responses.h"
#include "kelv-routes/router.h"
#include "kelv-runtime-telemetry/setup.h"
#include "support/term.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace term = support::term;

namespace {

constexpr std::string_view kHttpTarget = "Http runtime";

std::string endpoint_text(const net::http::Endpoint& e) {
  const auto& a = e.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// Books one execution of the application with the bytes the server wrote to the connection for
// its answer, once the answer has ended; an answer the server never got to write (its connection
// gone first) is booked with what was written, nothing.
class ExecutionBooking final : public net::http::SentBytes {
 public:
  // `route` has an owner (an application's route).
  ExecutionBooking(SharedStatePtr state, RouteHandlerPtr route) : state_(std::move(state)), route_(std::move(route)) {}
  ~ExecutionBooking() override { book(0); }
  void sent(std::uint64_t bytes) noexcept override { book(bytes); }

 private:
  void book(std::uint64_t bytes) noexcept {
    if (booked_) return;
    booked_ = true;
    send_application_execution(*state_, *route_->app_id, bytes);
  }
  SharedStatePtr state_;
  RouteHandlerPtr route_;  // the owner's identifier lives in it
  bool booked_ = false;
};

// "a.b.c.d:port" as endpoint_text writes it, made without a formatter: every request carries it.
std::string_view ipv4_endpoint_text(const net::http::Endpoint& e, std::span<char, 24> out) {
  char* p = out.data();
  const auto put = [&p](unsigned n) { p = std::to_chars(p, p + 5, n).ptr; };
  const auto bytes = e.address().to_v4().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = '.';
    put(bytes[i]);
  }
  *p++ = ':';
  put(e.port());
  return {out.data(), static_cast<std::size_t>(p - out.data())};
}

}  // namespace

void set_client_address(net::http::Request& request) {
  const auto& peer = request.peer();
  if (peer.address().is_loopback() && request.headers.find("x-forwarded-for") != request.headers.end()) return;
  if (peer.address().is_v4()) {
    std::array<char, 24> text;
    request.headers.set("x-forwarded-for", ipv4_endpoint_text(peer, text));
    return;
  }
  request.headers.set("x-forwarded-for", endpoint_text(peer));
}

namespace {

// The route of a request, outside the coroutine: what lives only until the lookup stays off its
// frame (a frame of over 1 KiB costs glibc a consolidation of its small free blocks). The domain
// and the path are views into the request or the configuration: nothing is copied to look up.
std::string_view request_domain(const net::http::Request& request, const SharedState& state) {
  const std::string& configured = state.config->server.domain.value;
  const std::string_view host = routing_host_text(request);
  return runtime_conf::normalized_host(host.empty() ? std::string_view(configured) : host, configured);
}

std::optional<RouteMatch> route_of(net::http::Request& request, const SharedState& state) {
  if (request.connection) set_client_address(request);
  return state.router->lookup(request_domain(request, state), request.method, request_path_text(request));
}

}  // namespace

namespace {

// A request routed and its handler called: the handler's outcome when it got there without
// waiting, or the rest of its work to await.
struct Dispatched {
  HandlerStep step;
  // The route's entry, kept while the rest of its work runs (its handler and owner); none for
  // unmatched requests.
  RouteHandlerPtr route;
};

// Plain, as the handlers that answer at once are: the request's one coroutine frame is
// RequestService::handle's, which awaits only when the handler hands back the rest of its work.
Dispatched dispatch(net::http::Request& request, const SharedStatePtr& state, const asio::any_io_executor& executor) {
  auto match = route_of(request, *state);
  if (!match) return {not_found_page(request, state->config->server.domain.value), nullptr};
  const RequestHandler& handler = *match->route->handler;
  // Made in place (the members are initialised in order: the call first, then the entry is
  // taken), so the handler's step is not moved on its way.
  return {handler(HandlerInput{&request, std::move(match->cors), state, match->route, executor}),
          std::move(match->route)};
}

}  // namespace

RequestService::RequestService(SharedStatePtr state, std::string listen_label)
    : state_(std::move(state)), listen_label_(std::move(listen_label)) {}

bool RequestService::streams_body(const net::http::Request&) const {
  // Every body is read as it arrives: the deploy endpoints parse it piece by piece, components
  // read it as their guest asks. A handler that leaves it unread ends the connection after its
  // answer instead of taking the rest for the next request.
  return true;
}

std::optional<std::uint64_t> RequestService::body_limit(const net::http::Request& head) const {
  // The built-in routes exist only under the node's own domains: under any other an application
  // may serve these paths (its own route or a catch-all), and its requests keep the limit. So the
  // route decides, looked up only for the two paths.
  if (head.method != "POST") return std::nullopt;
  const std::string_view path = head.path();
  if (path != kKelvDeployAndCachePath && path != kKelvDeployPath) return std::nullopt;
  const auto match = state_->router->lookup(request_domain(head, *state_), head.method, path);
  if (match && !match->route->app_id) return UINT64_MAX;
  return std::nullopt;
}

net::http::Response& RequestService::answered(HandlerOutcome& outcome, RouteHandlerPtr& route) const {
  if (!outcome) {
    telemetry::error(kHttpTarget, "error serving " + listen_label_ + ": " + outcome.error().display());
    net::http::Response aborted;
    aborted.abort = true;
    outcome = std::move(aborted);
    return *outcome;
  }
  // Counted once the server has written the answer: status line, header fields or HTTP/2
  // frames, body and its framing.
  if (route && route->app_id && route->app_id->organization_id() != kReservedOrganizationId)
    outcome->on_sent = std::make_shared<ExecutionBooking>(state_, std::move(route));
  return *outcome;
}

asio::awaitable<net::http::Response> RequestService::handle(net::http::Request& request) {
  Dispatched d = dispatch(request, state_, co_await asio::this_coro::executor);
  if (!d.step.ready()) {
    auto rest = std::move(d.step.rest);
    d.step.outcome.emplace(co_await std::move(rest));
  }
  // Moved once, from where the handler left it into the task's result.
  co_return std::move(answered(*d.step.outcome, d.route));
}

net::http::ServerOptions server_options(const runtime_conf::TrackedRuntimeConfig& config, std::string listen_label) {
  net::http::ServerOptions o;
  o.max_body_bytes = std::max<std::uint64_t>(
      64ull * 1024 * 1024, runtime_conf::max_deploy_size_bytes(config.cache.wasm_max_deploy_size.value) + (1u << 20));
  o.log_target = std::string(kHttpTarget);
  o.listen_label = std::move(listen_label);
  return o;
}

namespace {

// A lower failure taken over as it is: its sentence, and its own causes as the causes. Wrapping
// it as its own cause would print its sentence twice in the error chain.
template <class E>
StartError taken_over(const E& error) {
  return StartError(StartErrorCode::Failed, error.display(), error.cause_ptr());
}

}  // namespace

std::string listening_lines(const net::http::Endpoint& address) {
  const std::string a = endpoint_text(address);
  const auto blue = term::bold(term::Color::Blue);
  return "\nHttp server listening on: " + term::paint("http://" + a, blue) + "\nKelv portal: " +
         term::paint("http://" + a + "/kelv/portal/", blue) + "\nKelv docs: " +
         term::paint("http://" + a + "/kelv/docs/", blue) + "\n\n";
}

asio::awaitable<StartResult> run_http_server(SharedStatePtr state, net::CancelToken shutdown,
                                             runtime_conf::TrackedRuntimeConfig config, net::WorkerPool& request_pool,
                                             std::function<void()> on_listening) {
  auto exists = kelv::config::installed_kelv_json_exists();
  if (!exists) co_return std::unexpected(taken_over(exists.error()));
  if (*exists) {
    if (auto installed = co_await install_local_applications(state); !installed) {
      co_return std::unexpected(installed.error());
    }
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config.server.host.value, ec);
  if (ec) {
    co_return std::unexpected(StartError(StartErrorCode::Failed, "invalid IP address syntax",
                                         support::ForeignError{"AddrParseError", config.server.host.value}));
  }
  const net::http::Endpoint wanted{address, config.server.port.value};
  auto server = net::http::Server::create(request_pool,
                                          std::make_shared<RequestService>(state, endpoint_text(wanted)),
                                          server_options(config, endpoint_text(wanted)));
  auto bound = server->bind(co_await asio::this_coro::executor, wanted);
  if (!bound) co_return std::unexpected(taken_over(bound.error()));
  std::fputs(listening_lines(*bound).c_str(), stdout);
  std::fflush(stdout);
  if (on_listening) on_listening();

  // Serving logs a line per request: the console writes them out in batches until shutdown, and
  // the serving threads hand their records over instead of formatting and encoding them.
  telemetry::set_console_batching(true);
  otel::set_record_handoff(true);
  co_await server->run(shutdown);
  otel::set_record_handoff(false);
  telemetry::set_console_batching(false);
  telemetry::info(kHttpTarget, term::paint("Shutdown signal received, starting shutdown.", term::bold(term::Color::White)));
  server->close_listener();
  // Idle connections close at once; requests in flight get up to the request time-out. A time-out
  // longer than the clock can count is cut to a century, which the drain's deadline can hold.
  constexpr std::uint64_t kLongestDrainSeconds = 100ull * 365 * 24 * 3600;
  const auto drain = std::chrono::seconds(std::min(config.server.request_timeout.value, kLongestDrainSeconds));
  co_await server->shutdown(drain);
  telemetry::info(kHttpTarget, term::paint("Server shutdown", term::bold(term::Color::White)));
  co_return StartResult{};
}

}  // namespace kelv::runtime
