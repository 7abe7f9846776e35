// The live trigger synchronisation: what each changed row does to the route table and the cache,
// the watermark, rows read again; and the read of the changes on a seeded store.
#include "kelv-routes/fetching_triggers_live.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "kelv-routes/shared_state.h"

#include "kelv-routes/testing/log_capture.h"
#include "kelv-routes/testing/app_db_fixture.h"

namespace kelv::runtime::services {
namespace {

namespace mh = kelv::module_host;
using kelv::db::TriggerChange;
using kelv::db::TriggerStatus;

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

struct Calls {
  std::vector<std::string> log;
  bool fail_routes = false;  // removing and replacing routes fail
  std::set<std::string> fail_warm;  // names whose module cannot be loaded
};

SyncActions fake(Calls& calls) {
  SyncActions a;
  a.remove_routes = [&calls](const AppId& id) -> RuntimeResult<void> {
    calls.log.push_back("remove " + std::string(id.name()));
    if (calls.fail_routes) return std::unexpected(RuntimeError::plain(RuntimeErrorCode::RouteInsertFailed));
    return {};
  };
  a.replace_routes = [&calls](const AppId& id, const std::vector<kelv::db::Trigger>&, bool active,
                              bool suspended) -> RuntimeResult<void> {
    calls.log.push_back(fmt::format("replace {} {} {}", id.name(), active, suspended));
    if (calls.fail_routes) return std::unexpected(RuntimeError::plain(RuntimeErrorCode::RouteInsertFailed));
    return {};
  };
  a.evict = [&calls](const AppId& id) -> boost::asio::awaitable<RuntimeResult<void>> {
    calls.log.push_back("evict " + std::string(id.name()));
    co_return RuntimeResult<void>{};
  };
  a.warm = [&calls](const AppId& id) -> boost::asio::awaitable<RuntimeResult<void>> {
    calls.log.push_back("warm " + std::string(id.name()));
    if (calls.fail_warm.contains(std::string(id.name())))
      co_return std::unexpected(RuntimeError::wrap_text(RuntimeErrorCode::CacheError, "not in any layer", "NotFound"));
    co_return RuntimeResult<void>{};
  };
  a.retire = [&calls](const AppId& id) -> boost::asio::awaitable<void> {
    calls.log.push_back("retire " + std::string(id.name()));
    co_return;
  };
  return a;
}

TriggerChange change(std::string name, TriggerStatus status, bool active, std::int64_t updated = 1,
                     std::int64_t fetched = 100'000'000'000) {
  TriggerChange c;
  c.row.app_id = fmt::format("o:p:{}:1.0.0:kelv-localhost:p:1:h::", name);
  c.row.status = status;
  c.row.active = active;
  c.row.kelv_is_active = true;
  c.row.fetched = docdb::Datetime{fetched};
  c.updated = docdb::Datetime{updated};
  return c;
}

TEST(TriggerSync, EachKindOfChangeTouchesRoutesAndCache) {
  struct Case {
    const char* name;
    TriggerStatus status;
    bool active;
    bool fail_routes;
    std::vector<std::string> calls;
    const char* failure_log;  // logged once, or nullptr
  };
  const Case cases[] = {
      // The module is loaded before the routes move (in one step), the earlier builds retired after.
      {"created", TriggerStatus::Created, true, false,
       {"warm created", "replace created true false", "retire created"}, nullptr},
      {"created_inactive", TriggerStatus::Created, false, false, {}, nullptr},
      {"updated", TriggerStatus::Updated, true, false,
       {"warm updated", "replace updated true false", "retire updated"}, nullptr},
      {"deactivated", TriggerStatus::Updated, false, false, {"remove deactivated"}, nullptr},
      {"deleted", TriggerStatus::Deleted, true, false, {"remove deleted", "evict deleted"}, nullptr},
      {"deleted_inactive", TriggerStatus::Deleted, false, false, {}, nullptr},
      // Routes that cannot be replaced retire nothing; a failed removal does not stop the eviction.
      {"created_failing", TriggerStatus::Created, true, true,
       {"warm created_failing", "replace created_failing true false"}, "Failed to add new triggers. "},
      {"updated_failing", TriggerStatus::Updated, true, true,
       {"warm updated_failing", "replace updated_failing true false"}, "Failed to reactivate triggers. "},
      {"deleted_failing", TriggerStatus::Deleted, true, true, {"remove deleted_failing", "evict deleted_failing"},
       "Failed to remove triggers. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    calls.fail_routes = c.fail_routes;
    TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{0}, fake(calls));
    auto capture = std::make_shared<kelv::runtime::testing::CaptureSink>();
    telemetry::add_sink(capture);
    run(sync.handle({change(c.name, c.status, c.active)}));
    telemetry::clear_sinks();
    EXPECT_EQ(calls.log, c.calls);
    for (const char* text : {"Failed to add new triggers. ", "Failed to reactivate triggers. ", "Failed to remove triggers. "})
      EXPECT_EQ(capture->count(text), c.failure_log != nullptr && std::string_view(text) == c.failure_log ? 1u : 0u)
          << text;
  }
}

TEST(TriggerSync, TheWatermarkLagsTheReadAndRowsHandledOnceAreSkipped) {
  Calls calls;
  TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{5}, fake(calls));
  run(sync.handle({}));
  EXPECT_EQ(sync.watermark().nanos, 5);  // nothing read: unchanged
  const std::int64_t fetched = 200'000'000'000;
  run(sync.handle({change("a", TriggerStatus::Created, true, 150'000'000'000, fetched)}));
  EXPECT_EQ(sync.watermark().nanos, fetched - 60'000'000'000);
  // The next read returns the same row (within the lag) and a newer write of it.
  run(sync.handle({change("a", TriggerStatus::Created, true, 150'000'000'000, fetched + 2'000'000'000),
                   change("a", TriggerStatus::Updated, false, 160'000'000'000, fetched + 2'000'000'000)}));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm a", "replace a true false", "retire a", "remove a"}));
}

TEST(TriggerSync, ABuildWhoseModuleCannotBeLoadedKeepsTheRoutesAndIsTriedAgain) {
  Calls calls;
  calls.fail_warm = {"a"};
  TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{0}, fake(calls));
  auto capture = std::make_shared<kelv::runtime::testing::CaptureSink>();
  telemetry::add_sink(capture);
  run(sync.handle({change("a", TriggerStatus::Created, true, 7)}));
  EXPECT_EQ(calls.log, std::vector<std::string>{"warm a"});
  EXPECT_EQ(capture->count("Failed to load the module of `a`, its routes are kept as they are. not in any layer"), 1u);
  // The same row read again once the module can be loaded.
  calls.fail_warm.clear();
  run(sync.handle({change("a", TriggerStatus::Created, true, 7)}));
  telemetry::clear_sinks();
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm a", "warm a", "replace a true false", "retire a"}));
  // Routes to the disabled handlers need no module.
  calls.log.clear();
  calls.fail_warm = {"s", "k"};
  auto suspended = change("s", TriggerStatus::Updated, true, 8);
  suspended.row.is_suspended = true;
  auto disabled = change("k", TriggerStatus::Created, true, 8);
  disabled.row.kelv_is_active = false;
  run(sync.handle({suspended, disabled}));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"replace s true true", "retire s", "replace k false false", "retire k"}));
}

// A build whose module cannot be loaded waits as unloaded and is tried again by each retry (every
// pass makes one), with no read returning its row; a newer row of the build replaces it.
TEST(TriggerSync, AnUnloadedBuildIsTriedAgainWithoutItsRowReadAgain) {
  Calls calls;
  calls.fail_warm = {"a", "b"};
  TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{0}, fake(calls));
  run(sync.handle({change("a", TriggerStatus::Created, true, 7), change("b", TriggerStatus::Updated, true, 7)}));
  EXPECT_EQ(sync.unloaded_count(), 2u);
  run(sync.retry_unloaded());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm a", "warm b", "warm a", "warm b"}));
  EXPECT_EQ(sync.unloaded_count(), 2u);
  // b's next row deactivates it: nothing of the earlier row is left to try.
  run(sync.handle({change("b", TriggerStatus::Updated, false, 9)}));
  calls.fail_warm.clear();
  calls.log.clear();
  run(sync.retry_unloaded());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm a", "replace a true false", "retire a"}));
  EXPECT_EQ(sync.unloaded_count(), 0u);
  // Handled by the retry: the row read again later is skipped.
  calls.log.clear();
  run(sync.handle({change("a", TriggerStatus::Created, true, 7)}));
  run(sync.retry_unloaded());
  EXPECT_TRUE(calls.log.empty());
}

// A cache layer whose removal blocks until the test opens its gate.
class GatedRemoval final : public mh::CacheLayer {
 public:
  explicit GatedRemoval(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  std::atomic<bool> removing{false};
  mh::Task<mh::Result<mh::FoundModule>> get_module(mh::SharedText key, std::string) override {
    co_return std::unexpected(mh::cache_miss(*key));
  }
  mh::Task<mh::Result<void>> cache_module(mh::SharedText, std::shared_ptr<const mh::LoadedModuleRecord>,
                                          std::optional<runtime_conf::Layer>) override {
    co_return mh::Result<void>{};
  }
  mh::Task<mh::Result<void>> cache_module_bytes(mh::SharedText, std::string, kelv::file::KelvApplication,
                                                std::optional<runtime_conf::Layer>) override {
    co_return mh::Result<void>{};
  }
  mh::Task<mh::Result<void>> cache_package_bytes(mh::SharedText, std::string, kelv::file::KelvApplication,
                                                 std::optional<runtime_conf::Layer>) override {
    co_return mh::Result<void>{};
  }
  mh::Task<mh::Result<void>> store_file(std::string, std::vector<std::uint8_t>, bool) override {
    co_return mh::Result<void>{};
  }
  mh::Task<mh::Result<std::vector<std::uint8_t>>> get_file(std::string file) override {
    co_return std::unexpected(mh::cache_miss(file));
  }
  mh::Task<mh::Result<void>> delete_module(mh::SharedText, std::string) override {
    removing = true;
    gate_.wait();  // as a slow object-store removal blocks its thread
    co_return mh::Result<void>{};
  }

 private:
  std::shared_future<void> gate_;
};

boost::asio::awaitable<void> evict_once(const SyncActions& actions, AppId id, bool& ok) {
  auto evicting = actions.evict(id);
  auto r = co_await std::move(evicting);
  ok = r.has_value();
}

// The eviction of a deleted application waits for the lookups under way, then removes without
// the cache's lock: component lookups go on while a layer's removal takes its time.
TEST(TriggerSync, EvictionHoldsNoLockAcrossTheRemoval) {
  std::promise<void> open;
  auto layer = std::make_unique<GatedRemoval>(open.get_future().share());
  auto* gated = layer.get();
  mh::LayeredCache cache(mh::create_engine_handle().value());
  cache.add_layer(std::move(layer), runtime_conf::Layer::FileSystem);
  auto state = std::make_shared<SharedState>();
  state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>();
  state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
  const auto actions = state_actions(state);
  bool ok = false;
  std::thread sync([&] { run(evict_once(actions, *AppId::from_text("o:p:gone:1.0.0:kelv-localhost:p:1:h::"), ok)); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gated->removing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(gated->removing);
  AsyncRwLock::Guard lookup;
  EXPECT_TRUE(state->module_cache->lock.try_lock_shared(lookup));
  lookup.release();
  open.set_value();
  sync.join();
  EXPECT_TRUE(ok);
}

class TriggerRead : public ::testing::Test {
 protected:
  void SetUp() override { sched_test::open_store(); }
  void TearDown() override { kelv::db::reset_databases(); }
};

// An application region of kelv-localhost, as a deploy leaves it, with one HTTP or job trigger.
void seed_region_row(const std::string& name, int created_ago, bool deleted, bool http) {
  using sched_test::q;
  q(fmt::format("CREATE application_region:{0} SET region = 'kelv-localhost', app_id = "
                  "'o:p:{0}:1.0.0:kelv-localhost:p:1:h::', deployment_number = 1, active = true, is_deleted = {1}, "
                  "is_suspended = false, target_wasi_version = 'wasip2', triggers = [{2}], env = [], pipeline_id = 'p', "
                  "file_hash = 'h', capabilities = {{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, "
                  "max_memory: '', max_cpu: 1, timeout: ''}}, wasm_type = 'Component', kelv_status = {{is_active: true}}, "
                  "application_version = type::thing('application_version', 'o:p:{0}:1.0.0'), time.created = "
                  "time::now() - {3}s;",
                  name, deleted,
                  http ? "{ty: 'Http', path: '/a', domain: 'localhost', method: 'GET'}" : "{ty: 'Job', timeout: 5}",
                  created_ago));
  q(fmt::format("RELATE region:`kelv-localhost`->region_has_applications->application_region:{};", name));
}

TEST_F(TriggerRead, ChangedRegionsOfThisRegionWithHttpTriggersAreRead) {
  using sched_test::q;
  const auto before = q("RETURN time::now() - 1s;").as_datetime()->nanos;
  for (auto [name, created_ago, deleted, http] :
       std::vector<std::tuple<std::string, int, bool, bool>>{{"fresh", 0, false, true},
                                                             {"changed", 5, false, true},
                                                             {"gone", 0, true, true},
                                                             {"jobs_only", 0, false, false}}) {
    seed_region_row(name, created_ago, deleted, http);
  }
  auto rows = kelv::db::fetch_trigger_changes("kelv-localhost", "wasip2", docdb::Datetime{before});
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_form();
  std::map<std::string, TriggerStatus> got;
  for (const auto& r : *rows) got[std::string(AppId::from_text(r.row.app_id)->name())] = r.row.status;
  EXPECT_EQ(got, (std::map<std::string, TriggerStatus>{{"fresh", TriggerStatus::Created},
                                                       {"changed", TriggerStatus::Updated},
                                                       {"gone", TriggerStatus::Deleted}}));
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().row.triggers.size(), 1u);
  EXPECT_GT(rows->front().updated.nanos, before);
  // Nothing changed after the read began.
  auto later = kelv::db::fetch_trigger_changes("kelv-localhost", "wasip2", rows->front().row.fetched);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty());
}

// A pass reads only when a record its walk reads was written since its last read: an idle
// region costs one small request per pass, not a walk of every application region, however
// often the nodes write their own records. Its watermark stays while it skips; the pass after a
// region row's change reads again, and an application's deletion reaches the routes.
TEST_F(TriggerRead, APassSkipsTheReadUntilARecordItWalksIsWritten) {
  using sched_test::q;
  const auto before = q("RETURN time::now() - 1s;").as_datetime()->nanos;
  seed_region_row("fresh", 0, false, true);
  Calls calls;
  TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{before}, fake(calls));
  run(sync.pass());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm fresh", "replace fresh true false", "retire fresh"}));
  const auto read_once = sync.watermark();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run(sync.pass());
  EXPECT_EQ(sync.watermark().nanos, read_once.nanos) << "a pass with nothing committed read the rows again";
  q("CREATE elsewhere:one SET a = 1;");
  kelv::db::Node node;  // a node's keep-alive
  node.node_id = "0195f3a4-0000-7000-8000-00000000000a";
  node.node_version = "1.3.2";
  node.region = "kelv-localhost";
  node.configuration = nlohmann::ordered_json::object();
  ASSERT_TRUE(kelv::db::refresh_node(node));
  run(sync.pass());
  EXPECT_EQ(sync.watermark().nanos, read_once.nanos) << "a pass after writes to other tables read the rows again";
  q("UPDATE application_region:fresh SET is_suspended = false, time.updated = time::now();");
  run(sync.pass());
  EXPECT_GT(sync.watermark().nanos, read_once.nanos) << "a pass after a region row's change did not read";
  EXPECT_EQ(calls.log.size(), 6u);  // the build's update: warmed, its routes replaced again
  q("UPDATE application_region:fresh SET is_deleted = true, time.updated = time::now();");
  run(sync.pass());
  EXPECT_EQ(std::vector<std::string>(calls.log.begin() + 6, calls.log.end()),
            (std::vector<std::string>{"remove fresh", "evict fresh"}))
      << "the deletion was not read";
}

// The retry is made by every pass, also one that skips its read (nothing committed).
TEST_F(TriggerRead, APassTriesAnUnloadedBuildAgainWithoutACommit) {
  using sched_test::q;
  const auto before = q("RETURN time::now() - 1s;").as_datetime()->nanos;
  seed_region_row("fresh", 0, false, true);
  Calls calls;
  calls.fail_warm = {"fresh"};
  TriggerSync sync("kelv-localhost", "wasip2", docdb::Datetime{before}, fake(calls));
  run(sync.pass());
  run(sync.pass());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm fresh", "warm fresh"}));
  calls.fail_warm.clear();
  run(sync.pass());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"warm fresh", "warm fresh", "warm fresh", "replace fresh true false",
                                                 "retire fresh"}));
  run(sync.pass());
  EXPECT_EQ(calls.log.size(), 5u);
}

}  // namespace
}  // namespace kelv::runtime::services

namespace kelv::runtime::services {
namespace {

// The purge task over several passes of a one-second interval: the deleted application goes at
// the first, and the passes after it, with nothing deleted left, find the table unchanged. Under
// ASan it also shows the task's state between passes staying valid from one pass to the next.
TEST_F(TriggerRead, ThePurgeTaskRemovesADeletedApplicationAndKeepsRunning) {
  using sched_test::q;
  q("DEFINE FIELD OVERWRITE time.updated ON TABLE application TYPE option<datetime>;");
  q("CREATE application:gone SET name = 'gone', project_id = 'p', organization_id = 'o', organization = organization:o, is_deleted = true;");
  q("UPDATE application:gone SET time.updated = time::now() - 61s;");
  net::CancelToken token;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, remove_deleted_applications(1, token), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::thread stop([&token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
    token.cancel();
  });
  ctx.run();
  stop.join();
  EXPECT_EQ(q("SELECT VALUE count() FROM application GROUP ALL;").render(), "[]");
}

}  // namespace
}  // namespace kelv::runtime::services
