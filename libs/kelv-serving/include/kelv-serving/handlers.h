// The runtime's request handlers, each bound to routes by the route table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kelv-routes/router.h"

namespace kelv::runtime {

// A handler that is a coroutine (one that waits for other work, such as the deploy endpoints).
using HandlerResult = boost::asio::awaitable<RuntimeResult<net::http::Response>>;

// The handlers below are plain functions: each answers at once, but the component handler, which
// hands back the rest of its run when it has to wait (for a place to run, the first lookup of the
// build's module, a guest that yields or parks, the rest of a request body).

// An enabled, not suspended application: runs its component.
HandlerStep wasm_component_handler(HandlerInput input);
// The OPTIONS route beside a trigger with CORS settings.
HandlerStep cors_handler(HandlerInput input);
// GET /kelv/health.
HandlerStep health_check_handler(HandlerInput input);
// Every route of a suspended application: 503.
HandlerStep app_disabled_handler(HandlerInput input);
// Every route of an application the platform has not enabled: 429 with the limit page.
HandlerStep kelv_app_disabled_handler(HandlerInput input);
// GET /kelv/active-routes (access tokens of the reserved organisation only).
HandlerStep active_routes_handler(HandlerInput input);

// The handlers above as the route table binds them; the deploy endpoints are left empty for the
// program to bind (they need the node's deploy services).
RouteHandlers serving_route_handlers();

}  // namespace kelv::runtime
