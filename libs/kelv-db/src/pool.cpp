// The runtime pool's channel and its task. The channel is a queue of accepted messages with room
// for `capacity`, plus the senders waiting for room in the order they came; a take admits the
// waiters in their order and takes them with the queue. The task runs on a thread of its own
// (the database client blocks).
#include "kelv-db/pool.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <ctime>
#include <future>
#include <iterator>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/thread.h"
#include "telemetry/log.h"

namespace kelv::db::pool::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPoolTarget = "Runtime Logs and Metrics POOL";
constexpr std::string_view kModuleTarget = "kelv_db::pool::runtime";

Error channel_closed() { return Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"); }

using Done = std::move_only_function<void(Result<void>)>;


// How much of a batch a message fills: a telemetry message counts its records, so that one
// export of a thousand log lines is written at once instead of after the flush interval (order
// and what is written stay the same; only the wait goes).
std::size_t weight_of(const RuntimeQuery& q) {
  if (const auto* logs = std::get_if<RuntimeQuery::StoreLogs>(&q.value)) return std::max<std::size_t>(logs->logs.size(), 1);
  if (const auto* metrics = std::get_if<RuntimeQuery::StoreMetrics>(&q.value))
    return std::max<std::size_t>(metrics->metrics.size(), 1);
  return 1;
}

bool is_counter_or_state(const RuntimeQuery& q) {
  return std::holds_alternative<RuntimeQuery::ExecutionStats>(q.value) ||
         std::holds_alternative<RuntimeQuery::ApplicationExecution>(q.value);
}

}  // namespace

struct RuntimePool::Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}

  struct Waiter {
    RuntimeQuery query;
    Done done;
    std::uint64_t id = 0;
  };

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<RuntimeQuery> queue;  // accepted, guarded by mutex
  std::size_t queued_weight = 0;   // the weight of `queue`, guarded by mutex
  bool shutdown_queued = false;    // `queue` holds a Shutdown, guarded by mutex
  bool task_sleeping = false;      // the task waits for `ready`, guarded by mutex
  std::size_t wake_weight = 1;     // the weight the task waits for, guarded by mutex
  std::deque<Waiter> waiters;      // waiting for room, guarded by mutex
  bool closed = false;             // no more sends accepted (Shutdown taken)
  bool senders_gone = false;       // the handle was dropped
  bool ended = false;              // the task has ended
  std::uint64_t next_waiter = 1;   // guarded by mutex
  std::vector<std::move_only_function<void()>> end_waiters;  // guarded by mutex
  std::vector<Done> admitted_;     // the task's own (`take`): kept from take to take

  // Completes `done` at once, or parks the message; returns the waiter's id (0: completed).
  std::uint64_t push(RuntimeQuery query, Done done) {
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      done(std::unexpected(channel_closed()));
      return 0;
    }
    if (queue.size() < capacity && waiters.empty()) {
      accept_locked(std::move(query));
      wake_if_due_locked();
      lock.unlock();
      done({});
      return 0;
    }
    const std::uint64_t id = next_waiter++;
    waiters.push_back(Waiter{std::move(query), std::move(done), id});
    wake_if_due_locked();
    return id;
  }

  void accept_locked(RuntimeQuery query) {
    queued_weight += weight_of(query);
    if (std::holds_alternative<RuntimeQuery::Shutdown>(query.value)) shutdown_queued = true;
    queue.push_back(std::move(query));
  }

  // Whether the sleeping task has work it must see now rather than at its flush deadline: its
  // batch would fill, a Shutdown came, the channel is getting full (senders must not wait on a
  // sleeping task) or the handle is gone.
  bool wake_due_locked() const {
    return senders_gone || shutdown_queued || !waiters.empty() || queue.size() * 2 >= capacity ||
           queued_weight >= wake_weight;
  }
  // Waking the task for every message would cost a futex wake and a context switch per message;
  // it is woken only while it sleeps and only once there is something it must act on.
  void wake_if_due_locked() {
    if (task_sleeping && wake_due_locked()) {
      task_sleeping = false;
      ready.notify_one();
    }
  }

  // Takes a parked message back; false when it was admitted or refused meanwhile.
  bool withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
      if (it->id == id) {
        waiters.erase(it);
        return true;
      }
    return false;
  }

  enum class Wake { Message, TimedOut, SendersGone };
  // Every accepted message, in order, waiting until `deadline` at most, or until messages of
  // `weight` (what fills the batch) are there.
  Wake take(std::chrono::steady_clock::time_point deadline, std::size_t weight, std::deque<RuntimeQuery>& out) {
    std::unique_lock lock(mutex);
    wake_weight = std::max<std::size_t>(weight, 1);
    while (!wake_due_locked()) {
      task_sleeping = true;
      if (ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    task_sleeping = false;
    if (queue.empty()) return senders_gone ? Wake::SendersGone : Wake::TimedOut;
    out.swap(queue);
    queued_weight = 0;
    shutdown_queued = false;
    // The senders waiting for room are admitted in their order as this take makes room, and
    // taken with it, as the takes that would follow at once would take them: a small channel
    // (its default room is ten messages) under load then costs the task one turn per wake, not
    // one per ten messages.
    admitted_.clear();
    while (!waiters.empty()) {
      out.push_back(std::move(waiters.front().query));
      admitted_.push_back(std::move(waiters.front().done));
      waiters.pop_front();
    }
    lock.unlock();
    for (auto& d : admitted_) d({});
    admitted_.clear();
    return Wake::Message;
  }

  // Stops accepting: waiting senders fail; returns what was accepted already.
  std::deque<RuntimeQuery> close() {
    std::unique_lock lock(mutex);
    closed = true;
    std::deque<Waiter> refused = std::move(waiters);
    waiters.clear();
    std::deque<RuntimeQuery> rest = std::move(queue);
    queue.clear();
    queued_weight = 0;
    shutdown_queued = false;
    lock.unlock();
    for (auto& w : refused) w.done(std::unexpected(channel_closed()));
    return rest;
  }

  void mark_ended() {
    std::unique_lock lock(mutex);
    ended = true;
    auto waiting = std::move(end_waiters);
    end_waiters.clear();
    lock.unlock();
    for (auto& h : waiting) h();
  }
};

// ---- ApplicationExecution ----

namespace {

// The "%Y%m" text of the UTC month holding `t`. Every counted execution asks for it and it
// changes once a month, so each thread keeps the last one with the seconds it holds for; an
// instant outside them (the next month, or a clock set back) formats it again.
std::string_view utc_month_text(std::time_t t) {
  struct Month {
    std::time_t from = 1, until = 0;  // [from, until); empty until the first call
    char text[16] = {};
  };
  thread_local Month month;
  if (t < month.from || t >= month.until) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(month.text, sizeof month.text, "%Y%m", &tm);
    using namespace std::chrono;
    const year_month_day day{floor<days>(system_clock::from_time_t(t))};
    const year_month this_month = day.year() / day.month();
    month.from = system_clock::to_time_t(sys_days{this_month / 1});
    month.until = system_clock::to_time_t(sys_days{(this_month + months{1}) / 1});
  }
  return month.text;
}

}  // namespace

ApplicationExecution ApplicationExecution::create(const AppId& app_id, ExecutionKind kind) {
  return create_at(app_id, kind, std::chrono::system_clock::now());
}

ApplicationExecution ApplicationExecution::create_at(const AppId& app_id, ExecutionKind kind,
                                                     std::chrono::system_clock::time_point now) {
  ApplicationExecution e;
  e.short_app_id = app_id.application_key();
  e.year_month = utc_month_text(std::chrono::system_clock::to_time_t(now));
  e.is_reserved_organization = app_id.organization_id() == kReservedOrganizationId;
  e.kind = kind;
  return e;
}

// ---- handling ----

void handle_query(RuntimeQuery& query, const NodeId& node_id, const PoolHandlers& handlers) {
  std::visit(
      [&](auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, RuntimeQuery::StoreLogs>) {
          if (auto r = handlers.store_logs(q.logs); !r)
            telemetry::error(kPoolTarget, "RuntimeQuery::StoreLogs error: " + r.error().display());
        } else if constexpr (std::is_same_v<T, RuntimeQuery::StoreMetrics>) {
          if (auto r = handlers.store_metrics(q.metrics); !r)
            telemetry::error(kPoolTarget, "RuntimeQuery::StoreMetrics error: " + r.error().display());
        } else if constexpr (std::is_same_v<T, RuntimeQuery::ExecutionStats>) {
          if (auto r = handlers.save_application_state(q, node_id); !r)
            telemetry::error(kPoolTarget, "RuntimeQuery::ApplicationExecution error: " + r.error().display());
        } else if constexpr (std::is_same_v<T, RuntimeQuery::ApplicationExecution>) {
          if (auto r = handlers.increment_application_counter(q.execution, q.egress_bytes); !r)
            telemetry::error(kModuleTarget, "RuntimeQuery::ApplicationExecution error: " + r.error().display());
        }
      },
      query.value);
}

namespace {

// Handles a batch in arrival order, one message at a time.
void process_batch(std::vector<RuntimeQuery>& batch, const NodeId& node_id, const PoolHandlers& handlers) {
  for (auto& q : batch) handle_query(q, node_id, handlers);
  batch.clear();
}

// The counters and states of the runs since the last flush: one entry per counter record, the
// last state of each application build.
class Tally {
 public:
  // Adds a counter or state message; true when it made a new entry.
  bool add(RuntimeQuery& q) {
    if (auto* a = std::get_if<RuntimeQuery::ApplicationExecution>(&q.value)) {
      if (a->execution.kind == ExecutionKind::LongRunning) return false;  // counts nothing
      // A busy route's runs come one after another: the entry of the run before is checked
      // first, without a key made and hashed.
      if (last_counter_ < counters_.size()) {
        auto& c = counters_[last_counter_];
        if (c.execution.kind == a->execution.kind && c.execution.short_app_id == a->execution.short_app_id &&
            c.execution.year_month == a->execution.year_month) {
          c.invocations += 1;
          c.egress_bytes += a->egress_bytes;
          return false;
        }
      }
      key_.clear();
      key_.push_back(static_cast<char>('0' + static_cast<int>(a->execution.kind)));
      key_ += a->execution.short_app_id;
      key_.push_back('\0');
      key_ += a->execution.year_month;
      auto [it, fresh] = counter_at_.try_emplace(key_, counters_.size());
      if (fresh) counters_.push_back(CounterIncrement{std::move(a->execution), 0, 0});
      last_counter_ = it->second;
      auto& c = counters_[it->second];
      c.invocations += 1;
      c.egress_bytes += a->egress_bytes;
      return fresh;
    }
    auto& stats = std::get<RuntimeQuery::ExecutionStats>(q.value);
    if (last_state_ < states_.size() && states_[last_state_].app_id.text() == stats.app_id.text()) {
      states_[last_state_] = std::move(stats);  // each state overwrites the one before
      return false;
    }
    auto [it, fresh] = state_at_.try_emplace(stats.app_id.text(), states_.size());
    last_state_ = it->second;
    if (fresh) states_.push_back(std::move(stats));
    else states_[it->second] = std::move(stats);  // each state overwrites the one before
    return fresh;
  }
  bool empty() const noexcept { return counters_.empty() && states_.empty(); }
  Flush take(std::uint64_t id) {
    Flush f{id, std::move(counters_), std::move(states_)};
    counters_.clear();
    states_.clear();
    counter_at_.clear();
    state_at_.clear();
    last_counter_ = last_state_ = kNone;
    return f;
  }

 private:
  std::vector<CounterIncrement> counters_;
  std::vector<ExecutionStats> states_;
  std::unordered_map<std::string, std::size_t> counter_at_;  // kind, short id, month
  std::unordered_map<std::string, std::size_t> state_at_;    // the AppId's text
  std::string key_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t last_counter_ = kNone, last_state_ = kNone;  // the entries the last messages went to
};

std::string_view kind_name(ExecutionKind kind) {
  switch (kind) {
    case ExecutionKind::Http: return "Http";
    case ExecutionKind::LongRunning: return "LongRunning";
    case ExecutionKind::CronJob: return "CronJob";
    case ExecutionKind::Job: return "Job";
  }
  return "?";
}

// What a dropped flush would have counted, for the line that reports it.
std::string counts_of(const Flush& f) {
  std::string out;
  for (const auto& c : f.counters) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {}: invocations {}", c.execution.short_app_id, c.execution.year_month,
                       kind_name(c.execution.kind), c.invocations);
    if (c.execution.kind == ExecutionKind::Http) out += fmt::format(", egress_b {}", c.egress_bytes);
  }
  return out;
}

// The flushes of the tally not yet landed, oldest first. A flush is sent again unchanged (same
// id) while it fails in a way worth repeating; one whose contents are refused is split into
// flushes of one entry each, and a single entry refused is dropped and reported.
class Flusher {
 public:
  using Clock = std::chrono::steady_clock;
  Flusher(const NodeId& node_id, const PoolHandlers& handlers, const PoolOptions& options)
      : node_id_(node_id), handlers_(handlers), options_(options) {}

  bool idle() const noexcept { return pending_.empty(); }
  // When the oldest pending flush is due to be sent again.
  Clock::time_point next_try() const noexcept { return pending_.empty() ? Clock::time_point::max() : next_try_; }

  // Takes the tally into a flush and sends what is due. While an older flush has not landed the
  // tally keeps growing instead: it is written after it, so no state goes back in time.
  void flush(Tally& tally) {
    if (pending_.empty() && !tally.empty()) {
      pending_.push_back(Pending{tally.take(next_id()), 0});
      next_try_ = Clock::now();
    }
    send_due();
  }

  // Sends the pending flushes whose time has come, in order, until one fails in a way worth
  // repeating.
  void send_due() {
    while (!pending_.empty() && Clock::now() >= next_try_) {
      if (!attempt()) return;
    }
  }

  // At shutdown: sends everything (the tally last) until it has landed or `shutdown_retry_for`
  // has passed; what is left then is dropped and reported with its counts.
  void finish(Tally& tally) {
    const auto until = Clock::now() + options_.shutdown_retry_for;
    for (;;) {
      if (pending_.empty()) {
        if (tally.empty()) return;
        pending_.push_back(Pending{tally.take(next_id()), 0});
      }
      if (attempt()) continue;
      if (Clock::now() + pause_of(pending_.front().failures) >= until) break;
      std::this_thread::sleep_until(next_try_);
    }
    if (!tally.empty()) pending_.push_back(Pending{tally.take(next_id()), 0});
    for (const auto& p : pending_) {
      if (p.flush.counters.empty()) continue;
      telemetry::error(kModuleTarget,
                       "RuntimeQuery::ApplicationExecution error: the counters of a flush that did not land "
                       "before the shutdown are dropped: " + counts_of(p.flush),
                       {{"flush_id", std::to_string(p.flush.id)}});
    }
    pending_.clear();
  }

 private:
  struct Pending {
    Flush flush;
    int failures = 0;
  };

  std::uint64_t next_id() {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    last_id_ = std::max<std::uint64_t>(last_id_ + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
    return last_id_;
  }
  std::chrono::milliseconds pause_of(int failures) const {
    auto pause = options_.retry_pause * (1 << std::min(std::max(failures - 1, 0), 10));
    return std::min<std::chrono::milliseconds>(pause, std::max(options_.flush_interval, options_.retry_pause));
  }

  // Sends the oldest pending flush once; false when it is to be sent again later.
  bool attempt() {
    Pending& p = pending_.front();
    auto r = handlers_.write_flush(p.flush, node_id_);
    if (r) {
      pending_.pop_front();
      next_try_ = Clock::now();
      return true;
    }
    if (flush_worth_repeating(r.error())) {
      // A lost race is the common case with several nodes and is simply run again; a store that
      // cannot be reached is told once per flush.
      if (p.failures == 0 && !lost_to_a_concurrent_commit(r.error()))
        telemetry::error(kModuleTarget, "RuntimeQuery::ApplicationExecution error: " + r.error().display());
      ++p.failures;
      next_try_ = Clock::now() + pause_of(p.failures);
      return false;
    }
    Flush refused = std::move(p.flush);
    pending_.pop_front();
    next_try_ = Clock::now();
    if (refused.counters.size() + refused.states.size() <= 1) {
      telemetry::error(kModuleTarget, "RuntimeQuery::ApplicationExecution error: " + r.error().display());
      return true;
    }
    // Each entry on its own, in place of the refused flush (which wrote nothing).
    std::deque<Pending> singles;
    for (auto& c : refused.counters) singles.push_back(Pending{Flush{next_id(), {std::move(c)}, {}}, 0});
    for (auto& st : refused.states) singles.push_back(Pending{Flush{next_id(), {}, {std::move(st)}}, 0});
    while (!singles.empty()) {
      pending_.push_front(std::move(singles.back()));
      singles.pop_back();
    }
    return true;
  }

  const NodeId& node_id_;
  const PoolHandlers& handlers_;
  const PoolOptions& options_;
  std::deque<Pending> pending_;
  Clock::time_point next_try_ = Clock::now();
  std::uint64_t last_id_ = 0;
};

// One of the task's batches: its messages in arrival order, how full it is (records of telemetry
// messages, else messages) and when it was last written.
struct Batch {
  std::vector<RuntimeQuery> messages;
  std::size_t filled = 0;
  std::chrono::steady_clock::time_point last_flush;
};

// Handles a batch of telemetry messages: the lines of all its log messages in one `store_logs`
// call, in their order, so that they share its transactions (an export of one line would
// otherwise cost a transaction of its own); the metrics message by message (a message fails as a
// whole, and should lose only itself).
void process_telemetry(std::vector<RuntimeQuery>& batch, const NodeId& node_id, const PoolHandlers& handlers) {
  std::vector<node_db::Log> lines;
  std::size_t log_messages = 0;
  for (auto& q : batch)
    if (auto* logs = std::get_if<RuntimeQuery::StoreLogs>(&q.value)) {
      if (++log_messages == 1) {
        lines = std::move(logs->logs);
      } else {
        lines.reserve(lines.size() + logs->logs.size());
        std::move(logs->logs.begin(), logs->logs.end(), std::back_inserter(lines));
      }
    } else {
      handle_query(q, node_id, handlers);
    }
  if (log_messages > 0) {
    RuntimeQuery all(RuntimeQuery::StoreLogs{std::move(lines)});
    handle_query(all, node_id, handlers);
  }
  batch.clear();
}

void run_runtime_pool(std::shared_ptr<RuntimePool::Channel> channel, NodeId node_id, PoolOptions options,
                      PoolHandlers handlers) {
  pthread_setname_np(pthread_self(), "runtime-pool");
  support::run_as_batch_work();
  using Clock = std::chrono::steady_clock;
  const std::size_t batch_size = std::max<std::size_t>(options.batch_size, 1);
  // Counters and states go into the tally when there is a flush writer, else into batch [0] as
  // messages.
  const bool tallied = static_cast<bool>(handlers.write_flush);
  Tally tally;
  Flusher flusher(node_id, handlers, options);
  // [0]: counters and states (everything when interleaved), [1]: telemetry. Each is written when
  // full or once the interval has passed since its own last write, so no message waits longer
  // than the interval and neither holds more than one batch.
  std::array<Batch, 2> batches;
  for (auto& b : batches) {
    b.messages.reserve(batch_size);
    b.last_flush = Clock::now();
  }
  const auto batch_of = [&](const RuntimeQuery& q) -> Batch& {
    return options.batching == Batching::Interleaved || is_counter_or_state(q) ? batches[0] : batches[1];
  };
  const auto flush = [&](Batch& b) {
    if (&b == &batches[1])
      process_telemetry(b.messages, node_id, handlers);
    else if (!b.messages.empty())
      process_batch(b.messages, node_id, handlers);
    if (&b == &batches[0] && tallied) flusher.flush(tally);
    b.messages.reserve(batch_size);
    b.filled = 0;
    b.last_flush = Clock::now();
  };
  const auto flush_all = [&] {
    for (auto& b : batches) flush(b);
  };
  const auto flush_due = [&] {
    const auto now = Clock::now();
    for (auto& b : batches)
      if (now - b.last_flush >= options.flush_interval) flush(b);
  };
  // Whether messages came since the last quiet spell was told to `when_drained`, and when the
  // last one came.
  bool busy = false;
  Clock::time_point last_message = Clock::now();
  const auto tell_if_drained = [&] {
    if (!busy || !options.when_drained || !flusher.idle()) return;
    for (const auto& b : batches)
      if (!b.messages.empty() || b.filled > 0) return;
    if (tallied && !tally.empty()) return;
    if (Clock::now() - last_message < options.drained_after) return;
    busy = false;
    options.when_drained();
  };
  // Puts a message where it is written from; returns how much it filled its batch.
  const auto admit = [&](RuntimeQuery& message) -> Batch* {
    busy = true;
    Batch& b = batch_of(message);
    if (tallied && is_counter_or_state(message)) {
      if (tally.add(message)) b.filled += 1;
      return &b;
    }
    b.filled += weight_of(message);
    b.messages.push_back(std::move(message));
    return &b;
  };
  // Whatever the channel still holds goes into the batches: it is all written next.
  const auto take_rest = [&] {
    for (auto& q : channel->close())
      if (!std::holds_alternative<RuntimeQuery::Shutdown>(q.value)) admit(q);
  };
  const auto finish = [&] {
    take_rest();
    flush_all();
    if (tallied) flusher.finish(tally);
  };
  std::deque<RuntimeQuery> taken;
  for (;;) {
    taken.clear();
    // Woken by the batch due first (or a flush due to be sent again, or the end of a quiet spell
    // to be told), or by enough weight to fill the emptier one (waking early only costs a turn
    // of the loop).
    auto deadline = std::min(std::min(batches[0].last_flush, batches[1].last_flush) + options.flush_interval,
                             flusher.next_try());
    // (Past, it is told on a later turn, once the writes it waits for are done.)
    if (busy && options.when_drained && last_message + options.drained_after > Clock::now())
      deadline = std::min(deadline, last_message + options.drained_after);
    const std::size_t room = std::min(batch_size - std::min(batch_size, batches[0].filled),
                                      batch_size - std::min(batch_size, batches[1].filled));
    auto wake = channel->take(deadline, room, taken);
    if (wake == RuntimePool::Channel::Wake::Message) {
      last_message = Clock::now();  // once per take: the messages of one came together
      bool shut = false;
      for (auto& message : taken) {
        if (std::holds_alternative<RuntimeQuery::Shutdown>(message.value)) {
          shut = true;
          continue;
        }
        Batch* b = admit(message);
        if (!shut && b->filled >= batch_size) flush(*b);
      }
      if (shut) {
        // Everything accepted before and after the Shutdown was acknowledged to its sender: write
        // it all, refuse what is still waiting for room, then end.
        finish();
        break;
      }
    } else if (wake == RuntimePool::Channel::Wake::SendersGone) {  // no handle left: write what was accepted, then end
      finish();
      break;
    }
    flush_due();
    if (tallied) flusher.send_due();
    tell_if_drained();
  }
  channel->mark_ended();
}

}  // namespace

// ---- RuntimePool ----

Result<std::shared_ptr<RuntimePool>> RuntimePool::create(std::size_t capacity, const NodeId& node_id,
                                                         PoolOptions options, PoolHandlers handlers) {
  if (capacity == 0)
    return std::unexpected(
        Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "the runtime pool needs a capacity of at least 1"));
  auto channel = std::make_shared<Channel>(capacity);
  std::shared_ptr<RuntimePool> pool(new RuntimePool(channel, node_id));
  pool->task_ = std::thread(run_runtime_pool, channel, node_id, options, std::move(handlers));
  return pool;
}

RuntimePool::RuntimePool(std::shared_ptr<Channel> channel, const NodeId& node_id)
    : channel_(std::move(channel)), node_id_(node_id) {}

RuntimePool::~RuntimePool() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
    channel_->ready.notify_all();
  }
  join_task();
}

void RuntimePool::join_task() {
  std::lock_guard lock(handle_mutex_);
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void RuntimePool::start_send(RuntimeQuery query, std::move_only_function<void(Result<void>)> done) {
  channel_->push(std::move(query), std::move(done));
}

void RuntimePool::send_detached(RuntimeQuery query, std::move_only_function<void(Result<void>)> done) {
  channel_->push(std::move(query), std::move(done));
}

asio::awaitable<Result<void>> RuntimePool::send(RuntimeQuery query) {
  co_return co_await async_send(std::move(query), asio::use_awaitable);
}

Result<void> RuntimePool::send_blocking(RuntimeQuery query) {
  std::promise<Result<void>> promise;
  auto answer = promise.get_future();
  channel_->push(std::move(query), [&promise](Result<void> r) { promise.set_value(std::move(r)); });
  return answer.get();
}

Result<void> RuntimePool::send_blocking_until(RuntimeQuery query, std::chrono::steady_clock::time_point deadline) {
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto answer = promise->get_future();
  const auto id = channel_->push(std::move(query), [promise](Result<void> r) { promise->set_value(std::move(r)); });
  if (id != 0 && answer.wait_until(deadline) == std::future_status::timeout && channel_->withdraw(id))
    return std::unexpected(Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "no room in time"));
  return answer.get();
}

namespace {
// A plain function object, not a capturing lambda: GCC 12 destroys the captures of a lambda
// made inside a co_await expression twice.
struct WaitForEnd {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<RuntimePool::Channel> channel) const {
    std::move_only_function<void()> done = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
    std::unique_lock lock(channel->mutex);
    if (channel->ended) {
      lock.unlock();
      done();
      return;
    }
    channel->end_waiters.push_back(std::move(done));
  }
};
}  // namespace

asio::awaitable<Result<void>> RuntimePool::shutdown() {
  auto sent = co_await send(RuntimeQuery::Shutdown{});
  if (!sent) co_return std::unexpected(Error::text(ErrorCode::FailedToShutownDbPool, "channel closed"));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(WaitForEnd{}, asio::use_awaitable, channel_);
  join_task();  // the task has ended: this only releases its thread
  co_return Result<void>{};
}

Result<void> RuntimePool::shutdown_blocking() {
  if (!send_blocking(RuntimeQuery::Shutdown{}))
    return std::unexpected(Error::text(ErrorCode::FailedToShutownDbPool, "channel closed"));
  join_task();
  return {};
}

std::size_t RuntimePool::queued() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->queue.size();
}

}  // namespace kelv::db::pool::runtime
