// kelv-e2e-store: puts applications into, and reads results out of, the store of a kelv-runtime
// that is not running (the embedded store takes one process at a time), so the end-to-end
// scripts can start the real program on prepared data and check what it left behind.
//
//   kelv-e2e-store seed-cron CONN NAME WASM SCHEDULE TIMEOUT
//       an application NAME of this region running the WASI command WASM, its module in the file
//       cache of $HOME/.kelv/cache (as a deploy to the file layer leaves it), and a cron job due now
//   kelv-e2e-store seed-jobs CONN NAME WASM COUNT TIMEOUT
//       the same application with COUNT queued jobs (job:`NAME-0` ...) instead of a cron job
//   kelv-e2e-store seed-long-running CONN NAME WASM
//       the same application with one pending long-running row (long_running:NAME)
//   kelv-e2e-store count app|node CONN FROM      the count of `SELECT ... FROM <FROM>`
//   kelv-e2e-store values app|node CONN QUERY    each value of the query's last result, one a line
//   kelv-e2e-store deploy-body OUT NAME VERSION PATH WASM...
//       the body of a deploy-and-cache request, written by kelv-file's JSON writer: one HTTP
//       application per WASM, the first named NAME and routed GET PATH, the next NAME-2 on PATH-2...
//
// CONN is the runtime's connection text (rocksdb://...). Exit status 0 on success, 1 on a failure
// (written to standard error), 2 on a usage error.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv-config/dirs.h"
#include "kelv-db/db.h"
#include "kelv-file/json.h"
#include "kelv-module-host/cache.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/keys.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/options.h"

namespace {

namespace mh = kelv::module_host;
namespace rc = kelv::runtime_conf;

constexpr std::string_view kRegion = "kelv-localhost";

int failed(const std::string& why) {
  std::fprintf(stderr, "kelv-e2e-store: %s\n", why.c_str());
  return 1;
}

// The runtime's own database settings (namespace, names, migrations), on CONN. Only a node
// database request opens the node database there: an application store may be shared by running
// nodes, and the tool adds no node tables to it.
bool open_store(const std::string& conn, bool node = false) {
  rc::TrackedDatabase o;
  o.app_db_conn.value = conn;
  o.node_db_conn.value = node ? conn : "memory";
  o.app_db_capacity.value = o.node_db_capacity.value = 20;
  o.app_db_namespace.value = o.node_db_namespace.value = "vesk";
  o.app_db_name.value = o.node_db_name.value = "kelv";
  o.app_db_migration.value = o.node_db_migration.value = true;
  o.app_db_maximum_number_of_applications_for_org.value = 5;
  o.node_db_delete_logs_older_than.value = "30d";
  // Opening writes its own lines to standard output; the results alone go there.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto r = kelv::db::init_db("127.0.0.1", kRegion, o, false);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (!r) std::fprintf(stderr, "kelv-e2e-store: cannot open %s: %s\n", conn.c_str(), r.error().display().c_str());
  return r.has_value();
}

// The last result of `text`, or a failure message.
std::expected<docdb::Value, std::string> query(bool node, const std::string& text) {
  auto db = node ? kelv::db::get_node_db() : kelv::db::get_db();
  if (!db) return std::unexpected(db.error().display());
  auto r = db->query(text, {});
  if (!r) return std::unexpected(r.error().display());
  if (auto ok = r->check(); !ok) return std::unexpected(text + ": " + ok.error().display());
  auto v = r->take(r->size() - 1);
  if (!v) return std::unexpected(text + ": no result");
  return *v;
}

// An application NAME of this region running the WASI command WASM: its region row in the
// store CONN (opened here) and its module in the file cache. Returns the region row's key, then
// the caller adds the trigger rows; the module is cached by `cache_module` once they are in.
std::expected<std::string, std::string> seed_app(const std::string& conn, const std::string& name,
                                                 std::vector<std::uint8_t>& bytes, const std::string& wasm) {
  std::ifstream in(wasm, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (bytes.empty()) return std::unexpected("cannot read " + wasm);
  if (!open_store(conn)) return std::unexpected("cannot open " + conn);
  const std::string wasi = rc::default_target_wasi_version();
  const auto id = rc::AppId::from_text(fmt::format("o:p:{}:1.0.0:{}:p:1:h::", name, kRegion));
  if (!id) return std::unexpected("bad application name " + name);
  // The region row under the key the runtime's state and counter writes look for.
  const auto region_key = id->deployment_key();
  if (!region_key) return std::unexpected("no deployment key for " + id->text());
  auto r = query(
      false, fmt::format("CREATE application_region:`{4}` SET region = '{1}', app_id = '{2}', deployment_number = 1, "
                         "active = true, is_deleted = false, is_suspended = false, target_wasi_version = '{3}', "
                         "triggers = [], env = [], pipeline_id = 'p', file_hash = 'h', capabilities = "
                         "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, "
                         "timeout: ''}}, wasm_type = 'Component', application_version = "
                         "type::thing('application_version', 'o:p:{0}:1.0.0');",
                         name, kRegion, id->text(), wasi, *region_key));
  if (!r) return std::unexpected(r.error());
  return *region_key;
}

int cache_module(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto id = rc::AppId::from_text(fmt::format("o:p:{}:1.0.0:{}:p:1:h::", name, kRegion));
  if (!id) return failed("bad application name " + name);

  // The module where the runtime's file layer looks for it: under the key it computes.
  auto engine = mh::create_engine_handle();
  if (!engine) return failed(engine.error().display());
  auto record = mh::LoadedModuleRecord::from_parts(*engine, name, bytes, std::nullopt, std::nullopt, std::nullopt, {});
  if (!record) return failed(record.error().display());
  auto dir = kelv::config::cache_dir();
  if (!dir) return failed("no cache folder: " + dir.error().display());
  std::filesystem::create_directories(*dir);
  mh::FileCacheLayer layer(dir->string(), *engine);
  const auto key = mh::module_cache_key(id->name(), id->file_hash(), id->organization_id(), id->project_id(),
                                        rc::runtime_version(), rc::default_target_triple(), id->target_wasi_version());
  auto shared = std::make_shared<const mh::LoadedModuleRecord>(std::move(*record));
  boost::asio::io_context io;
  auto stored =
      boost::asio::co_spawn(io, layer.cache_module(key, shared, rc::Layer::FileSystem), boost::asio::use_future);
  io.run();
  if (auto r = stored.get(); !r) return failed("cannot cache the module: " + r.error().display());
  kelv::db::reset_databases();
  return 0;
}

int seed_cron(const std::string& conn, const std::string& name, const std::string& wasm, const std::string& schedule,
              const std::string& timeout) {
  std::vector<std::uint8_t> bytes;
  auto region_key = seed_app(conn, name, bytes, wasm);
  if (!region_key) return failed(region_key.error());
  if (auto r =
          query(false, fmt::format("CREATE cronjob:{0} SET belongs_to = application_region:`{3}`, schedule = '{1}', "
                                   "timeout = {2}, next_execution = time::now() - 1s, status = 'Pending';",
                                   name, schedule, timeout, *region_key));
      !r)
    return failed(r.error());
  return cache_module(name, bytes);
}

// COUNT queued jobs of a new application NAME, keyed job:`NAME-<n>` (n from 0), each allowed to
// run beside the others, sent in batches of a few dozen rows a request.
int seed_jobs(const std::string& conn, const std::string& name, const std::string& wasm, const std::string& count_text,
              const std::string& timeout) {
  int count = 0;
  try {
    count = std::stoi(count_text);
  } catch (const std::exception&) {
    count = -1;
  }
  if (count <= 0) return failed("bad job count " + count_text);
  std::vector<std::uint8_t> bytes;
  auto region_key = seed_app(conn, name, bytes, wasm);
  if (!region_key) return failed(region_key.error());
  constexpr int kBatch = 25;
  for (int first = 0; first < count; first += kBatch) {
    std::string text;
    for (int n = first; n < std::min(count, first + kBatch); ++n)
      text += fmt::format(
          "CREATE job:`{0}-{1}` SET belongs_to = application_region:`{2}`, timeout = {3}, "
          "status = 'Queued', allow_parallel = true, "
          "triggered_by = account:`00000000-0000-0000-0000-000000000000`;\n",
          name, n, *region_key, timeout);
    if (auto r = query(false, text); !r) return failed(r.error());
  }
  return cache_module(name, bytes);
}

// One pending long-running row long_running:NAME of a new application NAME.
int seed_long_running(const std::string& conn, const std::string& name, const std::string& wasm) {
  std::vector<std::uint8_t> bytes;
  auto region_key = seed_app(conn, name, bytes, wasm);
  if (!region_key) return failed(region_key.error());
  if (auto r = query(false, fmt::format("CREATE long_running:{0} SET belongs_to = application_region:`{1}`, "
                                        "status = 'Pending';",
                                        name, *region_key));
      !r)
    return failed(r.error());
  return cache_module(name, bytes);
}

int deploy_body(const std::vector<std::string>& args) {
  const std::string& name = args[2];
  const std::string& version = args[3];
  const std::string& path = args[4];
  std::vector<kelv::file::KelvNonCompiledApplicationData> items;
  for (std::size_t i = 5; i < args.size(); ++i) {
    std::ifstream in(args[i], std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) return failed("cannot read " + args[i]);
    const std::string suffix = i == 5 ? "" : fmt::format("-{}", i - 4);
    kelv::file::KelvNonCompiledApplicationData item;
    auto& m = item.appplication_metadata;
    m.name = name + suffix;
    m.hash = fmt::format("{}-{}", m.name, version);
    m.version = version;
    m.pipeline_id = fmt::format("pipe-{}-{}", m.name, version);  // one pipeline run per build
    m.regions = {std::string(kRegion)};
    m.triggers = {kelv::file::Http{path + suffix, "GET", std::nullopt}};
    item.application.name = m.name;
    item.application.application_version = version;
    item.application.triggers = m.triggers;
    item.application.compiled_application = std::move(bytes);
    items.push_back(std::move(item));
  }
  std::ofstream out(args[1], std::ios::binary);
  out << kelv::file::to_json_text(kelv::file::to_json(items));
  return out ? 0 : failed("cannot write " + args[1]);
}

std::string text_of(const docdb::Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return v.render();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "seed-cron") return seed_cron(args[1], args[2], args[3], args[4], args[5]);
  if (args.size() == 6 && args[0] == "seed-jobs") return seed_jobs(args[1], args[2], args[3], args[4], args[5]);
  if (args.size() == 4 && args[0] == "seed-long-running") return seed_long_running(args[1], args[2], args[3]);
  if (args.size() >= 6 && args[0] == "deploy-body") return deploy_body(args);
  if (args.size() == 4 && (args[0] == "count" || args[0] == "values") && (args[1] == "app" || args[1] == "node")) {
    const bool node = args[1] == "node";
    if (!open_store(args[2], node)) return 1;
    const std::string text = args[0] == "count" ? "SELECT VALUE count() FROM " + args[3] + " GROUP ALL;" : args[3];
    auto v = query(node, text);
    if (!v) return failed(v.error());
    if (args[0] == "count") {
      const auto* a = v->as_array();
      const auto* n = a && !a->empty() ? a->front().as_int() : nullptr;
      std::printf("%lld\n", static_cast<long long>(n ? *n : 0));
    } else if (const auto* a = v->as_array()) {
      for (const auto& item : *a) std::printf("%s\n", text_of(item).c_str());
    } else {
      std::printf("%s\n", text_of(*v).c_str());
    }
    kelv::db::reset_databases();
    return 0;
  }
  std::fputs(
      "usage: kelv-e2e-store seed-cron CONN NAME WASM SCHEDULE TIMEOUT\n"
      "       kelv-e2e-store seed-jobs CONN NAME WASM COUNT TIMEOUT\n"
      "       kelv-e2e-store seed-long-running CONN NAME WASM\n"
      "       kelv-e2e-store count app|node CONN FROM\n"
      "       kelv-e2e-store values app|node CONN QUERY\n"
      "       kelv-e2e-store deploy-body OUT NAME VERSION PATH WASM...\n",
      stderr);
  return 2;
}
