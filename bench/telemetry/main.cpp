// Prints, in one run on a RocksDB store in a temporary folder, round by round and as medians:
//   1. lines/s stored end to end: guest output (the output capture) → OTLP export → local
//      collector → runtime pool → node database, for 2,000 lines, and how many lines the exporter
//      dropped; against writing the same number of lines as sequential synced one-record
//      transactions on the same store, measured in the same round just before.
//   2. executions/s recorded by the runtime pool (counter + state per execution, 16 producers,
//      10 applications); against the same records as sequential synced one-record transactions.
// A synced write's cost follows the disk's load of the moment, so each round measures its own
// baseline next to its own run and the verdict is the median of the rounds' ratios.
// Usage: bench-telemetry [lines=2000] [executions=20000] [rounds=5]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelv-db/db.h"
#include "../common/store_options.h"
#include "kelv-db/node_db/log.h"
#include "kelv-db/pool.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "kelv-runtime-telemetry/setup.h"
#include "kelv-wasi/log_stream.h"
#include "telemetry/otlp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rc = kelv::runtime_conf;
namespace pool = kelv::db::pool::runtime;

const auto kNode = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


bool open_store(const std::filesystem::path& dir) {
  kelv::db::reset_databases();
  std::filesystem::create_directories(dir);
  auto r = kelv::db::init_db("127.0.0.1", "kelv-localhost", bench::store_options("rocksdb://" + (dir / "db-v2").string()), false);
  if (!r) fmt::print(stderr, "cannot open the store: {}\n", r.error().display());
  return r.has_value();
}

std::vector<rc::AppId> apps(int n) {
  std::vector<rc::AppId> out;
  for (int i = 0; i < n; ++i)
    out.push_back(*rc::AppId::from_text(fmt::format("org:proj:app{}:1.0.0:kelv-localhost:pipe:1:hash::", i)));
  return out;
}

// The number of stored lines of the node database (merged records hold several).
std::size_t stored_lines(const std::string& marker) {
  auto r = kelv::db::get_node_db()->query("SELECT VALUE body FROM log WHERE string::contains(body, $m);", {{"m", marker}});
  if (!r) return 0;
  auto v = r->take(0);
  std::size_t lines = 0;
  if (v && v->as_array())
    for (const auto& b : *v->as_array())
      if (const auto* s = b.as_string()) {
        std::size_t at = 0;
        while ((at = s->find(marker, at)) != std::string::npos) ++lines, at += marker.size();
      }
  return lines;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rates of one figure over the rounds: the baseline's, the measured road's, and their ratio.
struct Rounds {
  std::vector<double> baseline, measured, ratio;
  void add(double b, double m) {
    baseline.push_back(b);
    measured.push_back(m);
    ratio.push_back(b > 0 ? m / b : 0);
  }
};

// Counts the guest lines the pool has written, as each `StoreLogs` it handles returns: the
// moment the last line is in the node database, without polling it.
struct StoredLines {
  std::mutex mutex;
  std::condition_variable changed;
  std::string marker;      // guarded by mutex: the current round's line prefix
  std::size_t stored = 0;  // guarded by mutex: lines of that round written so far
  double writing = 0;      // guarded by mutex: seconds the pool spent in `store_logs` this round

  void start(std::string m) {
    std::lock_guard lock(mutex);
    marker = std::move(m);
    stored = 0;
    writing = 0;
  }
  void written(const std::vector<kelv::db::node_db::Log>& logs, double seconds) {
    std::lock_guard lock(mutex);
    writing += seconds;
    for (const auto& log : logs)
      if (!marker.empty() && log.body.find(marker) != std::string::npos) ++stored;
    changed.notify_all();
  }
  bool wait_for(std::size_t lines, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return stored >= lines; });
  }
};

// Sequential synced one-record transactions: `lines` log records, one after the other.
double baseline_lines(const rc::AppId& app, int lines, int round) {
  auto db = *kelv::db::get_node_db();
  const auto t0 = Clock::now();
  for (int i = 0; i < lines; ++i) {
    auto r = db.query(
        "BEGIN; CREATE log SET app_id = $a, app_id_short = 'org:proj:app0', attributes = [], body = $b, node_id = 'n', "
        "node_name = 'h', node_version = '1', request_id = 1, severity = 'INFO', timestamp = time::now(), unique_hash "
        "= 'x'; COMMIT;",
        {{"a", app.text()}, {"b", fmt::format("baseline r{} line {}", round, i)}});
    if (!r) fmt::print(stderr, "baseline write failed: {}\n", r.error().display());
  }
  return lines / seconds_since(t0);
}

void bench_lines(const std::filesystem::path& dir, int lines, int rounds) {
  if (!open_store(dir / "lines")) return;
  const auto app = apps(1)[0];
  StoredLines seen;
  auto handlers = pool::default_handlers();
  handlers.store_logs = [&seen](std::vector<kelv::db::node_db::Log>& logs) {
    const auto t0 = Clock::now();
    auto r = kelv::db::node_db::store_logs(logs);
    seen.written(logs, seconds_since(t0));
    return r;
  };
  auto the_pool = *pool::RuntimePool::create(1024, kNode, {}, handlers);
  auto collector = kelv::local_telemetry::Collector::start(
      {.endpoint = "http://127.0.0.1:0", .credentials = {}, .grace = 5000ms}, the_pool,
      kelv::local_telemetry::local_node(kNode));
  if (!collector) {
    fmt::print(stderr, "collector: {}\n", collector.error().display());
    return;
  }
  namespace otel = kelv::runtime::otel;
  otel::forget_telemetry_setup();
  rc::TrackedOpenTelemetry section;
  section.metrics_endpoint.value = section.traces_endpoint.value = section.logs_endpoint.value =
      fmt::format("http://127.0.0.1:{}", (*collector)->port());
  section.timeout.value = 4;
  section.metrics_reader_duration.value = 60;
  otel::telemetry_resource(kNode, "kelv-localhost");
  otel::telemetry_config(section);
  auto tracer = *otel::init_trace_exporter();
  auto logger = *otel::init_log_exporter();
  auto meter = *otel::init_metrics_exporter();
  otel::init_telemetry(logger, tracer, meter, false, "kelv-localhost");
  telemetry::clear_sinks();  // only the export: the console would measure the terminal
  telemetry::add_sink(logger->log_sink());

  Rounds figures;
  std::vector<std::string> markers;
  for (int round = 1; round <= rounds; ++round) {
    const double baseline = baseline_lines(app, lines, round);
    const std::string marker = fmt::format("guest line r{} ", round);
    markers.push_back(marker);
    seen.start(marker);
    const auto t0 = Clock::now();
    {
      kelv::wasi::LogStream out(std::make_shared<const std::string>(app.text()), 7, kelv::wasi::StreamKind::Stdout);
      for (int i = 0; i < lines; ++i) {
        out.write(fmt::format("{}{}\n", marker, i));
        out.flush();
      }
    }
    const double printed_after = seconds_since(t0);
    const bool complete = seen.wait_for(static_cast<std::size_t>(lines), 300s);
    const double stored_after = seconds_since(t0);
    const double end_to_end = complete ? lines / stored_after : 0;
    figures.add(baseline, end_to_end);
    double writing = 0;
    {
      std::lock_guard lock(seen.mutex);
      writing = seen.writing;
    }
    fmt::print("  round {}: lines end to end {:>7.0f} lines/s, baseline {:>7.0f} lines/s, ratio {:.2f}  (printed after "
               "{:.3f} s, stored after {:.3f} s, of which the pool wrote {:.3f} s{})\n",
               round, end_to_end, baseline, figures.ratio.back(), printed_after, stored_after, writing,
               complete ? "" : ", NOT ALL STORED");
    std::fflush(stdout);
  }
  const auto stats = logger->exporter()->stats();
  otel::shutdown_telemetry(logger, tracer, meter);
  (*collector)->shutdown();
  (void)the_pool->shutdown_blocking();
  otel::forget_telemetry_setup();
  // What the node database holds, read back once everything is written.
  std::size_t stored = 0;
  for (const auto& marker : markers) stored += stored_lines(marker);
  const std::size_t printed = static_cast<std::size_t>(lines) * markers.size();
  fmt::print("lines end to end:   median {:>7.0f} lines/s  baseline median {:>7.0f} lines/s  median ratio {:.2f}  "
             "(target >= 0.5; {} rounds of {} lines)  stored {}/{}  dropped by the exporter {}\n",
             median(figures.measured), median(figures.baseline), median(figures.ratio), rounds, lines, stored, printed,
             stats.dropped_logs);
}

// Counter and state of each execution as sequential synced one-record transactions.
double baseline_executions(const std::vector<rc::AppId>& ids, int runs) {
  const docdb::Datetime started{1767261600'000000000};
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    const auto& id = ids[i % ids.size()];
    (void)pool::increment_application_counter(pool::ApplicationExecution::create(id, pool::ExecutionKind::Http), 100);
    (void)pool::save_application_state(pool::ExecutionStats{id, true, started, 1, 2}, kNode);
  }
  return runs / seconds_since(t0);
}

// 16 producers hand `executions` runs (counter + state each) to a new pool; the time ends when
// the pool has written them all (its shutdown drains it).
double pooled_executions(const std::vector<rc::AppId>& ids, int executions) {
  const docdb::Datetime started{1767261600'000000000};
  auto the_pool = *pool::RuntimePool::create(1024, kNode);
  const auto t0 = Clock::now();
  std::vector<std::thread> producers;
  std::atomic<int> next{0};
  for (int p = 0; p < 16; ++p)
    producers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < executions;) {
        const auto& id = ids[i % ids.size()];
        (void)the_pool->send_blocking(pool::RuntimeQuery::ApplicationExecution{
            100, pool::ApplicationExecution::create(id, pool::ExecutionKind::Http)});
        (void)the_pool->send_blocking(pool::ExecutionStats{id, true, started, 1, 2});
      }
    });
  for (auto& t : producers) t.join();
  (void)the_pool->shutdown_blocking();
  return executions / seconds_since(t0);
}

void bench_executions(const std::filesystem::path& dir, int executions, int rounds) {
  if (!open_store(dir / "executions")) return;
  const auto ids = apps(10);
  for (const auto& id : ids)  // the deployments' region records the states are related to
    (void)kelv::db::get_db()->query(fmt::format(
        "CREATE application_region:`{}` SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, active = "
        "true, triggers = [], env = [], pipeline_id = 'pipe', file_hash = 'hash', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = type::thing('application_version', '{}');",
        *id.deployment_key(), id.text(), id.release_key()));
  const int baseline_runs = std::max(executions / 10, 50);
  Rounds figures;
  for (int round = 1; round <= rounds; ++round) {
    const double baseline = baseline_executions(ids, baseline_runs);
    const double pooled = pooled_executions(ids, executions);
    figures.add(baseline, pooled);
    fmt::print("  round {}: executions (pool) {:>7.0f} exec/s, baseline {:>7.0f} exec/s, ratio {:.2f}\n", round, pooled,
               baseline, figures.ratio.back());
    std::fflush(stdout);
  }
  auto r = kelv::db::get_db()->query("SELECT VALUE math::sum(invocations) FROM application_counter GROUP ALL;");
  std::string counted = "?";
  if (r)
    if (auto v = r->take(0)) counted = v->render();
  fmt::print("executions (pool):  median {:>7.0f} exec/s   baseline median {:>7.0f} exec/s   median ratio {:.2f}  "
             "(target >= 4; {} rounds of {} executions)  invocations counted {} of {}\n",
             median(figures.measured), median(figures.baseline), median(figures.ratio), rounds, executions, counted,
             static_cast<long>(executions + baseline_runs) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int executions = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 5;
  std::string templ = (std::filesystem::temp_directory_path() / "kelv-bench-telemetry-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  const std::filesystem::path dir(templ);
  bench_lines(dir, lines, rounds);
  bench_executions(dir, executions, rounds);
  kelv::db::reset_databases();
  std::filesystem::remove_all(dir);
  return 0;
}
