// The runtime pool: one task that writes what the runtime records while it serves (execution
// counters, last-execution states, logs, metrics), so that no producer waits for the database.
//
// Producers hand a `RuntimeQuery` to `RuntimePool::send`; a bounded channel carries it to the pool
// task, which gathers messages into batches and writes them. Counter and state messages
// (`ApplicationExecution`, `ExecutionStats`) and telemetry messages (`StoreLogs`, `StoreMetrics`)
// touch different tables, so they form two batches, each written when it is full (50 messages;
// a telemetry message counts its records, so a large export is written at once) or 500 ms after
// that batch's last flush. Within each batch the messages are written in the order the channel
// accepted them; between the two the order does not matter. Keeping them apart lets one
// transaction take every counter and state of a batch although log exports arrive in between,
// and keeps a large export from cutting the counters' batch short.
//
//   auto pool = RuntimePool::create(capacity, node_id).value();
//   co_await pool->send(RuntimeQuery::ApplicationExecution{bytes, ApplicationExecution::create(id, ExecutionKind::Http)});
//   co_await pool->send(ExecutionStats{id, true, started, load_ns, exec_ns});
//   ...
//   co_await pool->shutdown();   // writes everything accepted so far, then ends the task
//
// Sending: `send` (awaitable) suspends the calling coroutine while the channel is full, without
// holding its thread; `send_blocking` is for plain threads (never an event loop). Senders waiting
// for room are admitted in the order they started waiting. Once the pool has taken `Shutdown`,
// every send fails with FailedToExecuteDbPoolCommand("channel closed").
//
// Nothing acknowledged is lost: a message whose send succeeded is written, also at shutdown (the
// pool writes its batch and everything the channel accepted, then ends) and when the last handle
// is dropped. The pool task runs on a thread of its own ("runtime-pool"): the database client
// blocks, and an event loop must not wait for it.
//
// Counters and states are not kept as messages: the task adds each run's increments to its
// tally (one entry per counter record: invocations and bytes summed) and keeps the last state of
// each application build. A flush writes the tally in one transaction through bound values (a
// text parsed once), as a `Flush` with an id of its own; the same transaction records that id as
// the node's last landed flush and increments only when the stored id is another, so a flush sent
// again after an unknown outcome never counts twice (a node sends a flush only once the one before
// it has landed). A flush that loses to a concurrent commit or
// finds the store unavailable is kept and sent again (later runs go into the next flush) until it
// lands, or, at shutdown, until `shutdown_retry_for` has passed: what it then drops is logged
// with its counts. A flush the database refuses for its contents is split into flushes of one
// entry each, so a bad entry loses only itself. The log lines of a telemetry batch are handed to
// `store_logs` at once, in order (it writes them in shared transactions and falls back to one
// record at a time itself); metrics messages one by one.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "docdb/client.h"
#include "docdb/value.h"
#include "kelv-db/error.h"
#include "kelv-db/node_db/log.h"
#include "kelv-db/node_db/metric.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db::pool::runtime {

using kelv::runtime_conf::AppId;
using NodeId = kelv::runtime_conf::Uuid;

// What started a run; the values are the stored ordinals.
enum class ExecutionKind : std::uint8_t { Http = 0, LongRunning = 1, CronJob = 2, Job = 3 };

// The platform's reserved organisation: its applications' runs are never counted.
inline constexpr std::string_view kReservedOrganizationId = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";

// The counting key of one run.
struct ApplicationExecution {
  std::string short_app_id;  // organisation:project:name
  std::string year_month;    // "%Y%m" of the current UTC time
  bool is_reserved_organization = false;
  ExecutionKind kind = ExecutionKind::Http;

  // `ApplicationExecution::new`.
  static ApplicationExecution create(const AppId& app_id, ExecutionKind kind);
  static ApplicationExecution create_at(const AppId& app_id, ExecutionKind kind,
                                        std::chrono::system_clock::time_point now);
};

// The outcome of one run (its application's last-execution state on this node).
struct ExecutionStats {
  AppId app_id = AppId::placeholder();
  bool success = false;
  docdb::Datetime started;
  unsigned __int128 load_duration_ns = 0;
  unsigned __int128 execution_duration_ns = 0;
};

// The message of the pool.
struct RuntimeQuery {
  struct StoreLogs {
    std::vector<node_db::Log> logs;
  };
  struct StoreMetrics {
    std::vector<node_db::Metric> metrics;
  };
  using ExecutionStats = runtime::ExecutionStats;
  struct ApplicationExecution {
    std::int64_t egress_bytes = 0;
    runtime::ApplicationExecution execution;
  };
  struct Shutdown {};
  using Variant = std::variant<StoreLogs, StoreMetrics, ExecutionStats, ApplicationExecution, Shutdown>;

  Variant value;

  RuntimeQuery(StoreLogs q) : value(std::move(q)) {}
  RuntimeQuery(StoreMetrics q) : value(std::move(q)) {}
  RuntimeQuery(ExecutionStats q) : value(std::move(q)) {}
  RuntimeQuery(ApplicationExecution q) : value(std::move(q)) {}
  RuntimeQuery(Shutdown q) : value(q) {}
};

// ---- the handlers of the messages (counters and states on the application database) ----

// "UPSERT <counter table>:[type::thing('application', '<short id>'), '<month>']" and its SET
// clause; empty for LongRunning (nothing is counted).
std::string counter_upsert_query(const ApplicationExecution& execution, std::int64_t egress_bytes);
// "BEGIN", the counter statement, "COMMIT" on the application database.
Result<void> increment_application_counter(const ApplicationExecution& execution, std::int64_t egress_bytes);
// The application's last-execution state on this node and its relation to the region record,
// sent once more when the engine says the transaction can be retried.
Result<void> save_application_state(const ExecutionStats& stats, const NodeId& node_id);
// The same over a given sender of the request (`save_application_state` sends through the
// application database's client; tests answer with conflicts).
using StateRequest = std::function<std::expected<docdb::Response, docdb::DbError>(const std::string& text)>;
Result<void> save_application_state_with(const ExecutionStats& stats, const NodeId& node_id, const StateRequest& send);

// One counter record's share of a flush: the runs of one application, month and kind added up.
struct CounterIncrement {
  ApplicationExecution execution;  // the record's key
  std::int64_t invocations = 0;
  std::int64_t egress_bytes = 0;
};

// What one flush of counters and states writes. `id` grows with every flush of a node and starts
// from the wall clock in nanoseconds (so it differs from an earlier process's); a repeat of a
// flush keeps it.
struct Flush {
  std::uint64_t id = 0;
  std::vector<CounterIncrement> counters;  // one per counter record
  std::vector<ExecutionStats> states;      // the last of each application build
  bool empty() const noexcept { return counters.empty() && states.empty(); }
};

// Whether a failed flush may land when sent again unchanged: it lost to a concurrent commit, or
// the store could not be reached or did not answer. Not for contents the database refuses.
bool flush_worth_repeating(const Error& error);

// The record of the application database that holds a node's last landed flush id
// (`application_counter_flush:⟨node id⟩`, field `last`).
inline constexpr std::string_view kCounterFlushTable = "application_counter_flush";

// Writes `flush` in one transaction: counters (only when the node's stored flush id is not the
// flush's, which it then becomes), states and their region relations.
Result<void> write_flush(const Flush& flush, const NodeId& node_id);

// What the pool task calls per message; tests replace them.
struct PoolHandlers {
  std::function<Result<void>(std::vector<node_db::Log>&)> store_logs = node_db::store_logs;
  std::function<Result<void>(std::vector<node_db::Metric>&)> store_metrics = node_db::store_metrics;
  std::function<Result<void>(const ExecutionStats&, const NodeId&)> save_application_state =
      runtime::save_application_state;
  std::function<Result<void>(const ApplicationExecution&, std::int64_t)> increment_application_counter =
      runtime::increment_application_counter;
  // Writes one flush of the tally (see above); fails as a whole. Empty: counter and state
  // messages are kept in the batch and handed one by one to the single-message handlers above.
  std::function<Result<void>(const Flush&, const NodeId&)> write_flush;
};
// The handlers above, with counters and states tallied and written by `write_flush`.
PoolHandlers default_handlers();

// How the pool task puts messages into batches.
enum class Batching : std::uint8_t {
  // Counters and states in one batch (or the tally), telemetry in another, each filled and
  // flushed on its own.
  Apart,
  // One batch of everything in arrival order, filled by counters and telemetry records together
  // (the tally is written whenever the batch is). The earlier way, kept so that a benchmark can
  // measure against it in the same run.
  Interleaved,
};

struct PoolOptions {
  std::size_t batch_size = 50;  // messages, tally entries, or records of telemetry messages, per batch
  std::chrono::milliseconds flush_interval{500};
  Batching batching = Batching::Apart;
  // At shutdown, how long a flush that does not land is still sent again before it is dropped.
  std::chrono::milliseconds shutdown_retry_for{10'000};
  // The first pause before a failed flush is sent again; it doubles up to the flush interval.
  std::chrono::milliseconds retry_pause{20};
  // Called on the pool's thread once everything sent has been written and no message has come
  // for `drained_after` (once per such quiet spell, only after messages came). A load's records
  // are built and freed on the threads that serve and write them; the runtime hands the memory
  // they leave free back to the system here, once the load is over.
  std::function<void()> when_drained;
  std::chrono::milliseconds drained_after{1'000};
};

// Handles one message: dispatches it to its handler and logs a failure once (ERROR, field
// `message`), never retrying. A `Shutdown` does nothing.
void handle_query(RuntimeQuery& query, const NodeId& node_id, const PoolHandlers& handlers);

class RuntimePool {
 public:
  // `RuntimePool::new`: the channel with room for `capacity` messages (at least 1; 0 is refused
  // with FailedToExecuteDbPoolCommand) and the pool task.
  static Result<std::shared_ptr<RuntimePool>> create(std::size_t capacity, const NodeId& node_id,
                                                     PoolOptions options = {}, PoolHandlers handlers = default_handlers());
  // Writes what was accepted and ends the task (as `shutdown`, waiting for it).
  ~RuntimePool();
  RuntimePool(const RuntimePool&) = delete;
  RuntimePool& operator=(const RuntimePool&) = delete;

  // Waits (suspended) for room, then hands the message over; FailedToExecuteDbPoolCommand
  // ("channel closed") once the pool has stopped taking messages.
  boost::asio::awaitable<Result<void>> send(RuntimeQuery query);
  // The same for a plain thread: blocks it while the channel is full.
  Result<void> send_blocking(RuntimeQuery query);
  // The same, giving up at `deadline`: the message is then not sent and the answer is
  // FailedToExecuteDbPoolCommand("no room in time").
  Result<void> send_blocking_until(RuntimeQuery query, std::chrono::steady_clock::time_point deadline);
  // The same without waiting: the message takes its place in line at once (accepted, or waiting
  // for room like a suspended sender) and `done` runs once it is settled, on the calling thread
  // or on the pool task's when room is made; it must not block. For producers on an event loop
  // that would otherwise hand the message to another thread just to wait for room there.
  void send_detached(RuntimeQuery query, std::move_only_function<void(Result<void>)> done);
  // Completion-token form of `send` (completion signature void(Result<void>)).
  template <class Token>
  auto async_send(RuntimeQuery query, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<void>)>(InitiateSend{this}, token, std::move(query));
  }

  // Sends `Shutdown` and waits until the task has written everything the channel accepted and
  // ended. FailedToShutownDbPool("channel closed") when the pool stopped taking messages before.
  boost::asio::awaitable<Result<void>> shutdown();
  Result<void> shutdown_blocking();

  // The messages waiting in the channel (not yet taken by the task).
  std::size_t queued() const;
  // The node id the pool writes under.
  const NodeId& node_id() const noexcept { return node_id_; }

  struct Channel;

 private:
  // A function object rather than a lambda: GCC 12 mishandles lambdas made inside co_await.
  struct InitiateSend {
    RuntimePool* pool;
    template <class Handler>
    void operator()(Handler handler, RuntimeQuery query) const {
      pool->start_send(std::move(query), [h = std::move(handler)](Result<void> r) mutable {
        // On the handler's own executor, never inside the sender's frame.
        boost::asio::post(boost::asio::append(std::move(h), std::move(r)));
      });
    }
  };
  RuntimePool(std::shared_ptr<Channel> channel, const NodeId& node_id);
  void start_send(RuntimeQuery query, std::move_only_function<void(Result<void>)> done);
  // Waits for the task (on the calling thread) and releases its thread.
  void join_task();

  std::shared_ptr<Channel> channel_;
  NodeId node_id_;
  std::mutex handle_mutex_;
  std::thread task_;  // guarded by handle_mutex_; not joinable once joined
};

}  // namespace kelv::db::pool::runtime
