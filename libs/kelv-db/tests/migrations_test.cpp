// The runner's history and report, clearing, the script export and a process killed mid-migration.
#include "kelv-db/migrations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/app_db.h"
#include "kelv-db/clear.h"
#include "support/term.h"

namespace kelv::db {
namespace {

using testing::StoreTest;

docdb::Value query_last(const std::string& text) {
  auto db = get_db();
  auto r = db->query(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) return {};
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

// The DEFINE lines of an export: the schema without data.
std::string definitions(const std::string& exported) {
  std::istringstream in(exported);
  std::string line, out;
  while (std::getline(in, line))
    if (line.starts_with("DEFINE")) out += line + "\n";
  return out;
}

TEST(MigrationRegistry, OrderAndScriptBlocks) {
  auto list = migrations::migration_registry();
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list.front()->name(), "2025_04_16_init");
  EXPECT_EQ(list[1]->name(), "2025_07_19_adding_refresh_token");
  EXPECT_EQ(list[19]->name(), "2025_11_28_add_ip_to_node");
  EXPECT_EQ(list.back()->name(), "2026_01_12_change_billing_package");
  std::set<std::string_view> names;
  for (const auto& m : list) names.insert(m->name());
  EXPECT_EQ(names.size(), 24u);

  const std::string block = migrations::empty_node_db_script("2025_08_20_add_application_counter");
  EXPECT_TRUE(block.starts_with(
      "\n        -- ------------------------------\n        -- START MIGRATION: "
      "2025_08_20_add_application_counter\n        -- ------------------------------\n        \n"
      "let $migration_exist = (SELECT * FROM _migration:2025_08_20_add_application_counter_NODE_DB);\n"
      "                        IF $migration_exist = [] THEN {\n"));
  EXPECT_TRUE(
      block.ends_with("} END;\n\n        -- ------------------------------\n        -- END MIGRATION: "
                      "2025_08_20_add_application_counter\n        -- ------------------------------\n        \n"));
  // Option texts that reach the schema are refused unless plain.
  auto o = testing::options_for("memory", "memory");
  o.node_db_delete_logs_older_than.value = "30d ); REMOVE TABLE log; (";
  EXPECT_FALSE(migrations::migration_script_texts("127.0.0.1", o, false, true).has_value());
  o.node_db_delete_logs_older_than.value = "30d";
  EXPECT_FALSE(migrations::migration_script_texts("x' };", o, true, false).has_value());
  auto node_only = migrations::migration_script_texts("127.0.0.1", o, false, true);
  ASSERT_TRUE(node_only.has_value());
  EXPECT_FALSE(node_only->app_db.has_value());
  EXPECT_NE(node_only->node_db->find("adding_new_log ON TABLE log WHEN $event = \"CREATE\" THEN ( DELETE log WHERE "
                                     "time.created < time::now() - 30d );"),
            std::string::npos);
  // The block records the migration like the runner does.
  EXPECT_NE(block.find("INSERT IGNORE INTO _migration (id) VALUES('2025_08_20_add_application_counter_NODE_DB');"),
            std::string::npos);
}

TEST_F(StoreTest, ReportIsPrintedAndSecondRunOnlyHasTheHeader) {
  support::term::set_styling(false);
  start();
  migrations::RunReport report;
  ASSERT_TRUE(migrations::run_migrations_into("127.0.0.1", options, true, report).has_value());
  EXPECT_TRUE(report.printed);
  EXPECT_EQ(report.text, "§ Database migrations\n");

  // A history row deleted by hand: only that step runs again.
  query_last("DELETE _migration:`2025_11_28_add_ip_to_node_APP_DB`;");
  ASSERT_TRUE(migrations::run_migrations_into("127.0.0.1", options, true, report).has_value());
  EXPECT_EQ(report.text,
            "§ Database migrations\n  • Running migration:  2025_11_28_add_ip_to_node\n    • Application-Database: "
            "Applied\n");

  // Both switches off: checks only, nothing printed.
  auto off = options;
  off.app_db_migration.value = false;
  off.node_db_migration.value = false;
  ASSERT_TRUE(migrations::run_migrations_into("127.0.0.1", off, true, report).has_value());
  EXPECT_FALSE(report.printed);

  auto unknown = migrations::run_migration(*migrations::migration_registry().front(), "other", options, "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Migration error unknown database `other` for migration: `2025_04_16_init`");
}

TEST_F(StoreTest, StyledReportAndListing) {
  start();
  support::term::set_styling(true);
  query_last("DELETE _migration:`2025_11_28_add_ip_to_node_NODE_DB`;");
  migrations::RunReport report;
  ASSERT_TRUE(migrations::run_migrations_into("127.0.0.1", options, true, report).has_value());
  EXPECT_EQ(report.text,
            "\x1b[1;34m§\x1b[0m \x1b[1;37mDatabase migrations\x1b[0m\n"
            "  \x1b[1;37m•\x1b[0m \x1b[1;36mRunning migration: \x1b[0m 2025_11_28_add_ip_to_node\n"
            "    \x1b[1;32m•\x1b[0m \x1b[1;36mNode-Database:\x1b[0m \x1b[1;32mApplied\x1b[0m\n");
  auto listing = clear_database_listing(false, true, false);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing,
            "\x1b[1;34m§\x1b[0m \x1b[1;37mClear database\x1b[0m\n"
            "    \x1b[1;31m•\x1b[0m \x1b[1;36mNode-Database:\x1b[0m \x1b[1;37mCleared\x1b[0m\n");
  support::term::set_styling(false);
}

TEST_F(StoreTest, FailedMigrationStopsTheRunAndIsTriedAgain) {
  support::term::set_styling(false);
  start();
  // Break a later migration: an index on a field of a table that refuses the rewrite.
  query_last("DELETE _migration:`2025_12_10_expand_billing_package_APP_DB`;");
  query_last("DELETE _migration:`2026_01_12_change_billing_package_APP_DB`;");
  query_last("DEFINE FIELD OVERWRITE max_job_queue_size ON billing_package TYPE string;");
  migrations::RunReport report;
  auto r = migrations::run_migrations_into("127.0.0.1", options, false, report);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::MigrationsFailedWithDetails);
  EXPECT_EQ(report.text, "    • Application-Database: Failed\n");
  // Nothing of it is recorded, and the migration after it did not run ahead.
  EXPECT_TRUE(query_last("SELECT * FROM _migration:`2025_12_10_expand_billing_package_APP_DB`;").as_array()->empty());
  EXPECT_TRUE(query_last("SELECT * FROM _migration:`2026_01_12_change_billing_package_APP_DB`;").as_array()->empty());
  EXPECT_FALSE(query_last("SELECT * FROM _migration:`2025_12_10_expand_billing_package_NODE_DB`;").as_array()->empty());
}

// Another node applies a migration (and the ones after it) between this node's check of its
// history and the step itself. The step then changes nothing: it finds the history row in its
// own transaction. Run again over the later migrations, the plans' table would get back the field
// a later migration removed, and every later step touching the plans would be refused.
void apply_from_another_node(std::string_view migration, migrations::Database db) {
  if (migration != "2025_08_19_add_billing_package_table" || db != migrations::Database::App) return;
  query_last("INSERT INTO _migration (id) VALUES('2025_08_19_add_billing_package_table_APP_DB');");
}

TEST_F(StoreTest, AStepAnotherNodeAppliedMeanwhileChangesNothing) {
  support::term::set_styling(false);
  start();
  const std::string plans = query_last("INFO FOR TABLE billing_package;").render();
  ASSERT_EQ(plans.find("max_outgoing_bandwidth_gb"), std::string::npos) << plans;

  // Its step sent on its own: refused as applied, quietly, and nothing changed.
  std::unique_ptr<migrations::Migration> step;
  for (auto& m : migrations::migration_registry())
    if (m->name() == "2025_08_19_add_billing_package_table") step = std::move(m);
  ASSERT_NE(step, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = migrations::run_migration(*step, "app_db", options, "127.0.0.1");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().debug_form().find("applied already"), std::string::npos) << r.error().debug_form();
  EXPECT_EQ(query_last("INFO FOR TABLE billing_package;").render(), plans);

  // Through the runner: its check finds the history row gone, the other node writes it back
  // before the step is sent; the run goes on and the definitions stay.
  query_last("DELETE _migration:`2025_08_19_add_billing_package_table_APP_DB`;");
  migrations::set_step_hook(&apply_from_another_node);
  migrations::RunReport report;
  auto run = migrations::run_migrations_into("127.0.0.1", options, true, report);
  migrations::set_step_hook(nullptr);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(query_last("INFO FOR TABLE billing_package;").render(), plans);
  EXPECT_EQ(query_last("SELECT VALUE count() FROM _migration GROUP ALL;").render(),
            fmt::format("[{}]", 2 * migrations::migration_registry().size()));
}

// Each database's switch decides its own migrations: one switched off never holds the other back,
// and a database left unmigrated is never reported as migrated.
TEST_F(StoreTest, EachDatabaseSwitchDecidesItsOwnSteps) {
  support::term::set_styling(false);
  struct Case {
    bool app_on, node_on;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("app {} node {}", c.app_on, c.node_on));
    const auto sub = testing::make_temp_dir();
    auto o = testing::options_for("rocksdb://" + (sub / "app").string(), "rocksdb://" + (sub / "node").string());
    o.app_db_migration.value = c.app_on;
    o.node_db_migration.value = c.node_on;
    reset_databases();
    ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", o, false).has_value());
    migrations::RunReport report;
    // Undo one migration's history in the database that is on: only its step runs, with its line.
    auto count = [](Result<docdb::Client> client, const std::string& suffix) {
      auto r = client->query("SELECT VALUE count() FROM _migration WHERE record::id(id) CONTAINS '" + suffix +
                             "' GROUP ALL;");
      EXPECT_TRUE(r.has_value());
      auto v = r->take(0);
      return v ? v->render() : std::string("error");
    };
    const std::string all = fmt::format("[{}]", migrations::migration_registry().size());
    EXPECT_EQ(count(get_db(), "_APP_DB"), c.app_on ? all : "[]");
    EXPECT_EQ(count(get_node_db(), "_NODE_DB"), c.node_on ? all : "[]");
    // The node database has its tables only when its own switch is on.
    auto node_tables = get_node_db()->query("INFO FOR DB;");
    ASSERT_TRUE(node_tables.has_value());
    auto info = node_tables->take(0);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->render().find("log") != std::string::npos, c.node_on) << info->render();

    // A second verbose run names the migrations that are missing somewhere and runs nothing more.
    ASSERT_TRUE(migrations::run_migrations_into("127.0.0.1", o, true, report).has_value());
    EXPECT_EQ(report.text.find("Applied"), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("Running migration:  2025_04_16_init"), std::string::npos) << report.text;
    reset_databases();
    std::error_code ec;
    std::filesystem::remove_all(sub, ec);
  }
}

TEST_F(StoreTest, ClearingRemovesTablesAndStartUpRebuildsThem) {
  support::term::set_styling(false);
  start();
  // Shared mode: the node clear leaves the application's history alone.
  auto listing = clear_database_listing(false, true, false);
  ASSERT_TRUE(listing.has_value()) << listing.error().debug_form();
  EXPECT_EQ(*listing, "§ Clear database\n    • Node-Database: Cleared\n");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM _migration GROUP ALL;").render(), "[24]");
  EXPECT_EQ(
      query_last("SELECT VALUE count() FROM _migration WHERE record::id(id) CONTAINS '_NODE_DB' GROUP ALL;").render(),
      "[]");

  listing = clear_database_listing(true, true, false);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing, "§ Clear database\n    • Application-Database: Cleared\n    • Node-Database: Cleared\n");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM organization GROUP ALL;").render(), "[]");

  options.app_db_clear.value = true;
  start();
  EXPECT_EQ(query_last("SELECT VALUE count() FROM _migration GROUP ALL;").render(), "[48]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM organization GROUP ALL;").render(), "[2]");
  EXPECT_EQ(clear_database_listing(false, false, false)->size(), 0u);
}

TEST_F(StoreTest, ExportedScriptsBuildTheSameSchemaAsTheRunner) {
  start();
  auto runner_schema = definitions(get_db()->export_text());
  auto scripts = migrations::migration_script_texts("127.0.0.1", options, true, true);
  ASSERT_TRUE(scripts.has_value());
  // Written to files, as the runtime does.
  options.app_db_migration_script_out.value = (dir / "app.surql").string();
  options.node_db_migration_script_out.value = (dir / "node.surql").string();
  ASSERT_TRUE(migrations::write_migration_script(options, "127.0.0.1").has_value());
  std::ifstream app_file(dir / "app.surql");
  std::stringstream app_text;
  app_text << app_file.rdbuf();
  EXPECT_EQ(app_text.str(), *scripts->app_db);

  // An unwritable path is an error, not a silent skip.
  auto bad = options;
  bad.app_db_migration_script_out.value = (dir / "missing-folder" / "app.surql").string();
  EXPECT_FALSE(migrations::write_migration_script(bad, "127.0.0.1").has_value());

  reset_databases();
  std::optional<docdb::Client> fresh;
  {
    auto c = docdb::Client::connect("rocksdb://" + (dir / "imported").string());
    ASSERT_TRUE(c.has_value());
    fresh.emplace(std::move(*c));
  }
  ASSERT_TRUE(fresh->use("vesk", "kelv").has_value());
  auto app = fresh->query(*scripts->app_db);
  ASSERT_TRUE(app.has_value()) << app.error().display();
  EXPECT_TRUE(app->check().has_value()) << app->check().error().display();
  auto node = fresh->query(*scripts->node_db);
  ASSERT_TRUE(node.has_value()) << node.error().display();
  EXPECT_TRUE(node->check().has_value()) << node->check().error().display();
  // The start-up builds the organisations' counts after the migrations, outside the scripts:
  // with that step the schema is the runner's.
  auto counts = fresh->query(organization_counts_build_text());
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_TRUE(counts->check().has_value()) << counts->check().error().display();
  EXPECT_EQ(definitions(fresh->export_text()), runner_schema);
  auto history = fresh->query("SELECT VALUE count() FROM _migration GROUP ALL;");
  EXPECT_EQ(history->take(0)->render(), "[48]");

  // A store built from the scripts is not migrated again.
  auto imported = options;
  imported.app_db_conn.value = imported.node_db_conn.value = "rocksdb://" + (dir / "imported").string();
  fresh.reset();
  ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", imported, false).has_value());
  EXPECT_EQ(definitions(get_db()->export_text()), runner_schema);
}

// ---- a process killed in the middle of the migrations ----

int g_pipe = -1;
void announce(std::string_view, migrations::Database) {
  static bool told = false;
  if (!told && g_pipe >= 0) {
    told = true;
    char c = 'x';
    (void)!write(g_pipe, &c, 1);
  }
}

// For every migration and database: recorded exactly when its signature definition exists.
void expect_all_or_nothing(docdb::Client& db) {
  struct Signature {
    const char* history;
    const char* table;
    const char* needle;
  };
  const Signature signatures[] = {
      {"2025_04_16_init_APP_DB", "organization", "organization_organization_id_unique"},
      {"2025_04_16_init_NODE_DB", "log", "log_unique_hash_index"},
      {"2025_07_18_adding_audit_APP_DB", "audit", "set_integrity_hash_audit"},
      {"2025_08_06_expanding_triggers_APP_DB", "cronjob", "cronjob_next_execution"},
      {"2025_08_19_add_billing_package_table_APP_DB", "billing_package", "billing_package_max_applications"},
      {"2025_11_24_add_trigger_job_APP_DB", "job", "job_triggered_by"},
      {"2025_12_10_expand_billing_package_APP_DB", "billing_package", "billing_package_max_job_applications"},
  };
  auto exported = db.export_text();
  for (const auto& s : signatures) {
    auto r = db.query(fmt::format("SELECT * FROM _migration:`{}`;", s.history));
    ASSERT_TRUE(r.has_value());
    auto rows = r->take(0);
    bool recorded = rows && rows->as_array() && !rows->as_array()->empty();
    bool defined = exported.find(s.needle) != std::string::npos;
    EXPECT_EQ(recorded, defined) << s.history;
  }
}

TEST_F(StoreTest, KilledMidMigrationLeavesAllOrNothingAndNextStartFinishes) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    std::filesystem::remove_all(dir / "db-v2", ec);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      g_pipe = fds[1];
      migrations::set_step_hook(&announce);
      reset_databases();
      auto r = init_db("127.0.0.1", "kelv-localhost", options, false);
      _exit(r ? 0 : 1);
    }
    close(fds[1]);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    // Somewhere inside the run: the first step has been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    {
      auto db = docdb::Client::connect(conn);
      ASSERT_TRUE(db.has_value()) << db.error().display();
      ASSERT_TRUE(db->use("vesk", "kelv").has_value());
      expect_all_or_nothing(*db);
    }
    start();
    EXPECT_EQ(query_last("SELECT VALUE count() FROM _migration GROUP ALL;").render(), "[48]");
    EXPECT_EQ(query_last("SELECT VALUE count() FROM billing_package GROUP ALL;").render(), "[5]");
    reset_databases();
  }
}

}  // namespace
}  // namespace kelv::db
