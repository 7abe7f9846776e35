// The runtime pool's channel, batching, ordering, failure reporting and shutdown, with handlers
// that record what they are given (the database writes have their own tests).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelv-db/pool.h"
#include "telemetry/log.h"

namespace kelv::db::pool::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AppId app(std::string_view name, std::string_view org = "org") {
  return *AppId::create("kelv-localhost", org, "proj", name, "pipe", "1.0.0", "hash");
}
NodeId node() { return *NodeId::parse("0195f3a4-1111-7222-8333-444455556666"); }

// Handlers that record the order of the messages (by the egress count they carry) and when each
// batch was handled; an optional gate holds the task inside a handler.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> handled;
  std::vector<Clock::time_point> times;
  bool gate_open = true;
  std::int64_t failing = -1;

  PoolHandlers handlers() {
    PoolHandlers h;
    h.increment_application_counter = [this](const ApplicationExecution&, std::int64_t n) -> Result<void> {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return gate_open; });
      handled.push_back(n);
      times.push_back(Clock::now());
      changed.notify_all();
      if (n == failing) return std::unexpected(Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "boom"));
      return {};
    };
    h.store_logs = [this](std::vector<node_db::Log>& logs) -> Result<void> {
      std::lock_guard lock(mutex);
      handled.push_back(-static_cast<std::int64_t>(logs.size()));
      changed.notify_all();
      if (logs.size() == 7) return std::unexpected(Error::not_initialised());
      return {};
    };
    return h;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return handled.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return handled.size();
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    changed.notify_all();
  }
};

RuntimeQuery counter(std::int64_t n) {
  return RuntimeQuery::ApplicationExecution{n, ApplicationExecution::create(app("a"), ExecutionKind::Http)};
}

// Events of one target, captured while the test runs.
struct CapturedEvents : telemetry::Sink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // target, message
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(e.target), std::string(e.message));
  }
};

TEST(RuntimePool, CapacityZeroIsRefused) {
  auto pool = RuntimePool::create(0, node());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().code(), ErrorCode::FailedToExecuteDbPoolCommand);
}

TEST(RuntimePool, SendsWaitForRoomAndFailAfterClose) {
  Recorder rec;
  rec.set_gate(false);
  auto pool = *RuntimePool::create(1, node(), {.batch_size = 1, .flush_interval = 10s}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());  // taken by the task, which waits at the gate
  while (pool->queued() != 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool->send_blocking(counter(2)).has_value());  // fills the channel
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(pool->send_blocking(counter(3)).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load());
  rec.set_gate(true);
  producer.join();
  EXPECT_TRUE(sent.load());
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{1, 2, 3}));
  auto after = pool->send_blocking(counter(4));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "Failed to execute database pool command: `channel closed`");
  auto again = pool->shutdown_blocking();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::FailedToShutownDbPool);
  EXPECT_EQ(again.error().display(), "Failed to shutdown the database pool: `channel closed`");
}

// A sender that gives up at its deadline leaves nothing behind: its message is never written.
TEST(RuntimePool, ASendWithADeadlineGivesUpWithoutSending) {
  Recorder rec;
  rec.set_gate(false);
  auto pool = *RuntimePool::create(1, node(), {.batch_size = 1, .flush_interval = 10s}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  while (pool->queued() != 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool->send_blocking(counter(2)).has_value());  // the channel is full
  auto late = pool->send_blocking_until(counter(3), Clock::now() + 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "Failed to execute database pool command: `no room in time`");
  EXPECT_TRUE(pool->send_blocking_until(counter(4), Clock::now() + 100ms).has_value() == false);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    rec.set_gate(true);
  });
  EXPECT_TRUE(pool->send_blocking_until(counter(5), Clock::now() + 5s).has_value());
  opener.join();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{1, 2, 5}));
}

TEST(RuntimePool, FullBatchIsWrittenAtOnceAndTheNextWaitsForTheInterval) {
  Recorder rec;
  auto pool = *RuntimePool::create(100, node(), {.batch_size = 50, .flush_interval = 10s}, rec.handlers());
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(pool->send_blocking(counter(i)).has_value());
  ASSERT_TRUE(rec.wait_for(50, 3000ms));  // long before the 10 s interval
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 50u);  // the 51st opened a new batch
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  ASSERT_EQ(rec.handled.size(), 51u);
  for (int i = 0; i < 51; ++i) EXPECT_EQ(rec.handled[i], i);
}

// A telemetry message fills the telemetry batch by its records: one large export is written at
// once (with the lines before it, in one call), a few small ones still wait for the interval. The
// counters have a batch of their own, which the export neither fills nor cuts short.
TEST(RuntimePool, ATelemetryMessageFillsTheBatchByItsRecords) {
  Recorder rec;
  auto pool = *RuntimePool::create(100, node(), {.batch_size = 50, .flush_interval = 10s}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(3)}).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 0u);
  const auto sent = Clock::now();
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(47)}).has_value());
  ASSERT_TRUE(rec.wait_for(1, 3000ms));  // 3 + 47 records: long before the 10 s interval
  EXPECT_LT(Clock::now() - sent, 3000ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 1u);  // the counter's batch holds one message: it waits
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{-50, 1}));
}

// Interleaved (the earlier batching): counters and records fill one batch together.
TEST(RuntimePool, InterleavedBatchingFillsOneBatchWithBoth) {
  Recorder rec;
  auto pool = *RuntimePool::create(
      100, node(), {.batch_size = 50, .flush_interval = 10s, .batching = Batching::Interleaved}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(3)}).has_value());
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(46)}).has_value());
  ASSERT_TRUE(rec.wait_for(3, 3000ms));  // 1 + 3 + 46: long before the 10 s interval
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{1, -3, -46}));
}

TEST(RuntimePool, SingleMessageIsWrittenOnceTheIntervalHasPassed) {
  Recorder rec;
  const auto created = Clock::now();
  auto pool = *RuntimePool::create(10, node(), {.batch_size = 50, .flush_interval = 300ms}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  ASSERT_TRUE(rec.wait_for(1, 3000ms));
  EXPECT_GE(rec.times[0] - created, 250ms);  // not before the interval
  // The next one, sent right after a flush, waits for the next interval too.
  const auto second = Clock::now();
  ASSERT_TRUE(pool->send_blocking(counter(2)).has_value());
  ASSERT_TRUE(rec.wait_for(2, 3000ms));
  EXPECT_LE(rec.times[1] - second, 1500ms);
}

TEST(RuntimePool, OrderIsKeptAcrossBatches) {
  Recorder rec;
  auto pool = *RuntimePool::create(4, node(), {.batch_size = 3, .flush_interval = 20ms}, rec.handlers());
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool->send_blocking(counter(i)).has_value());
    sent.push_back(i);
    if (i % 7 == 0) std::this_thread::sleep_for(25ms);  // some batches close on time, some when full
  }
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, sent);
}

TEST(RuntimePool, AFailingMessageIsLoggedOnceAndTheRestIsWritten) {
  auto sink = std::make_shared<CapturedEvents>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  Recorder rec;
  rec.failing = 2;
  auto pool = *RuntimePool::create(10, node(), {.batch_size = 10, .flush_interval = 10s}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  ASSERT_TRUE(pool->send_blocking(counter(2)).has_value());
  std::vector<node_db::Log> seven(7);
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{seven}).has_value());
  ASSERT_TRUE(pool->send_blocking(counter(3)).has_value());
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  telemetry::clear_sinks();
  // Counters and logs are batches of their own (each in its order), written counters first.
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{1, 2, 3, -7}));
  std::vector<std::pair<std::string, std::string>> expected{
      {"kelv_db::pool::runtime",
       "RuntimeQuery::ApplicationExecution error: Failed to execute database pool command: `boom`"},
      {"Runtime Logs and Metrics POOL", "RuntimeQuery::StoreLogs error: Tried to use an uninitialised database"}};
  EXPECT_EQ(sink->events, expected);
}

TEST(RuntimePool, ShutdownWritesEverythingAcceptedAndRefusesLaterSends) {
  Recorder rec;
  rec.set_gate(false);
  auto pool = *RuntimePool::create(8, node(), {.batch_size = 2, .flush_interval = 10s}, rec.handlers());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool->send_blocking(counter(i)).has_value());
  std::thread stopper([&] { EXPECT_TRUE(pool->shutdown_blocking().has_value()); });
  std::this_thread::sleep_for(50ms);
  rec.set_gate(true);
  stopper.join();
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(pool->send_blocking(counter(9)).has_value());
}

TEST(RuntimePool, DroppingTheHandleWritesWhatWasAccepted) {
  Recorder rec;
  {
    auto pool = *RuntimePool::create(8, node(), {.batch_size = 50, .flush_interval = 10s}, rec.handlers());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->send_blocking(counter(i)).has_value());
  }
  EXPECT_EQ(rec.handled.size(), 5u);
}

// A detached send never blocks its caller: with the channel full its message waits in line, is
// acknowledged once admitted and written in the order of the sends; after the shutdown it is
// refused through its callback.
TEST(RuntimePool, DetachedSendsWaitInLineWithoutBlockingTheSender) {
  Recorder rec;
  rec.set_gate(false);
  auto pool = *RuntimePool::create(2, node(), {.batch_size = 1, .flush_interval = 10s}, rec.handlers());
  // The task holds a first message at the gate before the sends start: the channel's two places
  // then fill and the rest wait, however late the task's thread is scheduled.
  ASSERT_TRUE(pool->send_blocking(counter(100)).has_value());
  while (pool->queued() != 0) std::this_thread::sleep_for(1ms);
  std::mutex mutex;
  std::vector<int> acked;
  for (int i = 0; i < 10; ++i)
    pool->send_detached(counter(i), [&, i](Result<void> r) {
      EXPECT_TRUE(r.has_value());
      std::lock_guard lock(mutex);
      acked.push_back(i);
    });
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(acked.size(), 2u);  // the task waits at the gate: the channel is full
  }
  rec.set_gate(true);
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(acked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::optional<std::string> refused;
  pool->send_detached(counter(10), [&](Result<void> r) { refused = r ? "ok" : r.error().display(); });
  EXPECT_EQ(refused, "Failed to execute database pool command: `channel closed`");
}

// A coroutine waiting for room does not hold its thread: another task of the same one-thread
// event loop runs meanwhile, and the send completes once the pool takes a message.
TEST(RuntimePool, AsyncSendSuspendsWithoutBlockingTheEventLoop) {
  Recorder rec;
  rec.set_gate(false);
  auto pool = *RuntimePool::create(1, node(), {.batch_size = 1, .flush_interval = 10s}, rec.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  while (pool->queued() != 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool->send_blocking(counter(2)).has_value());  // channel full now

  boost::asio::io_context io;
  std::atomic<bool> sent{false}, other_ran{false};
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<RuntimePool> p, std::atomic<bool>* done) -> boost::asio::awaitable<void> {
        auto r = co_await p->send(counter(3));
        EXPECT_TRUE(r.has_value());
        *done = true;
      }(pool, &sent),
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [](std::atomic<bool>* ran, Recorder* r) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        *ran = true;
        r->set_gate(true);  // only now can the pool take a message
      }(&other_ran, &rec),
      boost::asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(other_ran.load());
  EXPECT_TRUE(sent.load());
  boost::asio::io_context io2;
  bool stopped = false;
  boost::asio::co_spawn(
      io2,
      [](std::shared_ptr<RuntimePool> p, bool* done) -> boost::asio::awaitable<void> {
        auto r = co_await p->shutdown();
        EXPECT_TRUE(r.has_value());
        *done = true;
      }(pool, &stopped),
      boost::asio::detached);
  io2.run_for(5s);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(rec.handled, (std::vector<std::int64_t>{1, 2, 3}));
}

// Handlers that write down what the task hands them, as text: each flush ("c2/3 s5": the counter
// of two runs and 3 bytes, the state of load duration 5; "@b" after an entry of application b),
// each message written by itself ("c1") and each telemetry message ("L3": logs of three records,
// "M2": two metrics). `refuse_larger` refuses flushes of more entries for their contents,
// `lose_first` answers the first so many flush attempts with a conflict.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> groups, singles, telemetry;
  std::vector<std::uint64_t> flush_ids;  // of every attempt
  std::size_t refuse_larger = SIZE_MAX;
  int lose_first = 0;

  static std::string app_suffix(const std::string& name) { return name == "a" ? "" : "@" + name; }
  PoolHandlers handlers() {
    PoolHandlers h;
    h.increment_application_counter = [this](const ApplicationExecution&, std::int64_t n) -> Result<void> {
      note(singles, "c" + std::to_string(n));
      return {};
    };
    h.save_application_state = [this](const ExecutionStats& s, const NodeId&) -> Result<void> {
      note(singles, "s" + std::to_string(static_cast<std::int64_t>(s.load_duration_ns)));
      return {};
    };
    h.store_logs = [this](std::vector<node_db::Log>& logs) -> Result<void> {
      note(telemetry, "L" + std::to_string(logs.size()));
      return {};
    };
    h.store_metrics = [this](std::vector<node_db::Metric>& metrics) -> Result<void> {
      note(telemetry, "M" + std::to_string(metrics.size()));
      return {};
    };
    h.write_flush = [this](const Flush& flush, const NodeId&) -> Result<void> {
      std::string text;
      for (const auto& c : flush.counters) {
        if (!text.empty()) text += ' ';
        const std::string name = c.execution.short_app_id.substr(c.execution.short_app_id.rfind(':') + 1);
        // "j": a job's runs, "n": runs of another month than this one.
        const char kind = c.execution.kind == ExecutionKind::Job ? 'j'
                          : c.execution.year_month != ApplicationExecution::create(app("a"), ExecutionKind::Http).year_month
                              ? 'n'
                              : 'c';
        text += kind + std::to_string(c.invocations) + "/" + std::to_string(c.egress_bytes) + app_suffix(name);
      }
      for (const auto& st : flush.states) {
        if (!text.empty()) text += ' ';
        text += "s" + std::to_string(static_cast<std::int64_t>(st.load_duration_ns)) + app_suffix(std::string(st.app_id.name()));
      }
      {
        std::lock_guard lock(mutex);
        flush_ids.push_back(flush.id);
        if (lose_first > 0) {
          --lose_first;
          return std::unexpected(Error::engine(
              ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Conflict, "This transaction can be retried")));
        }
      }
      note(groups, text);
      if (flush.counters.size() + flush.states.size() > refuse_larger)
        return std::unexpected(Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "group"));
      return {};
    };
    return h;
  }
  void note(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(text));
    changed.notify_all();
  }
  // Waits until `list` holds `text`; the ceiling only stops a hung test.
  bool wait_for(std::vector<std::string>& list, const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return std::find(list.begin(), list.end(), text) != list.end(); });
  }
};

// "c1 s2 L3 M4 c5@b": a counter of egress 1, a state of load duration 2, logs of 3 records, 4
// metrics, a counter of egress 5 of application b (else of application a); "j1" a job's counter,
// "n1" a counter of the month after this one.
std::vector<RuntimeQuery> messages(std::string_view spec) {
  std::vector<RuntimeQuery> out;
  std::istringstream in{std::string(spec)};
  for (std::string token; in >> token;) {
    std::string name = "a";
    if (auto at = token.find('@'); at != std::string::npos) {
      name = token.substr(at + 1);
      token.resize(at);
    }
    const std::int64_t n = std::stoll(token.substr(1));
    switch (token[0]) {
      case 'c':
        out.push_back(RuntimeQuery::ApplicationExecution{n, ApplicationExecution::create(app(name), ExecutionKind::Http)});
        break;
      case 'j':
        out.push_back(RuntimeQuery::ApplicationExecution{n, ApplicationExecution::create(app(name), ExecutionKind::Job)});
        break;
      case 'n':  // forty days on: another month
        out.push_back(RuntimeQuery::ApplicationExecution{
            n, ApplicationExecution::create_at(app(name), ExecutionKind::Http,
                                               std::chrono::system_clock::now() + std::chrono::days(40))});
        break;
      case 's': out.push_back(ExecutionStats{app(name), true, docdb::Datetime{0}, static_cast<unsigned>(n), 0}); break;
      case 'L': out.push_back(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(static_cast<std::size_t>(n))}); break;
      case 'M': out.push_back(RuntimeQuery::StoreMetrics{std::vector<node_db::Metric>(static_cast<std::size_t>(n))}); break;
    }
  }
  return out;
}

// A batch's counters and states are tallied into one flush, whatever telemetry comes between
// them: one entry per application's counter (runs and bytes added up), the last state of each
// application; the batch's log lines are one `store_logs` call, its metrics messages written one
// by one; nothing accepted is lost, at shutdown or when the handle is dropped.
TEST(RuntimePool, CountersAndStatesAreTalliedAcrossTelemetry) {
  enum class End { Shutdown, DropHandle };
  struct Case {
    const char* name;
    const char* sends;
    std::vector<std::string> groups, singles, telemetry;
    std::size_t batch_size = 50;
    std::size_t refuse_larger = SIZE_MAX;
    End end = End::Shutdown;
    Batching batching = Batching::Apart;
  };
  const Case cases[] = {
      {"logs and metrics between them: one flush",
       "c1 L1 s1 L1 c2 L1 s2 M2 c3 L1 M1 s3",
       {"c3/6 s3"},
       {},
       {"M2", "M1", "L4"}},
      {"a large export neither fills nor cuts short the counters' flush",
       "c1 c2 L60 c3 L1 c4",
       {"c4/10"},
       {},
       {"L60", "L1"}},
      {"a tally of as many entries as the batch is written, the rest with the next",
       "c1 L1 s1 c2@b c3 L1 s2@b c4@c L1 s3",
       {"c2/4 c1/2@b s1 s2@b", "c1/4@c s3"},
       {},
       {"L3"},
       4},
      {"a lone counter is a flush of its own", "L1 c1 L2", {"c1/1"}, {}, {"L3"}},
      {"runs of another kind or month right after an application's run are entries of their own",
       "c1 j2 j3 c4 n5 n6 c7 s1 s2@b s3",
       {"c3/12 j2/5 n2/11 s3 s2@b"},
       {},
       {}},
      {"a flush refused for its contents is written again entry by entry, in order",
       "c1 L1 s1 L1 c2@b",
       {"c1/1 c1/2@b s1", "c1/1", "c1/2@b", "s1"},
       {},
       {"L2"},
       50,
       1},
      {"dropping the handle writes everything, in one flush",
       "c1 L1 s1 L1 c2",
       {"c2/3 s1"},
       {},
       {"L2"},
       50,
       SIZE_MAX,
       End::DropHandle},
      {"interleaved batching: the tally is written with the batch, each log message alone",
       "c1 s1 L1 c2 L1 s2 c3",
       {"c3/6 s2"},
       {},
       {"L1", "L1"},
       50,
       SIZE_MAX,
       End::Shutdown,
       Batching::Interleaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    events.refuse_larger = c.refuse_larger;
    {
      auto pool = *RuntimePool::create(
          64, node(), {.batch_size = c.batch_size, .flush_interval = 10s, .batching = c.batching}, events.handlers());
      for (auto& m : messages(c.sends)) ASSERT_TRUE(pool->send_blocking(std::move(m)).has_value());
      if (c.end == End::Shutdown) {
        ASSERT_TRUE(pool->shutdown_blocking().has_value());
      }
    }
    EXPECT_EQ(events.groups, c.groups);
    EXPECT_EQ(events.singles, c.singles);
    EXPECT_EQ(events.telemetry, c.telemetry);
  }
}

// A flush that loses to a concurrent commit is sent again, unchanged and under the same id, until
// it lands; the runs that come meanwhile wait in the tally for the next flush, written after it.
TEST(RuntimePool, AFlushThatLosesAConflictIsSentAgainUntilItLands) {
  auto sink = std::make_shared<CapturedEvents>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  Events events;
  events.lose_first = 3;
  auto pool = *RuntimePool::create(64, node(), {.batch_size = 50, .flush_interval = 50ms, .retry_pause = 1ms},
                                   events.handlers());
  for (auto& m : messages("c1 c2 s1")) ASSERT_TRUE(pool->send_blocking(std::move(m)).has_value());
  ASSERT_TRUE(events.wait_for(events.groups, "c2/3 s1"));
  for (auto& m : messages("c5 s2")) ASSERT_TRUE(pool->send_blocking(std::move(m)).has_value());
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  telemetry::clear_sinks();
  EXPECT_EQ(events.groups, (std::vector<std::string>{"c2/3 s1", "c1/5 s2"}));
  ASSERT_EQ(events.flush_ids.size(), 5u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(events.flush_ids[i], events.flush_ids[0]);  // the same flush
  EXPECT_GT(events.flush_ids[4], events.flush_ids[0]);
  EXPECT_TRUE(sink->events.empty());  // a lost race is not an error
}

// At shutdown a flush that keeps failing is sent again only for the configured time; then its
// counts are reported with what is dropped.
TEST(RuntimePool, AFlushThatCannotLandAtShutdownIsReportedWithItsCounts) {
  auto sink = std::make_shared<CapturedEvents>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  Events events;
  events.lose_first = INT_MAX;
  auto pool = *RuntimePool::create(
      64, node(), {.batch_size = 50, .flush_interval = 10s, .shutdown_retry_for = 100ms, .retry_pause = 5ms},
      events.handlers());
  for (auto& m : messages("c1 c2 c7@b s1")) ASSERT_TRUE(pool->send_blocking(std::move(m)).has_value());
  const auto stopping = Clock::now();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  telemetry::clear_sinks();
  EXPECT_LT(Clock::now() - stopping, 5s);
  EXPECT_GE(events.flush_ids.size(), 2u);
  const std::string month = ApplicationExecution::create(app("a"), ExecutionKind::Http).year_month;
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "kelv_db::pool::runtime");
  EXPECT_EQ(sink->events[0].second,
            "RuntimeQuery::ApplicationExecution error: the counters of a flush that did not land before the shutdown "
            "are dropped: org:proj:a " + month + " Http: invocations 2, egress_b 3, org:proj:b " + month +
                " Http: invocations 1, egress_b 7");
}

// Each batch is written once the interval has passed since its own last write, however often the
// other one fills: a counter waits no longer for steady log exports, nor a log for counters.
// `when_drained` is told once per quiet spell that follows messages, and only once everything
// sent has been written (a flush losing races included) and no message has come for
// `drained_after`; a pool that was sent nothing never tells it.
TEST(RuntimePool, AQuietSpellAfterWritesIsToldOnceWhatWasSentIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> bursts;  // sent one after another, each once the one before was told
    int lose_first;
    std::vector<std::string> written;  // the flushes and telemetry written when it is told (last burst)
  } cases[] = {
      {"nothing sent", {}, 0, {}},
      {"counters, states and logs", {"c1 s2 L3"}, 0, {"c1/1 s2", "L3"}},
      {"a flush that loses races first", {"c1 s2"}, 3, {"c1/1 s2"}},
      {"two loads apart: told after each", {"c1", "c4 L2"}, 0, {"c1/1", "c1/4", "L2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    events.lose_first = c.lose_first;
    std::mutex mutex;
    std::condition_variable told_cv;
    int told = 0;
    std::vector<std::string> written_when_told;
    // A flush sent again waits longer than the quiet spell: told only once it has landed.
    PoolOptions options{.batch_size = 50, .flush_interval = 20ms, .retry_pause = 40ms};
    options.drained_after = 60ms;
    options.when_drained = [&] {
      std::vector<std::string> written;
      {
        std::lock_guard lock(events.mutex);
        written = events.groups;
        written.insert(written.end(), events.telemetry.begin(), events.telemetry.end());
      }
      std::lock_guard lock(mutex);
      ++told;
      written_when_told = std::move(written);
      told_cv.notify_all();
    };
    auto pool = *RuntimePool::create(64, node(), options, events.handlers());
    Clock::time_point last_sent{};
    for (std::size_t i = 0; i < c.bursts.size(); ++i) {
      for (auto& m : messages(c.bursts[i])) ASSERT_TRUE(pool->send_blocking(std::move(m)).has_value());
      last_sent = Clock::now();
      std::unique_lock lock(mutex);
      // The ceiling only stops a hung test.
      ASSERT_TRUE(told_cv.wait_for(lock, 10s, [&] { return told == static_cast<int>(i) + 1; }));
      EXPECT_GE(Clock::now() - last_sent, options.drained_after);
    }
    std::this_thread::sleep_for(200ms);  // a quiet spell goes on: it is not told again
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(told, static_cast<int>(c.bursts.size()));
      EXPECT_EQ(written_when_told, c.written);
    }
    ASSERT_TRUE(pool->shutdown_blocking().has_value());
  }
}

TEST(RuntimePool, NeitherBatchWaitsBeyondTheIntervalWhileTheOtherFills) {
  Events events;
  // The interval only needs to outlast sending 50 messages, so that the full batch is the one
  // that is written.
  auto pool = *RuntimePool::create(256, node(), {.batch_size = 50, .flush_interval = 2s}, events.handlers());
  ASSERT_TRUE(pool->send_blocking(counter(1)).has_value());
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(60)}).has_value());
  ASSERT_TRUE(events.wait_for(events.telemetry, "L60"));  // full: at once
  ASSERT_TRUE(events.wait_for(events.groups, "c1/1"));    // by the interval, not at shutdown

  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{std::vector<node_db::Log>(1)}).has_value());
  // The counters of 50 applications fill the tally.
  std::string full;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "x" + std::to_string(i);
    ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{
                                        100 + i, ApplicationExecution::create(app(name), ExecutionKind::Http)})
                    .has_value());
    full += (i ? " c1/" : "c1/") + std::to_string(100 + i) + "@" + name;
  }
  ASSERT_TRUE(events.wait_for(events.groups, full));  // full: at once
  ASSERT_TRUE(events.wait_for(events.telemetry, "L1"));  // by the interval
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(events.groups, (std::vector<std::string>{"c1/1", full}));
  EXPECT_EQ(events.telemetry, (std::vector<std::string>{"L60", "L1"}));
}

// The state write is sent once more, at once and unchanged, only when the engine says the
// transaction can be retried; a second failure is reported with the retrying text.
TEST(ApplicationState, OneRetryOnARetryableConflict) {
  using Answer = std::expected<docdb::Response, docdb::DbError>;
  const auto conflict = [] {
    const docdb::DbError e(docdb::DbErrorCode::Conflict,
                           "Failed to commit transaction due to a read or write conflict. This transaction can be retried");
    return Answer(docdb::Response({std::unexpected(e), std::unexpected(e)}));
  };
  const auto ok = [] { return Answer(docdb::Response({docdb::Value(), docdb::Value()})); };
  const auto refused = [] {
    return Answer(docdb::Response(
        {std::unexpected(docdb::DbError(docdb::DbErrorCode::Statement, "Found NONE for field `app_id`")),
         std::unexpected(docdb::DbError(docdb::DbErrorCode::FailedTransaction,
                                        "The query was not executed due to a failed transaction"))}));
  };
  const auto unreachable = [] { return Answer(std::unexpected(docdb::DbError(docdb::DbErrorCode::Storage, "gone"))); };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool ok;
    const char* event;  // the state target's ERROR message, up to the error text
  };
  const Case cases[] = {
      {"written", {ok()}, true, nullptr},
      {"conflict, then written", {conflict(), ok()}, true, nullptr},
      {"two conflicts", {conflict(), conflict()}, false, "Error while retrying saving application state to the database: "},
      {"conflict, then the request fails", {conflict(), unreachable()}, false, nullptr},
      {"another failure: no retry", {refused()}, false, "Error while saving application state to the database: "},
      {"the request fails: no retry", {unreachable()}, false, nullptr},
  };
  const ExecutionStats stats{app("a"), true, docdb::Datetime{1767261600'000000000}, 5, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CapturedEvents>();
    telemetry::clear_sinks();
    telemetry::add_sink(sink);
    std::vector<std::string> sent;
    auto result = save_application_state_with(stats, node(), [&](const std::string& text) {
      sent.push_back(text);
      return c.answers.at(sent.size() - 1);
    });
    telemetry::clear_sinks();
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().code(), ErrorCode::QueryFailed);
    }
    ASSERT_EQ(sent.size(), c.answers.size());
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0], sent[1]);
    }
    EXPECT_TRUE(sent[0].starts_with("BEGIN;\n                UPSERT application_state:['org:proj:a:1.0.0','")) << sent[0];
    ASSERT_EQ(sink->events.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(sink->events[0].first, "kelv_db::app_db::app::state");
      EXPECT_TRUE(sink->events[0].second.starts_with(c.event)) << sink->events[0].second;
    }
  }
}

TEST(ApplicationExecution, KeyMonthAndReservedOrganization) {
  const auto jan = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + 23h + 59min;
  auto e = ApplicationExecution::create_at(app("shop"), ExecutionKind::CronJob, jan);
  EXPECT_EQ(e.short_app_id, "org:proj:shop");
  EXPECT_EQ(e.year_month, "202601");
  EXPECT_FALSE(e.is_reserved_organization);
  EXPECT_EQ(e.kind, ExecutionKind::CronJob);
  EXPECT_TRUE(ApplicationExecution::create(app("x", kReservedOrganizationId), ExecutionKind::Http).is_reserved_organization);
  // Only the exact id counts.
  EXPECT_FALSE(ApplicationExecution::create(app("x", "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d6"), ExecutionKind::Http)
                   .is_reserved_organization);
}

}  // namespace
}  // namespace kelv::db::pool::runtime
