// The route table's handlers on a running node: the serving part's, and the two deploy endpoints
// bound to the node's deploy services (the platform database, the module cache, the audit store).
#pragma once

#include "kelv-serving/handlers.h"

namespace kelv::runtime {

// The two deploy endpoints, as registered under every domain.
HandlerResult deploy_application(HandlerInput input);
HandlerResult deploy_and_cache_application(HandlerInput input);

// Every handler the table binds.
RouteHandlers route_handlers();

}  // namespace kelv::runtime
