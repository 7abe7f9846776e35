// The runtime's request handlers, each bound to routes by the route table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kelv-routes/router.h"

namespace kelv::runtime {

using HandlerResult = boost::asio::awaitable<RuntimeResult<net::http::Response>>;

// An enabled, not suspended application: runs its component.
HandlerResult wasm_component_handler(HandlerInput input);
// The OPTIONS route beside a trigger with CORS settings.
HandlerResult cors_handler(HandlerInput input);
// GET /kelv/health.
HandlerResult health_check_handler(HandlerInput input);
// Every route of a suspended application: 503.
HandlerResult app_disabled_handler(HandlerInput input);
// Every route of an application the platform has not enabled: 429 with the limit page.
HandlerResult kelv_app_disabled_handler(HandlerInput input);
// GET /kelv/active-routes (access tokens of the reserved organisation only).
HandlerResult active_routes_handler(HandlerInput input);

// The handlers above as the route table binds them; the deploy endpoints are left empty for the
// program to bind (they need the node's deploy services).
RouteHandlers serving_route_handlers();

}  // namespace kelv::runtime
