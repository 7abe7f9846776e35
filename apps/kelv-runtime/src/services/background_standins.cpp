// Until the scheduler, the live trigger synchronisation and the node registration are built,
// their tasks only wait for their token, so start-up and shutdown already run in full.
#include "kelv-runtime/services.h"

namespace kelv::runtime {

boost::asio::awaitable<TaskResult> run_trigger_sync(net::CancelToken token, SharedStatePtr, bool) {
  co_await token.wait();
  co_return TaskResult{};
}

boost::asio::awaitable<TaskResult> register_node_and_run_background_tasks(std::optional<std::string>,
                                                                          net::CancelToken token, SharedStatePtr,
                                                                          bool) {
  co_await token.wait();
  co_return TaskResult{};
}

boost::asio::awaitable<TaskResult> start_process_runtime(runtime_conf::TrackedRuntimeConfig, SharedStatePtr,
                                                         net::CancelToken token) {
  co_await token.wait();
  co_return TaskResult{};
}

}  // namespace kelv::runtime
