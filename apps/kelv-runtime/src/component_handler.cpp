// The component request handler: runs an application's component for one request.
#include "kelv-runtime/handlers.h"
#include "kelv-runtime/responses.h"

namespace kelv::runtime {

HandlerResult wasm_component_handler(HandlerInput input) {
  if (!input.app_id) co_return std::unexpected(RuntimeError::plain(RuntimeErrorCode::AppIdIsMissingFromKelvApplicationPath));
  co_return std::unexpected(RuntimeError::plain(RuntimeErrorCode::NoOutputFromLoadedWasmModule));
}

}  // namespace kelv::runtime
