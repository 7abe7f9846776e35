// Binds the store calls of a thread to a cancellation token: a long-lived loop of the runtime
// (claim passes, trigger synchronisation, housekeeping) that waits on a store without a quorum
// is let go as soon as the shutdown fires, instead of when the store answers.
//
//   kelv::db::StopStoreCallsOn stop(shutdown);  // this thread's calls end with the token
//   auto rows = kelv::db::fetch_trigger_changes(...);
//
// The calls then fail (the engine's Storage error naming the abandoned call); a caller that sees
// its token cancelled treats that as the end of its pass, not as a failure to report.
#pragma once

#include <chrono>
#include <stop_token>

#include "docdb/kv.h"
#include "net/cancel.h"

namespace kelv::db {

class StopStoreCallsOn {
 public:
  // Until destroyed, the store calls of the constructing thread are abandoned when `token` is
  // cancelled (at once when it already is) and end by `deadline` at the latest. Not movable: it
  // lives on the stack of the thread it binds.
  explicit StopStoreCallsOn(const net::CancelToken& token,
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  StopStoreCallsOn(const StopStoreCallsOn&) = delete;
  StopStoreCallsOn& operator=(const StopStoreCallsOn&) = delete;

 private:
  std::stop_source source_;
  net::CancelToken::Registration registration_;
  docdb::kv::ScopedCallLimits limits_;
};

}  // namespace kelv::db
