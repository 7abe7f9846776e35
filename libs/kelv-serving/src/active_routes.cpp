// GET /kelv/active-routes: every route entry of the table, for operators of the platform.
#include "kelv-db/sql_audit.h"
#include "kelv-serving/admin_auth.h"
#include "kelv-serving/handlers.h"
#include "kelv-serving/responses.h"
#include "telemetry/span.h"

namespace kelv::runtime {

// Reduces the request to its method, target and headers for the token check and its audit entry;
// the route table is read only after that check returns nothing.
HandlerStep active_routes_handler(HandlerInput input) {
  telemetry::Span span(telemetry::Level::Info, "kelv_runtime::services::handlers::admin::active_routes_handler",
                       "ActiveRoutes");
  auto entered = span.enter();
  const net::http::Request& request = into_request_parts(input);
  kelv::audit::RequestHead head;
  head.method = request.method;
  head.target = request.target;
  // Names and values become owned strings, in order and with repeated fields kept, so the head
  // does not point into the request.
  for (const auto& f : request.headers) head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  kelv::db::DbAuditStore audit;
  if (auto refused = authorize_admin_access(head, audit)) return std::move(*refused);
  std::vector<RouteEntry> entries = input.state->router->entries();
  return error_response(200, route_entries_json(entries), kApplicationJson);
}

}  // namespace kelv::runtime
