// Prints, in one run on a RocksDB store in a temporary folder:
//   1. lines/s stored end to end: guest output (the output capture) → OTLP export → local
//      collector → runtime pool → node database, for 2,000 lines, and how many lines the exporter
//      dropped; against writing the same 2,000 lines as sequential synced one-record transactions.
//   2. executions/s recorded by the runtime pool (counter + state per execution, 16 producers,
//      10 applications); against the same records as sequential synced one-record transactions.
// Usage: bench-telemetry [lines] [executions]
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelv-db/db.h"
#include "kelv-db/node_db/log.h"
#include "kelv-db/pool.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "kelv-runtime/telemetry/setup.h"
#include "kelv-wasi/log_stream.h"
#include "telemetry/otlp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rc = kelv::runtime_conf;
namespace pool = kelv::db::pool::runtime;

const auto kNode = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

rc::TrackedDatabase options(const std::string& conn) {
  rc::TrackedDatabase o;
  o.app_db_conn.value = o.node_db_conn.value = conn;
  o.app_db_capacity.value = o.node_db_capacity.value = 20;
  o.app_db_namespace.value = o.node_db_namespace.value = "vesk";
  o.app_db_name.value = o.node_db_name.value = "kelv";
  o.app_db_migration.value = o.node_db_migration.value = true;
  o.app_db_maximum_number_of_applications_for_org.value = 50;
  o.node_db_delete_logs_older_than.value = "30d";
  return o;
}

bool open_store(const std::filesystem::path& dir) {
  kelv::db::reset_databases();
  std::filesystem::create_directories(dir);
  auto r = kelv::db::init_db("127.0.0.1", "kelv-localhost", options("rocksdb://" + (dir / "db-v2").string()), false);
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

void bench_lines(const std::filesystem::path& dir, int lines) {
  if (!open_store(dir / "lines")) return;
  const auto app = apps(1)[0];
  // Baseline: each line its own synced transaction, one after the other.
  auto t0 = Clock::now();
  auto db = *kelv::db::get_node_db();
  for (int i = 0; i < lines; ++i) {
    auto r = db.query(
        "BEGIN; CREATE log SET app_id = $a, app_id_short = 'org:proj:app0', attributes = [], body = $b, node_id = 'n', "
        "node_name = 'h', node_version = '1', request_id = 1, severity = 'INFO', timestamp = time::now(), unique_hash "
        "= 'x'; COMMIT;",
        {{"a", app.text()}, {"b", fmt::format("baseline line {}", i)}});
    if (!r) fmt::print(stderr, "baseline write failed: {}\n", r.error().display());
  }
  const double baseline = lines / seconds_since(t0);

  auto the_pool = *pool::RuntimePool::create(1024, kNode);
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

  t0 = Clock::now();
  {
    kelv::wasi::LogStream out(std::make_shared<const std::string>(app.text()), 7, kelv::wasi::StreamKind::Stdout);
    for (int i = 0; i < lines; ++i) {
      out.write(fmt::format("guest line {}\n", i));
      out.flush();
    }
  }
  const double emitted_after = seconds_since(t0);
  while (logger->exporter()->stats().exported_logs < static_cast<std::uint64_t>(lines) && seconds_since(t0) < 300)
    std::this_thread::sleep_for(5ms);
  const double exported_after = seconds_since(t0);
  std::size_t stored = 0;
  const auto limit = Clock::now() + 300s;
  while ((stored = stored_lines("guest line ")) < static_cast<std::size_t>(lines) && Clock::now() < limit)
    std::this_thread::sleep_for(200ms);
  const double end_to_end = stored / seconds_since(t0);
  const auto stats = logger->exporter()->stats();
  otel::shutdown_telemetry(logger, tracer, meter);
  (*collector)->shutdown();
  (void)the_pool->shutdown_blocking();
  otel::forget_telemetry_setup();
  fmt::print("lines end to end:   {:>9.0f} lines/s  baseline {:>9.0f} lines/s  ratio {:.2f}  (target >= 0.5)  "
             "stored {}/{}  dropped by the exporter {}  (printed after {:.2f} s, exported after {:.2f} s)\n",
             end_to_end, baseline, end_to_end / baseline, stored, lines, stats.dropped_logs, emitted_after,
             exported_after);
}

void bench_executions(const std::filesystem::path& dir, int executions) {
  if (!open_store(dir / "executions")) return;
  const auto ids = apps(10);
  const docdb::Datetime started{1767261600'000000000};
  for (const auto& id : ids)  // the deployments' region records the states are related to
    (void)kelv::db::get_db()->query(fmt::format(
        "CREATE application_region:`{}` SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, active = "
        "true, triggers = [], env = [], pipeline_id = 'pipe', file_hash = 'hash', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = type::thing('application_version', '{}');",
        *id.deployment_key(), id.text(), id.release_key()));
  // Baseline: counter and state of each execution as synced one-record transactions.
  auto t0 = Clock::now();
  const int baseline_runs = std::max(executions / 10, 50);
  for (int i = 0; i < baseline_runs; ++i) {
    const auto& id = ids[i % ids.size()];
    (void)pool::increment_application_counter(pool::ApplicationExecution::create(id, pool::ExecutionKind::Http), 100);
    (void)pool::save_application_state(pool::ExecutionStats{id, true, started, 1, 2}, kNode);
  }
  const double baseline = baseline_runs / seconds_since(t0);

  auto the_pool = *pool::RuntimePool::create(1024, kNode);
  t0 = Clock::now();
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
  const double pooled = executions / seconds_since(t0);
  auto r = kelv::db::get_db()->query("SELECT VALUE math::sum(invocations) FROM application_counter GROUP ALL;");
  std::string counted = "?";
  if (r)
    if (auto v = r->take(0)) counted = v->render();
  fmt::print("executions (pool):  {:>9.0f} exec/s   baseline {:>9.0f} exec/s   ratio {:.2f}  (target >= 4)  "
             "invocations counted {} of {}\n",
             pooled, baseline, pooled / baseline, counted, executions + baseline_runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int executions = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::string templ = (std::filesystem::temp_directory_path() / "kelv-bench-telemetry-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  const std::filesystem::path dir(templ);
  bench_lines(dir, lines);
  bench_executions(dir, executions);
  kelv::db::reset_databases();
  std::filesystem::remove_all(dir);
  return 0;
}
