#include "kelv-runtime/pool_link.h"

#include "kelv-db/pool.h"
#include "telemetry/log.h"

namespace kelv::runtime {

// The pool on main only queues; its writing task comes with the pool's own rework. Until then the
// serving part creates the handle and sends nothing (a queue nobody drains would fill up).
std::expected<std::shared_ptr<kelv::db::pool::runtime::RuntimePool>, TaskError> create_runtime_pool(
    std::uint64_t capacity, const runtime_conf::Uuid&) {
  return kelv::db::pool::runtime::RuntimePool::create(static_cast<std::size_t>(capacity));
}

void send_application_execution(const SharedState&, const runtime_conf::AppId& app_id, std::uint64_t bytes) {
  telemetry::trace("Http runtime", "application execution", {{"app_id", app_id.text()}, {"bytes", std::to_string(bytes)}});
}

void send_execution_stats(const SharedState&, ExecutionOutcome outcome) {
  telemetry::trace("kelv_runtime::services::handlers::wasm_component_handler", "execution stats",
                   {{"app_id", outcome.app_id.text()}, {"succeeded", outcome.succeeded ? "true" : "false"}});
}

boost::asio::awaitable<void> shutdown_runtime_pool(std::shared_ptr<kelv::db::pool::runtime::RuntimePool>, bool) {
  co_return;
}

}  // namespace kelv::runtime
