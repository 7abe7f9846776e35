// The sending side of the runtime pool: request handlers, the stream counter and the scheduler
// hand their records to the one pool task through a bounded channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "kelv-db/app_db.h"
#include "kelv-db/error.h"

namespace kelv::db::pool::runtime {

// One recorded execution of an application (its state is written by the pool).
struct ExecutionRecord {
  bool success = false;
  docdb::Datetime started;
  unsigned __int128 load_duration = 0;
  unsigned __int128 execution_duration = 0;
  AppId app_id = AppId::placeholder();
  NodeUuid node_id;
};
// A query the pool runs as it is (counters, telemetry rows).
struct QueryRecord {
  std::string text;
  docdb::Params params;
};
struct Shutdown {};
using RuntimeQuery = std::variant<ExecutionRecord, QueryRecord, Shutdown>;

// A bounded multi-producer, single-consumer channel. `send` waits for room (back-pressure); once
// the receiving side is closed every send fails with FailedToExecuteDbPoolCommand("channel closed").
class RuntimePool {
 public:
  static std::shared_ptr<RuntimePool> create(std::size_t capacity);

  Result<void> send(ExecutionRecord record);
  Result<void> send(QueryRecord record);
  // Asks the pool task to end; FailedToShutownDbPool("channel closed") when it is gone already.
  Result<void> shutdown();

  // Receiving side (the pool task): the next request, or nothing once closed and drained.
  std::optional<RuntimeQuery> receive();
  void close_receiver();

  explicit RuntimePool(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

 private:
  Result<void> enqueue(RuntimeQuery query);
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<RuntimeQuery> queue_;
  bool closed_ = false;
};

// Writes the application state of one execution ("BEGIN", the state, the relation, "COMMIT"),
// once more when the engine says the transaction can be retried.
Result<void> write_execution_state(const ExecutionRecord& record);

}  // namespace kelv::db::pool::runtime
