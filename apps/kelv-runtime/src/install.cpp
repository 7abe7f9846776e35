#include "kelv-runtime/install.h"

namespace kelv::runtime {

boost::asio::awaitable<StartResult> install_local_applications(SharedStatePtr) { co_return StartResult{}; }

}  // namespace kelv::runtime
