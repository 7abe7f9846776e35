// The deploy endpoints' places in the route table until the endpoints themselves are built.
#include "kelv-runtime/handlers.h"
#include "kelv-runtime/responses.h"

namespace kelv::runtime {

HandlerResult deploy_application(HandlerInput) {
  co_return error_response(503, "Deploying is not available on this node yet", kTextPlain);
}

HandlerResult deploy_and_cache_application(HandlerInput) {
  co_return error_response(503, "Deploying is not available on this node yet", kTextPlain);
}

}  // namespace kelv::runtime
