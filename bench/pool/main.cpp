// Prints, in one run on a RocksDB store in a temporary folder, the runtime pool thread's CPU time
// per request for what the runtime sends per HTTP request (an `ApplicationExecution`, an
// `ExecutionStats` and, through its telemetry collector, its log line: a `StoreLogs` of one line
// per request, or of the lines of `lines` requests, as a batching exporter sends them), sent at a
// steady rate by one producer to 10 applications:
//   interleaved  the earlier batching (one batch; only consecutive counter and state messages
//                grouped, so the log messages between them cut the groups to one request each)
//   apart        counters and states batched apart from telemetry (the default)
// The two take turns, round by round, so both see the same machine load, and the one going first
// alternates (the store grows run by run, and a larger store writes a little slower); each round
// prints both and their ratio, the last line the medians. Per request it also shows the transactions the pool
// sent and the CPU time it spent inside the counter and state writes and inside `store_logs`.
// The time is the pool thread's own CPU clock, read once everything sent is written.
// Usage: bench-pool [requests=20000] [rate=5000 requests/s, 0: as fast as it takes them] [rounds=3]
//                   [lines=1 per StoreLogs] [store=rocksdb|memory]
// On RocksDB every commit is synced, and the kernel's share of the sync counts in the thread's
// time; the memory store shows the engine's share alone.
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/store_options.h"
#include "kelv-db/db.h"
#include "kelv-db/node_db/log.h"
#include "kelv-db/pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rc = kelv::runtime_conf;
namespace pool = kelv::db::pool::runtime;

const auto kNode = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");

std::int64_t cpu_nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::int64_t last_request_id = 0;

std::vector<rc::AppId> apps(int n) {
  std::vector<rc::AppId> out;
  for (int i = 0; i < n; ++i)
    out.push_back(*rc::AppId::from_text(fmt::format("org:proj:app{}:1.0.0:kelv-localhost:pipe:1:hash::", i)));
  return out;
}

// What the pool thread did in one run, counted by wrappers around its handlers (which run on it).
struct Seen {
  std::atomic<clockid_t> thread_clock{0};
  std::atomic<bool> clock_known{false};
  // Runs counted, states written (those of one application in a flush are one) and log lines.
  std::atomic<std::int64_t> counters{0}, states{0}, lines{0};
  std::atomic<std::int64_t> transactions{0};
  std::atomic<std::int64_t> counter_cpu{0}, logs_cpu{0};  // CPU ns inside the writes

  void on_pool_thread() {
    if (clock_known.load(std::memory_order_relaxed)) return;
    clockid_t c{};
    if (pthread_getcpuclockid(pthread_self(), &c) == 0) {
      thread_clock = c;
      clock_known = true;
    }
  }
};

// A handler wrapped: the pool thread's clock noted, and the CPU time of the call added to `cpu`.
template <class F>
auto timed(Seen& seen, std::atomic<std::int64_t>& cpu, F&& f) {
  seen.on_pool_thread();
  const auto t0 = cpu_nanos(CLOCK_THREAD_CPUTIME_ID);
  auto r = f();
  cpu += cpu_nanos(CLOCK_THREAD_CPUTIME_ID) - t0;
  seen.transactions += 1;
  return r;
}

pool::PoolHandlers handlers_for(Seen& seen) {
  auto h = pool::default_handlers();
  h.write_flush = [&seen, write = h.write_flush](const pool::Flush& f, const pool::NodeId& n) {
    auto r = timed(seen, seen.counter_cpu, [&] { return write(f, n); });
    if (r) {
      for (const auto& c : f.counters) seen.counters += c.invocations;
      seen.states += static_cast<std::int64_t>(f.states.size());
    }
    return r;
  };
  h.increment_application_counter = [&seen, f = h.increment_application_counter](const pool::ApplicationExecution& e,
                                                                                  std::int64_t b) {
    auto r = timed(seen, seen.counter_cpu, [&] { return f(e, b); });
    seen.counters += 1;
    return r;
  };
  h.save_application_state = [&seen, f = h.save_application_state](const pool::ExecutionStats& s, const pool::NodeId& n) {
    auto r = timed(seen, seen.counter_cpu, [&] { return f(s, n); });
    seen.states += 1;
    return r;
  };
  h.store_logs = [&seen, f = h.store_logs](std::vector<kelv::db::node_db::Log>& logs) {
    auto r = timed(seen, seen.logs_cpu, [&] { return f(logs); });
    seen.lines += static_cast<std::int64_t>(logs.size());
    return r;
  };
  return h;
}

struct Figures {
  double cpu_us = 0;           // pool thread CPU per request
  double transactions = 0;     // per request
  double counter_us = 0, logs_us = 0;  // of which inside the writes
  double sent_rate = 0;                // requests/s the producer managed (the pool's room limits it)
  bool complete = false;
};

Figures run(pool::Batching batching, const std::vector<rc::AppId>& ids, int requests, int rate, int lines_per_export,
            int round) {
  Seen seen;
  auto the_pool = *pool::RuntimePool::create(1024, kNode, {.batching = batching}, handlers_for(seen));
  const docdb::Datetime started{1767261600'000000000};
  std::vector<pool::ApplicationExecution> executions;
  for (const auto& id : ids) executions.push_back(pool::ApplicationExecution::create(id, pool::ExecutionKind::Http));
  std::vector<kelv::db::node_db::Log> export_lines;
  const auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (rate > 0) {
      const auto due = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(i) * 1'000'000'000 / rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
    }
    const std::size_t a = static_cast<std::size_t>(i) % ids.size();
    (void)the_pool->send_blocking(pool::RuntimeQuery::ApplicationExecution{100, executions[a]});
    (void)the_pool->send_blocking(pool::ExecutionStats{ids[a], true, started, 1, 2});
    auto log = kelv::db::node_db::Log::create("1.2.3", kNode, "node-a");
    log.app_id = ids[a];
    log.severity = "INFO";
    log.scope_name = "kelv";
    log.timestamp = docdb::Datetime{wall_nanos()};
    log.body = fmt::format("GET /items/{} 200 round {}", i, round);
    log.request_id = ++last_request_id;  // each request its own record, in every run (no merging)
    log.attributes = {{"target", "http"}};
    export_lines.push_back(std::move(log));
    if (static_cast<int>(export_lines.size()) >= lines_per_export || i + 1 == requests)
      (void)the_pool->send_blocking(pool::RuntimeQuery::StoreLogs{std::exchange(export_lines, {})});
  }
  Figures f;
  f.sent_rate = requests / std::chrono::duration<double>(Clock::now() - t0).count();
  // Everything sent is written within a flush interval or so; the ceiling only stops a hung run.
  const auto limit = Clock::now() + 120s;
  while (Clock::now() < limit && !(seen.counters >= requests && seen.states > 0 && seen.lines >= requests))
    std::this_thread::sleep_for(5ms);
  f.complete = seen.counters >= requests && seen.states > 0 && seen.lines >= requests;
  const double n = requests;
  if (seen.clock_known) f.cpu_us = cpu_nanos(seen.thread_clock) / 1000.0 / n;
  f.transactions = seen.transactions / n;
  f.counter_us = seen.counter_cpu / 1000.0 / n;
  f.logs_us = seen.logs_cpu / 1000.0 / n;
  (void)the_pool->shutdown_blocking();
  return f;
}

void print(const char* name, const Figures& f) {
  fmt::print("    {:<12} {:>7.2f} us CPU/request  ({:.3f} transactions/request; {:>6.2f} us in counters and states, "
             "{:>6.2f} us in store_logs; sent at {:.0f} requests/s){}\n",
             name, f.cpu_us, f.transactions, f.counter_us, f.logs_us, f.sent_rate, f.complete ? "" : "  NOT ALL WRITTEN");
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 20000;
  const int rate = argc > 2 ? std::max(std::atoi(argv[2]), 0) : 5000;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  const int lines_per_export = argc > 4 ? std::max(std::atoi(argv[4]), 1) : 1;
  const std::string store = argc > 5 ? argv[5] : "rocksdb";
  if (store != "rocksdb" && store != "memory") {
    fmt::print(stderr, "the store is rocksdb or memory, not {}\n", store);
    return 2;
  }
  std::string templ = (std::filesystem::temp_directory_path() / "kelv-bench-pool-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  const std::filesystem::path dir(templ);
  kelv::db::reset_databases();
  auto opened = kelv::db::init_db("127.0.0.1", "kelv-localhost",
                                  bench::store_options(store == "memory" ? std::string("memory")
                                                                         : "rocksdb://" + (dir / "db-v2").string()),
                                  false);
  if (!opened) {
    fmt::print(stderr, "cannot open the store: {}\n", opened.error().display());
    return 1;
  }
  const auto ids = apps(10);
  for (const auto& id : ids)  // the deployments' region records the states are related to
    (void)kelv::db::get_db()->query(fmt::format(
        "CREATE application_region:`{}` SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, active = "
        "true, triggers = [], env = [], pipeline_id = 'pipe', file_hash = 'hash', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = type::thing('application_version', '{}');",
        *id.deployment_key(), id.text(), id.release_key()));
  fmt::print("{} requests per run at {}, {} log line(s) per StoreLogs, {} rounds, {} store\n", requests,
             rate > 0 ? fmt::format("{} requests/s", rate) : "full speed", lines_per_export, rounds, store);
  std::vector<double> before, after, ratio;
  for (int round = 1; round <= rounds; ++round) {
    fmt::print("  round {}:\n", round);
    Figures old_way, new_way;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 1)) {
        old_way = run(pool::Batching::Interleaved, ids, requests, rate, lines_per_export, round);
        print("interleaved", old_way);
      } else {
        new_way = run(pool::Batching::Apart, ids, requests, rate, lines_per_export, round);
        print("apart", new_way);
      }
    }
    before.push_back(old_way.cpu_us);
    after.push_back(new_way.cpu_us);
    ratio.push_back(old_way.cpu_us > 0 ? new_way.cpu_us / old_way.cpu_us : 0);
    fmt::print("    apart/interleaved {:.2f}\n", ratio.back());
    std::fflush(stdout);
  }
  auto counted = kelv::db::get_db()->query("SELECT VALUE math::sum(invocations) FROM application_counter GROUP ALL;");
  std::string invocations = "?";
  if (counted)
    if (auto v = counted->take(0)) invocations = v->render();
  fmt::print("pool CPU per request: interleaved median {:.2f} us, apart median {:.2f} us, median ratio {:.2f}  "
             "(invocations counted {} of {})\n",
             median(before), median(after), median(ratio), invocations, static_cast<long>(requests) * rounds * 2);
  kelv::db::reset_databases();
  std::filesystem::remove_all(dir);
  return 0;
}
