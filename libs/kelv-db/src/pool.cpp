#include "kelv-db/pool.h"

#include <fmt/format.h>

#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace kelv::db::pool::runtime {

std::shared_ptr<RuntimePool> RuntimePool::create(std::size_t capacity) {
  return std::make_shared<RuntimePool>(capacity);
}

Result<void> RuntimePool::enqueue(RuntimeQuery query) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return std::unexpected(Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"));
  queue_.push_back(std::move(query));
  ready_.notify_one();
  return {};
}

Result<void> RuntimePool::send(ExecutionRecord record) {
  return enqueue(std::move(record));
}
Result<void> RuntimePool::send(QueryRecord record) {
  return enqueue(std::move(record));
}

Result<void> RuntimePool::shutdown() {
  auto r = enqueue(Shutdown{});
  if (!r) return std::unexpected(Error::text(ErrorCode::FailedToShutownDbPool, "channel closed"));
  return {};
}

std::optional<RuntimeQuery> RuntimePool::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  RuntimeQuery q = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return q;
}

void RuntimePool::close_receiver() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  room_.notify_all();
  ready_.notify_all();
}

Result<void> write_execution_state(const ExecutionRecord& record) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  ApplicationState state{record.success ? ExecutionStatus::Success : ExecutionStatus::Failed,
                         record.started,
                         record.load_duration,
                         record.execution_duration,
                         record.app_id,
                         record.node_id};
  const std::string text =
      fmt::format("BEGIN;\n{}\n{}\nCOMMIT;", upsert_state_query(state), relate_region_state_query(state));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto response = db->query(text);
    std::optional<docdb::DbError> error;
    if (!response)
      error = response.error();
    else if (auto c = response->check(); !c)
      error = c.error();
    if (!error) return {};
    if (attempt == 0 && error->display().find("This transaction can be retried") != std::string::npos) continue;
    telemetry::error("kelv_db::pool::runtime",
                     fmt::format("{}{}",
                                 attempt == 0 ? "Error while saving application state to the database: "
                                              : "Error while retrying saving application state to the database: ",
                                 error->display()));
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, *error));
  }
  return {};
}

}  // namespace kelv::db::pool::runtime
