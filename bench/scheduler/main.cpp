// bench-scheduler: how late cron ticks start. 30 cron jobs due every second on a RocksDB store,
// one process runtime claiming every `interval` (default 1.3 s: no multiple of the ticks' second,
// so that ticks fall at every phase of the claim loop, where a multiple would put them all at
// one and measure only that), until 300 ticks have run; each
// tick's lateness is its guest's start (the run's start plus its load time, from the history
// row) minus the tick's planned instant. Printed: p50/p99 lateness against the claim interval plus
// the load time measured in the same run (median of the runs); target p99 <= 1.1x.
//
//   bench-scheduler [interval-ms=1300] [jobs=30] [ticks=300]
//   BENCH_SCHEDULER_APP_DB=etcd://host:port bench-scheduler ...   (claims on an etcd store;
//   bench/scheduler/run.sh runs both stores)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kelv-db/db.h"
#include "../common/store_options.h"
#include "kelv-module-host/cache.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/keys.h"
#include "kelv-scheduler/process_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace mh = kelv::module_host;
namespace pr = kelv::runtime::process_runtime;
namespace rc = kelv::runtime_conf;

constexpr std::string_view kNode = "0195f3a4-0000-7000-8000-0000000000be";
constexpr std::string_view kWasi = "wasm32-wasip1-wasm";
constexpr std::string_view kVersion = "1.3.2";
constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";

class NoRecords final : public pr::RunRecorder {
 public:
  kelv::db::Result<void> send_application_execution(const pr::AppId&, const pr::ApplicationType&) override {
    return {};
  }
  kelv::db::Result<void> send_execution_stats(const pr::AppId&, bool, docdb::Datetime, pr::u128, pr::u128) override {
    return {};
  }
  void record_execution_result(const pr::AppId&, std::string_view, bool, const pr::ApplicationType&) override {}
  void record_execution_metrics(const pr::AppId&, std::string_view, std::string_view, const pr::ExecutionMetrics&,
                                const pr::ApplicationType&) override {}
};

docdb::Value query(const std::string& text) {
  auto r = kelv::db::get_db()->query(text, {});
  if (!r || !r->check()) {
    std::fprintf(stderr, "query failed: %s\n", text.c_str());
    std::exit(1);
  }
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

std::int64_t count(const std::string& from) {
  auto v = query("SELECT VALUE count() FROM " + from + " GROUP ALL;");
  const auto* a = v.as_array();
  const auto* n = a && !a->empty() ? a->front().as_int() : nullptr;
  return n ? *n : 0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int interval_ms = argc > 1 ? std::atoi(argv[1]) : 1300;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 30;
  const int ticks = argc > 3 ? std::atoi(argv[3]) : 300;
  std::ifstream in(BENCH_SCHEDULER_COMMAND, std::ios::binary);
  const std::vector<std::uint8_t> command{std::istreambuf_iterator<char>(in), {}};
  if (command.empty()) {
    std::fprintf(stderr, "cannot read %s\n", BENCH_SCHEDULER_COMMAND);
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("kelv-bench-scheduler-{}", ::getpid());
  fs::create_directories(dir);
  rc::TrackedDatabase o = bench::store_options("rocksdb://" + (dir / "db").string());
  // BENCH_SCHEDULER_APP_DB puts the application database (where the claims are) on a shared
  // store, e.g. etcd://127.0.0.1:2379 (bench/scheduler/run.sh starts a member); the node
  // database stays local as on every node. Each run takes a root of its own on that store.
  const char* app_db = std::getenv("BENCH_SCHEDULER_APP_DB");
  std::string store_name = "RocksDB";
  if (app_db != nullptr && *app_db != '\0') {
    o.app_db_conn.value = fmt::format("{}/bench-scheduler-{}", app_db, ::getpid());
    store_name = std::string(app_db).starts_with("etcd") ? "etcd (node database on RocksDB)" : app_db;
  }
  if (auto r = kelv::db::init_db("127.0.0.1", "kelv-localhost", o, false); !r) {
    std::fprintf(stderr, "cannot open the store: %s\n", r.error().display().c_str());
    return 1;
  }

  // The command in the memory layer under the key a run computes.
  auto engine = mh::create_engine_handle().value();
  auto layer = std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{});
  auto* memory = layer.get();
  auto cache = std::make_shared<mh::LayeredCache>(engine);
  cache->add_layer(std::move(layer), rc::Layer::Memory);
  const auto id = pr::AppId::from_text(fmt::format("o:p:tick:1.0.0:kelv-localhost:p:1:h::{}", kWasi)).value();
  auto record = mh::LoadedModuleRecord::from_parts(engine, "tick", command, std::nullopt, std::nullopt, std::nullopt, {});
  if (!record) {
    std::fprintf(stderr, "the command does not load: %s\n", record.error().display().c_str());
    return 1;
  }
  auto prepared = mh::link_and_prepare(engine, *record);
  if (!prepared) {
    std::fprintf(stderr, "the command does not link: %s\n", prepared.error().display().c_str());
    return 1;
  }
  const auto key = mh::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(), kVersion,
                                        kTriple, id.target_wasi_version());
  memory->insert(*key, mh::FoundModule{*prepared, rc::Layer::Memory});

  query(fmt::format(
      "CREATE application_region:tick SET region = 'kelv-localhost', app_id = '{0}', deployment_number = 1, "
      "active = true, is_deleted = false, is_suspended = false, target_wasi_version = '{1}', triggers = [], env = [], "
      "pipeline_id = 'p', file_hash = 'h', capabilities = {{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, "
      "max_memory: '', max_cpu: 1, timeout: ''}}, wasm_type = 'Core', application_version = "
      "type::thing('application_version', 'o:p:tick:1.0.0');",
      id.text(), kWasi));
  query(fmt::format("CREATE node:`{0}` SET node_version = '1.3.2', region = 'kelv-localhost', node_id = '{0}', status = "
                    "'Active', configuration = {{}}, ip_addresses = [];",
                    kNode));
  // Every job's first tick is two seconds ahead, its later ones on each whole second.
  for (int j = 0; j < jobs; ++j) {
    query(fmt::format("CREATE cronjob:c{} SET belongs_to = application_region:tick, schedule = '* * * * * *', "
                      "timeout = 10, next_execution = time::now() + 2s, status = 'Pending';",
                      j));
  }

  pr::SchedulerOptions options;
  options.region = "kelv-localhost";
  options.target_wasi_version = std::string(kWasi);
  options.node_id = std::string(kNode);
  options.max_active_cronjobs = static_cast<std::uint64_t>(jobs);
  options.max_active_jobs = options.max_active_long_running = 1;
  options.load_every = std::chrono::milliseconds(interval_ms);
  options.clean_up_every = std::chrono::seconds(60);
  pr::ProcessServices services;
  services.cache = cache;
  services.region = "kelv-localhost";
  services.runtime_version = std::string(kVersion);
  services.target_triple = std::string(kTriple);
  services.recorder = std::make_shared<NoRecords>();
  net::CancelToken shutdown;
  auto runtime = pr::ProcessRuntime::start(options, services, shutdown);
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(4000 + 3LL * interval_ms * (ticks / std::max(jobs, 1) + 2));
  while (count("cronjob_history") < ticks && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdown.cancel();
  runtime->shutdown();
  runtime.reset();

  auto rows = query("SELECT VALUE [time::millis(id[1]), time::millis(executed), load_duration, success] FROM "
                    "cronjob_history;");
  std::vector<double> late_ms, load_ms;
  std::size_t failed = 0;
  if (const auto* a = rows.as_array()) {
    for (const auto& row : *a) {
      const auto* r = row.as_array();
      if (!r || r->size() != 4 || !(*r)[0].as_int() || !(*r)[1].as_int()) continue;
      const double load = (*r)[2].as_int() ? static_cast<double>(*(*r)[2].as_int()) / 1e6 : 0;
      late_ms.push_back(static_cast<double>(*(*r)[1].as_int() - *(*r)[0].as_int()) + load);
      load_ms.push_back(load);
      if ((*r)[3].as_bool() == nullptr || !*(*r)[3].as_bool()) ++failed;
    }
  }
  kelv::db::reset_databases();
  fs::remove_all(dir);
  if (late_ms.size() < static_cast<std::size_t>(ticks)) {
    std::fprintf(stderr, "only %zu ticks ran in time\n", late_ms.size());
    return 1;
  }
  const double load = percentile(load_ms, 0.5);
  const double bound = interval_ms + load;
  const double p50 = percentile(late_ms, 0.5), p99 = percentile(late_ms, 0.99);
  fmt::print("{} ticks of {} cron jobs (due every second), claim interval {} ms, {}; {} failed runs\n",
             late_ms.size(), jobs, interval_ms, store_name, failed);
  fmt::print("load time: median {:.2f} ms, p99 {:.2f} ms\n", load, percentile(load_ms, 0.99));
  fmt::print("lateness (guest start - planned): p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n", p50, p99,
             percentile(late_ms, 1.0));
  fmt::print("claim interval + load time: {:.1f} ms; p99 / that = {:.3f} (target <= 1.1), p50 / that = {:.3f}\n",
             bound, p99 / bound, p50 / bound);
  return failed == 0 ? 0 : 1;
}
