// The SQL service's channel and its one worker thread: commands of every application are run one
// at a time, in the order they arrive, so at most one guest statement runs in the runtime.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "kelv-db/db.h"
#include "kelv-db/sql_service.h"
#include "support/unicode.h"
#include "telemetry/log.h"

namespace kelv::db {

namespace {

constexpr std::string_view kTarget = "kelv_db::pool::wasm_sql";
constexpr std::string_view kPoolName = "Runtime Wasm SQL POOL";

void log_event(std::string_view app_id, std::string_view message) {
  telemetry::error(kTarget, message, {{"TARGET", kPoolName}, {"app_id", app_id}});
}

template <class T>
void answer(std::promise<std::expected<T, SqlError>>& reply, std::expected<T, SqlError> value) {
  try {
    reply.set_value(std::move(value));
  } catch (const std::future_error&) {
    // Already answered: nothing to do (a caller that stopped waiting simply never reads it).
  }
}

void answer_error(WasmSqlCommand& command, SqlError error) {
  if (command.kind == WasmSqlCommand::Kind::Execute)
    answer(command.execute_reply, std::expected<std::uint64_t, SqlError>(std::unexpected(std::move(error))));
  else
    answer(command.query_reply, std::expected<QueryResult, SqlError>(std::unexpected(std::move(error))));
}

// The answer, or PoolClosed when the command was dropped unanswered.
template <class T>
std::expected<T, SqlError> wait_for(std::future<std::expected<T, SqlError>> future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(SqlError(SqlErrorCode::PoolClosed, std::string(kPoolClosed)));
  }
}

}  // namespace

void dispatch_wasm_sql_command(WasmSqlCommand command) {
  const bool execute = command.kind == WasmSqlCommand::Kind::Execute;
  const std::string lowered = support::unicode::unicode_lower(command.database);
  const bool app_db = lowered == "app_db";
  if (!app_db && lowered != "node_db") {
    answer_error(command, SqlError::connection_failed("Unknown database " + command.database));
    return;
  }
  auto params = parse_parameters(command.params);
  if (!params) {
    log_event(command.app_id, std::string(execute ? "Wasm SQL Parameter parsing execute error: "
                                                  : "Wasm SQL Parameter parsing Query error: ") +
                                  params.error().display());
    answer_error(command, params.error());
    return;
  }
  docdb::Params audit_params;
  if (!command.audit_params.empty()) {
    auto parsed = parse_parameters(command.audit_params);
    if (!parsed) {
      log_event(command.app_id, "Wasm SQL Parameter parsing Query error: " + parsed.error().display());
      answer_error(command, parsed.error());
      return;
    }
    audit_params = std::move(*parsed);
  }
  auto client = app_db ? get_db() : get_node_db();
  if (!client) {
    auto failure = SqlError::connection_failed(client.error().display());
    log_event(command.app_id,
              std::string(execute ? "Wasm SQL connection execute error: " : "Wasm SQL connection query error: ") +
                  failure.display());
    answer_error(command, std::move(failure));
    return;
  }
  SqlRequest request{command.app_id,
                     std::move(*client),
                     std::move(command.statement),
                     std::move(*params),
                     std::move(command.audit_statement),
                     std::move(audit_params)};
  if (execute)
    answer(command.execute_reply, run_sql_execute(std::move(request)));
  else
    answer(command.query_reply, run_sql_query(std::move(request)));
}

struct WasmSqlPool::Channel {
  explicit Channel(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable ready;
  // Guarded by mutex. The channel, served in order, and the commands sent while it was full,
  // which enter it in order as room frees (so `waiting` is empty unless `queue` is full).
  std::deque<WasmSqlCommand> queue;
  std::deque<WasmSqlCommand> waiting;
  std::uint64_t tickets = 0;   // commands that were put in `waiting`
  std::uint64_t admitted = 0;  // of those, how many have entered the channel
  bool closed = false;         // no sender is left
};

WasmSqlPool::WasmSqlPool(std::size_t capacity) : channel_(std::make_shared<Channel>(capacity)) {
  worker_ = std::thread([channel = channel_] {
    for (;;) {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
      if (channel->queue.empty()) return;  // closed and drained
      WasmSqlCommand command = std::move(channel->queue.front());
      channel->queue.pop_front();
      if (!channel->waiting.empty()) {
        channel->queue.push_back(std::move(channel->waiting.front()));
        channel->waiting.pop_front();
        ++channel->admitted;
      }
      lock.unlock();
      // Each waiting caller waits for its own command's turn.
      channel->room.notify_all();
      auto notify = std::move(command.on_answer);
      try {
        dispatch_wasm_sql_command(std::move(command));
      } catch (const std::exception& e) {
        // A failure of one command must never end the service; its caller sees PoolClosed.
        log_event("", std::string("Wasm SQL command failed: ") + e.what());
      }
      if (notify) notify();
    }
  });
}

std::shared_ptr<WasmSqlPool> WasmSqlPool::create(std::size_t capacity) {
  return std::make_shared<WasmSqlPool>(capacity);
}

WasmSqlPool::~WasmSqlPool() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ready.notify_all();
  channel_->room.notify_all();
  if (!worker_.joinable()) return;
  // The last handle can go on the service thread itself (an `on_answer` that finishes the
  // caller's work inline); the thread then ends on its own once the queue is drained.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void WasmSqlPool::send(WasmSqlCommand command) {
  std::unique_lock lock(channel_->mutex);
  if (channel_->closed) {
    lock.unlock();
    answer_error(command, SqlError(SqlErrorCode::PoolClosed, std::string(kPoolClosed)));
    if (command.on_answer) command.on_answer();
    return;
  }
  if (channel_->waiting.empty() && channel_->queue.size() < channel_->capacity) {
    channel_->queue.push_back(std::move(command));
    lock.unlock();
    channel_->ready.notify_one();
    return;
  }
  // Full: the service admits it once those before it have gone in. A caller with `on_answer` is
  // a parked guest whose thread serves other requests meanwhile: it is not held here.
  const bool parked = static_cast<bool>(command.on_answer);
  const std::uint64_t ticket = ++channel_->tickets;
  channel_->waiting.push_back(std::move(command));
  if (parked) return;
  channel_->room.wait(lock, [&] { return channel_->admitted >= ticket; });
}

namespace {

WasmSqlCommand make_command(WasmSqlCommand::Kind kind, std::string_view database, std::string statement,
                            SqlParams params, std::string app_id, std::optional<std::string> audit_statement,
                            SqlParams audit_params, std::function<void()> on_answer) {
  WasmSqlCommand command;
  command.kind = kind;
  command.database = std::string(database);
  command.statement = std::move(statement);
  command.params = std::move(params);
  command.app_id = std::move(app_id);
  command.audit_statement = std::move(audit_statement);
  command.audit_params = std::move(audit_params);
  command.on_answer = std::move(on_answer);
  return command;
}

}  // namespace

std::future<std::expected<std::uint64_t, SqlError>> WasmSqlPool::send_execute(
    std::string_view database, std::string statement, SqlParams params, std::string app_id,
    std::optional<std::string> audit_statement, SqlParams audit_params, std::function<void()> on_answer) {
  auto command = make_command(WasmSqlCommand::Kind::Execute, database, std::move(statement), std::move(params),
                              std::move(app_id), std::move(audit_statement), std::move(audit_params),
                              std::move(on_answer));
  auto future = command.execute_reply.get_future();
  send(std::move(command));
  return future;
}

std::future<std::expected<QueryResult, SqlError>> WasmSqlPool::send_query(
    std::string_view database, std::string statement, SqlParams params, std::string app_id,
    std::optional<std::string> audit_statement, SqlParams audit_params, std::function<void()> on_answer) {
  auto command = make_command(WasmSqlCommand::Kind::Query, database, std::move(statement), std::move(params),
                              std::move(app_id), std::move(audit_statement), std::move(audit_params),
                              std::move(on_answer));
  auto future = command.query_reply.get_future();
  send(std::move(command));
  return future;
}

std::expected<std::uint64_t, SqlError> WasmSqlPool::execute(std::string_view database, std::string statement,
                                                            SqlParams params, std::string app_id,
                                                            std::optional<std::string> audit_statement,
                                                            SqlParams audit_params) {
  return wait_for(send_execute(database, std::move(statement), std::move(params), std::move(app_id),
                               std::move(audit_statement), std::move(audit_params)));
}

std::expected<QueryResult, SqlError> WasmSqlPool::query(std::string_view database, std::string statement,
                                                        SqlParams params, std::string app_id,
                                                        std::optional<std::string> audit_statement,
                                                        SqlParams audit_params) {
  return wait_for(send_query(database, std::move(statement), std::move(params), std::move(app_id),
                             std::move(audit_statement), std::move(audit_params)));
}

}  // namespace kelv::db
