// The error texts, the record readers and writers, the start-up checks and the dump rewrite.
#include <gtest/gtest.h>

#include <fstream>

#include <unicode/locid.h>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/error.h"
#include "kelv-db/records.h"
#include "kelv-db/storage_move.h"
#include "kelv-runtime-conf/arguments.h"
#include "kelv-runtime-conf/file.h"
#include "kelv-runtime-conf/load.h"

namespace kelv::db {
namespace {

// Pins the exact error texts, the rules for reading and writing records, the start-up checks and
// the handling of an older store. Many tests compare whole strings, so a changed word, space or
// member order shows up as a failure. The reading tests start from one good row, alter a copy and
// pass the resulting error through why to get its sentence. The opened databases are shared by the
// whole process, so the test that opens them resets them before and after. Tests that touch the
// disk work in temporary folders and remove them at the end.
docdb::DbError engine_error() {
  return docdb::DbError(docdb::DbErrorCode::Statement, "boom");
}

// The sentence a record's reading error carries: the query's failure over the engine's decode
// error, as the callers that fetched the record report it.
std::string why(const Error& e) {
  EXPECT_EQ(e.code(), ErrorCode::QueryFailed);
  const auto& engine = e.engine_error();
  // Returning a plain sentence instead of dereferencing lets the caller's text comparison fail
  // readably when the engine error is absent.
  if (!engine) return "no engine error";
  EXPECT_EQ(engine->code(), docdb::DbErrorCode::Decode);
  return engine->display();
}

TEST(ErrorTexts, DisplayDebugAndSource) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
    bool has_source;
  };
  // Only the errors built from an engine error have a source; those built from text have none,
  // even under a similar code. The display prints its payload raw, while the debug form quotes and
  // escapes it, as the region text with a quote and a line break shows. The two also differ in
  // order: the display of a deployment error names `shop` first, the debug form puts it last.
  const Case cases[] = {
      {Error::not_initialised(), "Tried to use an uninitialised database", "DatabaseIsNotIntialized", false},
      {Error::engine(ErrorCode::QueryFailed, engine_error()), "Failed to query database: `boom`",
       "QueryFailed(Statement(\"boom\"))", true},
      {Error::engine_named(ErrorCode::FailedToDeployApplication, engine_error(), "shop"),
       "Failed to deploy application `shop` to database: `boom`",
       "FailedToDeployApplication(Statement(\"boom\"), \"shop\")", true},
      {Error::text_named(ErrorCode::FailedToDeployApplicationAndRetriveError, "Unabled to fetch a single error!",
                         "shop"),
       "Failed to deploy application `shop` to database: `Unabled to fetch a single error!`",
       "FailedToDeployApplicationAndRetriveError(\"Unabled to fetch a single error!\", \"shop\")", false},
      {Error::text_named(ErrorCode::MigrationsErrorUnknownDatabase, "m1", "other"),
       "Migration error unknown database `other` for migration: `m1`",
       "MigrationsErrorUnknownDatabase(\"m1\", \"other\")", false},
      {Error::engine_named(ErrorCode::DatabaseSeedFailed, engine_error(), "2025_04_16_init"),
       "Failed to seed the database for migration  `2025_04_16_init`: `boom`",
       "DatabaseSeedFailed(Statement(\"boom\"), \"2025_04_16_init\")", true},
      {Error::text(ErrorCode::OrganizationDoesnotExist, ""), "Organization `` doesn't exist",
       "OrganizationDoesnotExist(\"\")", false},
      {Error::fmt(), "an error occurred when formatting an argument", "FmtError(Error)", false},
      {Error::text(ErrorCode::MigrationsFailed, "Import failed"), "Failed to run migration: `Import failed`",
       "MigrationsFailed(\"Import failed\")", false},
      {Error::text(ErrorCode::InvalidRegion, "e\"u\n"),
       "Failed to parse the invalid region `e\"u\n`. Expected format is `provider-region`",
       "InvalidRegion(\"e\\\"u\\n\")", false},
      {Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"),
       "Failed to execute database pool command: `channel closed`", "FailedToExecuteDbPoolCommand(\"channel closed\")",
       false},
      {Error::text_named(ErrorCode::MigrationsFailedWithDetails, "m", "d"),
       "Failed to run migration: `m` with these errors: `d`", "MigrationsFailedWithDetails(\"m\", \"d\")", false},
      {Error::text(ErrorCode::NotAJSONObject, "ApplicationRegion"),
       "Value was not a valid JSON object: `ApplicationRegion`", "NotAJSONObject(\"ApplicationRegion\")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_form(), c.debug);
    EXPECT_EQ(c.error.cause_ptr() != nullptr, c.has_source) << c.debug;
  }
  EXPECT_EQ(debug_name(ErrorCode::DatabaseIsNotIntialized), "DatabaseIsNotIntialized");
  EXPECT_EQ(debug_name(ErrorCode::NotAJSONObject), "NotAJSONObject");
  // Pins the code's number as well as its name, so a code inserted before it that shifts the
  // numbering fails here.
  EXPECT_EQ(static_cast<int>(ErrorCode::NotAJSONObject), 28);
}

// The chain each payload leaves (what a wrapper passes on) and the two longer forms logs print.
TEST(ErrorTexts, CauseChainFullDisplayAndPrettyForm) {
  const auto engine = Error::engine(ErrorCode::FailedToConnect, engine_error());
  ASSERT_NE(engine.cause_ptr(), nullptr);
  // A link's debug text is the bare variant name without its payload, which is why this is not
  // Statement("boom").
  EXPECT_EQ(engine.cause_ptr()->debug, "Statement");
  EXPECT_EQ(engine.cause_ptr()->display, "boom");
  // Every link is told, also the engine's sentence the display already quotes.
  EXPECT_EQ(engine.full_display(), "Failed to connect to database: `boom`: boom");
  // The pretty form puts each payload on a line of its own, indented by four spaces and followed
  // by a comma. A code without payload stays on one line, as checked further down.
  EXPECT_EQ(engine.pretty_debug_form(), "FailedToConnect(\n    Statement(\"boom\"),\n)");

  const auto link = engine.as_link();
  EXPECT_EQ(link->debug, "FailedToConnect");
  EXPECT_EQ(link->display, "Failed to connect to database: `boom`");
  // Pointer equality: the new link leads to the very same cause node, not to a copy of it.
  EXPECT_EQ(link->next, engine.cause_ptr());

  // A serialization error is made from text alone but still builds a cause of its own, named
  // Error, with nothing behind it.
  const auto serialization = Error::serialization("bad \"json\"");
  ASSERT_NE(serialization.cause_ptr(), nullptr);
  EXPECT_EQ(serialization.cause_ptr()->debug, "Error");
  EXPECT_EQ(serialization.cause_ptr()->next, nullptr);
  EXPECT_EQ(serialization.full_display(), "Failed to Serialize to database: `bad \"json\"`: bad \"json\"");
  EXPECT_EQ(serialization.debug_form(), "SerializationError(Error(\"bad \\\"json\\\"\"))");

  const auto named = Error::text_named(ErrorCode::MigrationsFailedWithDetails, "m", "d");
  // Without a cause there is nothing to append, so the full display equals the plain one.
  EXPECT_EQ(named.full_display(), named.display());
  EXPECT_EQ(named.pretty_debug_form(), "MigrationsFailedWithDetails(\n    \"m\",\n    \"d\",\n)");
  EXPECT_EQ(Error::not_initialised().pretty_debug_form(), "DatabaseIsNotIntialized");
  EXPECT_TRUE(Error::not_initialised() == ErrorCode::DatabaseIsNotIntialized);
}

// Meant for well-formed literals only: the conversion result is dereferenced without a check.
docdb::Value parse(const char* json) {
  return *docdb::Value::from_json(nlohmann::json::parse(json));
}

// A row that reads successfully once application_version is added; that member is a record id,
// which JSON cannot express. The deployment number is the largest signed 64-bit value, and
// `target_triple` is a key the reader passes over, so target_tripler stays empty.
const char* kRegionRow = R"({"deployment_number": 9223372036854775807, "region": "kelv-localhost", "app_id": "a:b:c",
  "triggers": [{"path": "/", "domain": "h", "method": "GET", "ty": "Http"}, {"ty": "LongRunning"}],
  "env": [], "pipeline_id": "p", "file_hash": "h", "active": true, "is_suspended": false,
  "capabilities": {"allowed_outgoing_urls": []}, "scaling": {"max_parallel": 1, "max_memory": "", "max_cpu": 1, "timeout": ""},
  "wasm_type": "Component", "target_triple": "ignored", "is_deleted": false,
  "kelv_status": {"is_active": true}, "target_wasi_version": "w"})";

TEST(Records, ReadingRules) {
  auto row = parse(kRegionRow);
  row.as_object()->emplace("application_version",
                           docdb::Value(docdb::RecordId{"application_version", std::string("r")}));
  auto region = read_application_region(row);
  ASSERT_TRUE(region.has_value()) << region.error().debug_form();
  EXPECT_EQ(region->deployment_number, INT64_MAX);
  EXPECT_FALSE(region->target_tripler.has_value());
  EXPECT_FALSE(region->time.has_value());
  // The `ty` member selects the variant, and a long-running trigger is accepted without a domain.
  EXPECT_TRUE(std::holds_alternative<LongRunningTrigger>(region->triggers[1]));
  // Without ids, triple and time: fifteen members starting with deployment_number.
  auto json = to_json(*region);
  EXPECT_EQ(json.size(), 15u);
  // Member order is part of the check: an object sorted by key would put a name such as `active`
  // ahead of this one.
  EXPECT_EQ(json.begin().key(), "deployment_number");
  // Absent values are not written alike: a missing domain is left out of the trigger, while a
  // missing disabled_at is written as null.
  EXPECT_EQ(to_json(region->triggers[1]).dump(), R"({"ty":"LongRunning"})");
  EXPECT_EQ(to_json(KelvStatus{}).dump(), R"({"is_active":true,"disabled_at":null})");

  auto missing = row;
  // The good row holds false here, but false is not assumed when the member is absent.
  missing.as_object()->erase("is_suspended");
  EXPECT_EQ(why(read_application_region(missing).error()), "missing field `is_suspended`");
  auto lower = row;
  (*lower.as_object())["wasm_type"] = docdb::Value("component");
  // The name of the wasm type is matched with its case: `Component` is read, `component` is
  // refused.
  EXPECT_FALSE(read_application_region(lower).has_value());
  EXPECT_EQ(why(read_trigger(parse(R"({"ty": "Http", "path": "/", "method": "GET"})")).error()),
            "missing field `domain`");
  EXPECT_FALSE(read_trigger(parse(R"({"ty": "CronJob", "schedule": "x", "timeout": 1})")).has_value());
  auto too_big = row;
  (*too_big.as_object())["deployment_number"] = docdb::Value(9223372036854775808.0);
  // 9223372036854775808.0 is 2^63, one more than the largest signed 64-bit integer. It must be
  // refused, not wrapped or clamped.
  EXPECT_NE(why(read_application_region(too_big).error()).find("invalid value"), std::string::npos);
  EXPECT_TRUE(why(read_job(parse(R"({"app_id": "a", "arguments": [], "timeout": 1, "allow_parallel": true, "created": 1})"))
                      .error())
                  .starts_with("missing field `id`"));
}

TEST(Records, PackageTriggers) {
  using namespace kelv;
  std::vector<file::Trigger> triggers = {file::Http{"/a", "GET", std::nullopt}, file::Http{"/b", "POST", std::nullopt},
                                         file::CronJob{" \t0 * * * *\n", 5},    file::Job{30, true},
                                         file::LongRunning{std::nullopt},       file::GraphQl{"/g", "s"}};
  auto stored = db::stored_triggers_from_package(triggers, "h");
  // Six triggers go in and five come out. Those that are kept stay in their order, so the indexes
  // below still match the first three inputs.
  ASSERT_EQ(stored.size(), 5u);
  // This trigger has no domain of its own, so it takes the "h" passed as the second argument.
  EXPECT_EQ(std::get<db::HttpTrigger>(stored[1]).domain, "h");
  // Only the blanks at both ends are trimmed. The schedule is not checked at this point, so a
  // five-field text passes through.
  EXPECT_EQ(std::get<db::CronjobTrigger>(stored[2]).schedule, "0 * * * *");
  EXPECT_EQ(db::canonical_trigger_list({}), "[]");
  EXPECT_EQ(db::canonical_trigger_list({file::Job{30, true}}),
            R"([{"trigger":{"Job":{"timeout":30,"allow_parallel":true}}}])");
  // The list keeps the given order. A long-running trigger writes its missing domain as null,
  // whereas an Http trigger omits it; quotes are escaped and slashes are not.
  EXPECT_EQ(db::canonical_trigger_list({file::LongRunning{std::nullopt}, file::Http{"/\"x", "GET", std::nullopt}}),
            R"([{"trigger":{"LongRunning":{"domain":null}}},{"trigger":{"Http":{"path":"/\"x","method":"GET"}}}])");
  // Empty entries are skipped when joining, so no doubled comma appears.
  EXPECT_EQ((db::CorsTrigger{{"a", "", "b"}, {}}).allow_origin_value(), "a,b");
  // A list holding nothing but empty entries counts as empty and yields the wildcard.
  EXPECT_EQ((db::CorsTrigger{{""}, {}}).allow_headers_value(), "*");
  auto scaling = db::stored_scaling_from_package({});
  EXPECT_EQ(scaling.max_parallel, 0);
  EXPECT_EQ(scaling.timeout, "");
}

TEST(StartUp, OptionChecksAndRegionNames) {
  auto o = testing::options_for("memory", "memory");
  EXPECT_TRUE(check_start_options("127.0.0.1", "kelv-localhost", o).has_value());
  // A region needs a provider and a region name joined by a hyphen: `eu` has no hyphen, `kelv-`
  // has nothing after it, and `aws - eu` has blanks around it.
  EXPECT_EQ(check_start_options("127.0.0.1", "eu", o).error().debug_form(), "InvalidRegion(\"eu\")");
  EXPECT_EQ(check_start_options("127.0.0.1", "kelv-", o).error().code(), ErrorCode::InvalidRegion);
  EXPECT_EQ(check_start_options("127.0.0.1", "aws - eu", o).error().code(), ErrorCode::InvalidRegion);
  EXPECT_FALSE(check_start_options("x' OR 1", "kelv-localhost", o).has_value());
  // A valid duration at the start is not enough; the whole text has to be one.
  o.node_db_delete_logs_older_than.value = "30d; DELETE log";
  EXPECT_FALSE(check_start_options("127.0.0.1", "kelv-localhost", o).has_value());
  // The split is at the first hyphen only, so `eu-central` stays in one piece, and just the first
  // letter of each part is capitalised.
  auto names = region_names("kelv-eu-central");
  EXPECT_EQ(names->provider, "Kelv");
  EXPECT_EQ(names->region, "Eu-central");
  {
    // Capitalised the same under any default locale (a Turkish one upper-cases "i" to "İ").
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale saved = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    auto turkish = region_names("kelv-ireland");
    // The default locale belongs to the whole process. It is put back before the assertion on the
    // result, which could otherwise leave the test early with the Turkish locale still set for
    // later tests.
    icu::Locale::setDefault(saved, status);
    ASSERT_TRUE(turkish.has_value());
    EXPECT_EQ(turkish->region, "Ireland");
  }
  // Holds only while no database is open: the checks above open none, and earlier tests must not
  // leave one behind.
  EXPECT_EQ(get_db().error().display(), "Tried to use an uninitialised database");
}

TEST(StartUp, SeparateNodeDatabaseAndSignIn) {
  reset_databases();
  auto dir = testing::make_temp_dir();
  // Two different folders are what makes the mode Separate, checked after the start.
  auto o = testing::options_for("rocksdb://" + (dir / "app").string(), "rocksdb://" + (dir / "node").string());
  o.app_db_user.value = "root";
  o.app_db_password.value = "secret";
  // The node database gets a user name but no password here, and the start must still succeed.
  o.node_db_user.value = "only-user";
  auto r = init_db("127.0.0.1", "kelv-localhost", o, false);
  ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  EXPECT_EQ(database_mode(), DatabaseMode::Separate);
  auto node = get_node_db();
  auto logs = node->query("SELECT VALUE count() FROM _migration GROUP ALL; INFO FOR DB;");
  // Takes the first of the two statements' results. The 24 is the number of rows in _migration on
  // the node store, so it has to be updated when a migration is added there.
  EXPECT_EQ(logs->take(0)->render(), "[24]");
  // Closes the stores so that the next init_db can open the same folders; RocksDB locks a database
  // folder while it is open.
  reset_databases();
  // The store now has credentials: a wrong password is refused.
  o.app_db_password.value = "wrong";
  auto refused = init_db("127.0.0.1", "kelv-localhost", o, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::FailedToLogin);
  // A refused sign-in must leave nothing half open, so the mode falls back to Uninitialized.
  EXPECT_EQ(database_mode(), DatabaseMode::Uninitialized);
  // Closed before the folder is deleted, so that no open store still uses the files.
  reset_databases();
  std::filesystem::remove_all(dir);
}

TEST(StorageMove, SanitizeDump) {
  // Even an empty dump gets all three section headings.
  EXPECT_EQ(sanitize_dump(""), "-- MIGRATION: DEFINITIONS\n\n\n-- MIGRATION: NODE DATA\n\n\n-- MIGRATION: EDGE DATA\n");
  // Each line tests one rule. Carriage returns go, and the `in` and `out` field definitions on
  // edge tables are dropped, with or without backquotes, while `inside` stays because the whole
  // name has to match. `env[*]` is dropped and `env` kept. The line that looks like a field
  // definition between the INSERT and its closing `} ];` is row data and must survive.
  const std::string dump =
      "OPTION IMPORT;\r\n"
      "DEFINE TABLE edge TYPE relation IN a OUT b;\r\n"
      "DEFINE TABLE edge2 RELATION;\n"
      "DEFINE TABLE plain type RELATION;\n"
      "DEFINE FIELD in ON edge TYPE record<a>;\n"
      "DEFINE FIELD `out` ON edge TYPE record<b>;\n"
      "DEFINE FIELD inside ON t TYPE string;\n"
      "DEFINE FIELD env[*] ON application_region TYPE object;\n"
      "DEFINE FIELD env ON application_region TYPE array;\n"
      "INSERT [ { id: t:0 } ];\n"
      "-- TABLE DATA: edge\n"
      "INSERT [ { id: edge:1,\n"
      "DEFINE FIELD in ON x;\n"
      "} ];\n"
      "-- TABLE DATA: plain\n"
      "INSERT [ { id: plain:1 } ];\n"
      "INSERT RELATION [ { id: edge2:1 } ];\n";
  // Rows go by the table heading above them, so those of `edge` end up as edge data and those of
  // `plain` as node data. An INSERT RELATION is edge data whatever heading precedes it, and an
  // INSERT before the first heading is node data. The table headings themselves stay among the
  // definitions.
  EXPECT_EQ(sanitize_dump(dump),
            "-- MIGRATION: DEFINITIONS\n"
            "OPTION IMPORT;\n"
            "DEFINE TABLE edge TYPE relation IN a OUT b;\n"
            "DEFINE TABLE edge2 RELATION;\n"
            "DEFINE TABLE plain type RELATION;\n"
            "DEFINE FIELD inside ON t TYPE string;\n"
            "DEFINE FIELD env ON application_region TYPE array;\n"
            "-- TABLE DATA: edge\n"
            "-- TABLE DATA: plain"
            "\n\n-- MIGRATION: NODE DATA\n"
            "INSERT [ { id: t:0 } ];\n"
            "INSERT [ { id: plain:1 } ];"
            "\n\n-- MIGRATION: EDGE DATA\n"
            "INSERT [ { id: edge:1,\n"
            "DEFINE FIELD in ON x;\n"
            "} ];\n"
            "INSERT RELATION [ { id: edge2:1 } ];");
}

// A move is called for only when three things hold together: the old `db` folder has content, the
// address comes from the default, and the `db-v2` folder does not exist yet. The steps switch
// these one at a time.
TEST(StorageMove, OldStoreStopsStartUpUnlessConfigured) {
  auto dir = testing::make_temp_dir();
  auto conn = "rocksdb://" + (dir / "db-v2").string();
  auto o = testing::options_for(conn, conn);
  EXPECT_FALSE(old_store_to_move(o).has_value());  // no old folder
  std::filesystem::create_directories(dir / "db");
  EXPECT_FALSE(old_store_to_move(o).has_value());  // empty folder: the CLI's database folder
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next check.
  std::ofstream(dir / "db" / "data.db") << "old";
  auto old = old_store_to_move(o);
  ASSERT_TRUE(old.has_value());
  auto stop = check_old_store(o);
  ASSERT_FALSE(stop.has_value());
  // The message has to name both the old folder and the option that settles the matter, since this
  // is all the user sees when the start stops.
  EXPECT_NE(stop.error().display().find((dir / "db").string()), std::string::npos);
  EXPECT_NE(stop.error().display().find("app-db-conn"), std::string::npos);
  o.app_db_conn.source = kelv::runtime_conf::ConfigSource::Args;
  EXPECT_FALSE(old_store_to_move(o).has_value());
  // Set back to Default so that the next refusal can only come from the new folder's existence.
  o.app_db_conn.source = kelv::runtime_conf::ConfigSource::Default;
  std::filesystem::create_directories(dir / "db-v2");
  EXPECT_FALSE(old_store_to_move(o).has_value());
  // The path is what stands between the first and the second `://`, and both occurrences of
  // `db-v2` in it become `db`.
  auto paths = storage_paths("rocksdb:///a/db-v2/b/db-v2://x");
  EXPECT_EQ(paths.v1_path, "/a/db/b/db");
  std::filesystem::remove_all(dir);
}

// An `app-db-conn` written in the configuration file or given as an argument turns the move off
// even when it equals the default address; the listing's source stays Default for the file case.
TEST(StorageMove, AddressGivenWithTheDefaultValueTurnsTheMoveOff) {
  namespace conf = kelv::runtime_conf;
  const auto home = testing::make_temp_dir();
  // HOME points into the temporary folder, so the default address is derived from there and the
  // real home folder is not touched.
  const conf::MapEnvironment env({{"HOME", home.string()}});
  const std::string default_conn = "rocksdb://" + (home / ".kelv" / "db-v2").string();
  // The old store gets content and `db-v2` is never created, so whether a move is due depends only
  // on how the address was given.
  std::filesystem::create_directories(home / ".kelv" / "db");
  std::ofstream(home / ".kelv" / "db" / "data.db") << "old";
  struct Case {
    const char* name;
    std::string file;  // empty: no configuration file
    std::vector<std::string> args;
    bool moves;
    conf::ConfigSource source;
  };
  // The file case with the default text and the case with another key merge to the same address
  // and the same source, yet only the latter moves. A [database] section alone therefore does not
  // count as giving an address.
  const Case cases[] = {
      {"nothing given", "", {}, true, conf::ConfigSource::Default},
      {"file, default text", "[database]\napp-db-conn = \"" + default_conn + "\"\n", {}, false,
       conf::ConfigSource::Default},
      {"argument, default text", "", {"--app-db-conn", default_conn}, false, conf::ConfigSource::Args},
      {"file, another key only", "[database]\napp-db-capacity = 5\n", {}, true, conf::ConfigSource::Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<conf::RuntimeConfig> file;
    if (!c.file.empty()) {
      auto parsed = conf::parse_runtime_config(c.file, env);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().report();
      file = *parsed;
    }
    auto args = conf::parse_runtime_arguments(c.args, env);
    ASSERT_TRUE(args.has_value());
    const auto merged = conf::merge_runtime_config(file, *args, env);
    EXPECT_EQ(merged.database.app_db_conn.value, default_conn);
    EXPECT_EQ(merged.database.app_db_conn.source, c.source);
    // Value and source cannot tell those two file cases apart, so the merged settings must carry
    // some further sign that the address was given. A change to the merge that loses it fails
    // here.
    EXPECT_EQ(old_store_to_move(merged.database).has_value(), c.moves);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kelv::db
