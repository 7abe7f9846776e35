/*
 * Turns a token's cancellation into a stop request, and pairs that stop signal with a deadline.
 */
#include "kelv-db/store_stop.h"

namespace kelv::db {

StopStoreCallsOn::StopStoreCallsOn(const net::CancelToken& token, std::chrono::steady_clock::time_point deadline)
    : registration_(token.on_cancel([source = source_]() mutable { source.request_stop(); })),
      limits_(source_.get_token(), deadline) {}

}  // namespace kelv::db
