// The handlers that answer without running an application: preflight, health, the suspended
// and not-enabled answers.
#include "kelv-serving/handlers.h"

#include <boost/beast/http/field.hpp>

#include "kelv-serving/pages.h"
#include "kelv-serving/responses.h"
#include "support/ascii.h"
#include "telemetry/span.h"

namespace kelv::runtime {

namespace bhttp = boost::beast::http;

namespace {
constexpr std::string_view kAllowedMethods = "DELETE, POST, GET, OPTIONS, PUT, PATCH";

using support::ascii::trim;
}  // namespace

// The allow-origin answer to a request: "*" gives the request's origin back (or "*" when it
// sent none); a list ("a,b", as stored) gives the request's origin when it is listed and nothing
// otherwise, since a browser accepts only one origin and never a list. Either way the answer
// depends on the request's origin, so it goes with `Vary: Origin`.
std::optional<std::string> allow_origin_for(std::string_view allow_origin, const net::http::Fields& request_headers) {
  const auto it = request_headers.find(bhttp::field::origin);
  if (trim(allow_origin) == "*") return it != request_headers.end() ? std::string(it->value()) : std::string(allow_origin);
  if (it == request_headers.end()) return std::nullopt;
  const std::string_view origin = it->value();
  std::string_view rest = allow_origin;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (trim(rest.substr(0, comma)) == origin && !origin.empty()) return std::string(origin);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

HandlerStep cors_handler(HandlerInput input) {
  telemetry::Span span(telemetry::Level::Info, "kelv_runtime::services::handlers::cors_handler", "CorsHandler");
  auto entered = span.enter();
  net::http::Request& request = into_request_parts(input);
  if (!input.cors) return not_found_page(request, input.state->config->server.domain.value);
  const auto origin = allow_origin_for(input.cors->first, request.headers);
  if ((origin && !visible_ascii(*origin)) || !visible_ascii(input.cors->second)) {
    return std::unexpected(
        RuntimeError::wrap_text(RuntimeErrorCode::UnknownHttpError, "invalid HTTP header value", "InvalidHeaderValue"));
  }
  net::http::Response r;
  r.status = 200;
  if (origin) r.headers.set(bhttp::field::access_control_allow_origin, *origin);
  r.headers.set(bhttp::field::access_control_allow_headers, input.cors->second);
  r.headers.set(bhttp::field::access_control_allow_methods, kAllowedMethods);
  r.headers.set(bhttp::field::vary, "Origin");
  return r;
}

HandlerStep health_check_handler(HandlerInput input) {
  telemetry::Span span(telemetry::Level::Info, "kelv_runtime::services::handlers::healthcheck_handler",
                       "HealthCheckHandler");
  auto entered = span.enter();
  net::http::Request& request = into_request_parts(input);
  std::string body = "Helth OK\nMethod: " + request.method + "\nPath:" + request_path(request) +
                     "\nHost: " + request_host(request);
  return error_response(200, std::move(body), kTextPlain);
}

HandlerStep app_disabled_handler(HandlerInput input) {
  telemetry::Span span(telemetry::Level::Info, "kelv_runtime::services::handlers::app_disabled_handler",
                       "ApplicationDisabled");
  auto entered = span.enter();
  net::http::Request& request = into_request_parts(input);
  return error_response(503, "Uri " + request.target + " is disabled.", kTextPlain);
}

HandlerStep kelv_app_disabled_handler(HandlerInput input) {
  const std::string retry = next_month_retry_date(std::chrono::system_clock::now());
  net::http::Request& request = into_request_parts(input);
  const std::string& domain = input.state->config->server.domain.value;
  std::string host = request_host(request);
  if (host.empty()) host = domain;
  host = normalize_host(host, domain);
  net::http::Response r;
  r.status = 429;
  r.headers.set(bhttp::field::retry_after, retry);
  r.body = render_limit_page(host, request_path(request));
  return r;
}

RouteHandlers serving_route_handlers() {
  const auto bind = [](RequestHandler f) { return std::make_shared<const RequestHandler>(std::move(f)); };
  // Made once: every table of the process shares them.
  static const RouteHandlers handlers{bind(wasm_component_handler),
                                      bind(cors_handler),
                                      bind(app_disabled_handler),
                                      bind(kelv_app_disabled_handler),
                                      bind(health_check_handler),
                                      nullptr,
                                      nullptr,
                                      bind(active_routes_handler)};
  return handlers;
}

}  // namespace kelv::runtime
