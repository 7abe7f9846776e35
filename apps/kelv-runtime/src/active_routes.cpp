// GET /kelv/active-routes: every route entry of the table, for operators of the platform.
#include "kelv-runtime/handlers.h"
#include "kelv-runtime/responses.h"
#include "telemetry/span.h"

namespace kelv::runtime {

HandlerResult active_routes_handler(HandlerInput input) {
  telemetry::Span span(telemetry::Level::Info, "kelv_runtime::services::handlers::admin::active_routes_handler",
                       "ActiveRoutes");
  auto entered = span.enter();
  // Until the token check is in place the listing is refused to everyone.
  if (input.state) co_return error_response(401, "UnAuthorized", kTextPlain);
  std::vector<RouteEntry> entries = input.state->router->entries();
  co_return error_response(200, route_entries_json(entries), kApplicationJson);
}

}  // namespace kelv::runtime
