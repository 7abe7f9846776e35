// The HTTP side of the runtime: the request service every connection is served with, and the
// server's start (installation of the local applications, bind, listening lines, accept loop,
// drain).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kelv-runtime-conf/config.h"
#include "kelv-routes/router.h"
#include "kelv-routes/shared_state.h"
#include "net/cancel.h"
#include "net/http.h"
#include "net/pool.h"
#include "net/server.h"
#include "support/error.h"

namespace kelv::runtime {

// A failure of start-up or serving: a chain of context texts and causes.
enum class StartErrorCode : std::uint8_t { Failed };
inline std::string_view debug_name(StartErrorCode) noexcept { return "Error"; }
using StartError = support::Error<StartErrorCode>;
using StartResult = std::expected<void, StartError>;

// Sets `x-forwarded-for`: a loopback peer (a reverse proxy on this host) may pass the client's
// address on; from any other peer the header is replaced by the peer's address, so a client
// cannot choose the address audit records name.
void set_client_address(net::http::Request& request);

// The request service of the server: routes each request (the route's handler answers, or the 404
// page), then per routed request one counted execution (with the bytes written for its answer,
// counted once the answer is out); a handler's failure is logged ("error serving <label>:
// <error>") and the request gets no answer.
class RequestService final : public net::http::Handler {
 public:
  RequestService(SharedStatePtr state, std::string listen_label);
  // The request's one coroutine: a handler that answers without waiting is a plain call in it.
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& request) override;
  // Every handler gets the body as it arrives (deploy endpoints and components read it so).
  bool streams_body(const net::http::Request& head) const override;
  // The deploy endpoints bound their bodies themselves (`wasm-max-deploy-size`, with their own
  // texts and audit records); every other request has the server's limit.
  std::optional<std::uint64_t> body_limit(const net::http::Request& head) const override;

 private:
  // The response for a handler's outcome, made in place in it, with the execution booked for a
  // routed request.
  net::http::Response& answered(HandlerOutcome& outcome, RouteHandlerPtr& route) const;

  SharedStatePtr state_;
  std::string listen_label_;
};

// The server options of the runtime. The body limit holds for every route but the deploy
// endpoints (RequestService::body_limit).
net::http::ServerOptions server_options(const runtime_conf::TrackedRuntimeConfig& config, std::string listen_label);

// Installs the applications of KELV_HOME (when its kelv.json exists), binds `host`:`port`,
// prints the listening lines, then serves until `shutdown` fires; open connections then get up
// to `request-timeout` seconds to finish. `on_listening` runs after the lines are printed.
boost::asio::awaitable<StartResult> run_http_server(SharedStatePtr state, net::CancelToken shutdown,
                                                    runtime_conf::TrackedRuntimeConfig config,
                                                    net::WorkerPool& request_pool,
                                                    std::function<void()> on_listening = {});

// "Http server listening on: http://<addr>" and the portal and docs lines, between empty lines.
std::string listening_lines(const net::http::Endpoint& address);

}  // namespace kelv::runtime
