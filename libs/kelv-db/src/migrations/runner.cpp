// The migration runner, the shared steps of every migration and the script export.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "docdb/parser.h"
#include "kelv-db/migrations.h"
#include "support/atomic_file.h"
#include "support/term.h"

namespace kelv::db::migrations {

namespace term = support::term;

namespace {

StepHook g_step_hook = nullptr;

Result<docdb::Client> client_for(Database db) {
  return db == Database::App ? get_db() : get_node_db();
}

// Results the engine gives for a text (BEGIN/COMMIT excluded): one per parsed statement.
std::size_t result_count(std::string_view text) {
  auto parsed = docdb::parse(text);
  return parsed ? parsed->statements.size() : 0;
}

std::string join_sections(const std::vector<Section>& sections) {
  std::string out;
  for (const auto& s : sections)
    for (const auto& st : s.statements) {
      out += st;
      out += '\n';
    }
  return out;
}

struct StepText {
  std::string text;
  std::size_t guard_results = 0;  // the results of the guard, ahead of the schema's
  std::size_t schema_results = 0;
  std::size_t seed_results = 0;
};

// The text a step's guard throws when the migration's history row is there already.
constexpr std::string_view kAppliedMeanwhile = "the migration is applied already";

// The guard of a step that records its history: it fails the step's transaction when the history
// row is there at the transaction's start, and it reads that row, so a row another node commits
// later refuses this commit as a conflict. Without it a node that checked "not applied" and then
// ran the step after another node had applied it and later migrations too would run it again
// over their work (the plans' table got back a field a later migration had removed).
std::string step_guard(std::string_view name, Database db) {
  return fmt::format("LET $already_applied = (SELECT * FROM _migration:{}{});\n"
                     "IF $already_applied != [] THEN {{ THROW '{}'; }} END;\n",
                     name, history_suffix(db), kAppliedMeanwhile);
}

// BEGIN; [guard]; schema; seed; [history]; COMMIT;
StepText step_request(const std::vector<Section>& schema, const std::vector<Section>& seed,
                      const std::string* history, const std::string* guard = nullptr) {
  StepText step;
  std::string schema_text = join_sections(schema);
  std::string seed_text = join_sections(seed);
  if (guard) step.guard_results = result_count(*guard);
  step.schema_results = result_count(schema_text);
  step.seed_results = result_count(seed_text);
  step.text = "BEGIN;\n";
  if (guard) step.text += *guard;
  step.text += schema_text + seed_text;
  if (history) step.text += *history;
  step.text += "COMMIT;\n";
  return step;
}

// Judges the response of a step the way the migration reports its failures.
Result<void> judge(const Migration& m, Database db, const StepText& step,
                   std::expected<docdb::Response, docdb::DbError> response) {
  std::string name(m.name());
  using P = Migration::Printing;
  // A step that lost to another node's commit is tried again by the caller: nothing to print.
  if (!response && response.error().code() == docdb::DbErrorCode::Conflict)
    return std::unexpected(Error::engine_named(ErrorCode::MigrationsFailedVerbose, response.error(), name));
  if (response) {
    for (std::size_t i = 0; i < response->size(); ++i)
      if (const auto& r = response->result(i); !r && r.error().code() == docdb::DbErrorCode::Conflict)
        return std::unexpected(Error::engine_named(ErrorCode::MigrationsFailedVerbose, r.error(), name));
  }
  if (!response) {
    switch (m.printing()) {
      case P::Init:
        std::cout << (db == Database::App ? "Migration2 App_Db error\n" : "Migration Node_DB error\n")
                  << engine_debug(response.error()) << "\n";
        break;
      case P::ErrorInIn:
        std::cout << fmt::format("Error in in Migration `{}`: {}\n", name, engine_debug(response.error()));
        break;
      case P::MigrationErrorOnRequest:
      case P::RefreshToken:
        std::cout << "Migration error:  " << engine_debug(response.error()) << "\n";
        break;
      case P::None:
        break;
    }
    return std::unexpected(Error::engine_named(ErrorCode::MigrationsFailedVerbose, response.error(), name));
  }
  auto errors_map = response->take_errors();
  if (errors_map.empty()) return {};
  // Another node applied the migration since it was checked: nothing was changed, nothing to
  // print; the caller finds the history row.
  for (std::size_t i = 0; i < step.guard_results; ++i) {
    if (auto it = errors_map.find(i);
        it != errors_map.end() && it->second.display().find(kAppliedMeanwhile) != std::string::npos)
      return std::unexpected(Error::text_named(ErrorCode::MigrationsFailedVerbose, name, std::string(kAppliedMeanwhile)));
  }
  // The migration's own statements, numbered as the migration lists them (the guard's results
  // only mark the transaction failed).
  std::vector<std::pair<std::size_t, docdb::DbError>> errors;
  for (auto& [i, e] : errors_map)
    if (i >= step.guard_results) errors.emplace_back(i - step.guard_results, std::move(e));
  // The statement that failed, not the ones that were skipped because of it.
  std::size_t first = 0;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i].second.code() != docdb::DbErrorCode::FailedTransaction) {
      first = i;
      break;
    }
  }
  if (errors.empty()) return std::unexpected(Error::engine_named(ErrorCode::MigrationsFailedVerbose, errors_map.begin()->second, name));
  const auto& [index, error] = errors[first];
  if (index >= step.schema_results + step.seed_results) {
    // The history row itself failed: the whole step was rolled back, nothing is recorded.
    std::cerr << "Failed to write migration-history to the database. " << engine_debug(error) << "\n";
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, error));
  }
  if (index >= step.schema_results) {
    return std::unexpected(Error::engine_named(ErrorCode::DatabaseSeedFailed, error, name));
  }
  if (m.statement_failure() == Migration::StatementFailure::FirstAsVerbose) {
    Error e = Error::engine_named(ErrorCode::MigrationsFailedVerbose, error, name);
    switch (m.printing()) {
      case P::Init:
        std::cout << (db == Database::App ? "Migration App_Db error\n" : "Migration Node_DB error\n")
                  << engine_debug(error) << "\n";
        break;
      case P::ErrorInIn:
        std::cout << fmt::format("Error in in Migration `{}`: {}\n", name, statement_errors_details(errors));
        break;
      case P::RefreshToken:
        std::cout << "Migration error: " << e.pretty_debug_form() << "\n";
        break;
      default:
        break;
    }
    return std::unexpected(std::move(e));
  }
  return std::unexpected(
      Error::text_named(ErrorCode::MigrationsFailedWithDetails, name, statement_errors_details(errors)));
}

Result<void> send_step(const Migration& m, Database db, const StepText& step) {
  auto client = client_for(db);
  if (!client) return std::unexpected(client.error());
  if (g_step_hook) g_step_hook(m.name(), db);
  return judge(m, db, step, client->query(step.text));
}

Result<bool> applied(std::string_view name, Database db) {
  auto client = client_for(db);
  if (!client) return std::unexpected(client.error());
  auto row = client->select(docdb::RecordId{"_migration", std::string(name) + std::string(history_suffix(db))});
  if (!row) return std::unexpected(Error::engine(ErrorCode::QueryFailed, row.error()));
  return !row->is_nullish();
}

}  // namespace

std::string_view history_suffix(Database db) noexcept {
  return db == Database::App ? "_APP_DB" : "_NODE_DB";
}

void set_step_hook(StepHook hook) {
  g_step_hook = hook;
}

std::string history_statements(std::string_view name, Database db) {
  return fmt::format(
      "DEFINE TABLE IF NOT EXISTS _migration SCHEMAFULL;\n"
      "DEFINE FIELD IF NOT EXISTS time ON TABLE _migration TYPE object DEFAULT {{}};\n"
      "DEFINE FIELD IF NOT EXISTS time.created ON TABLE _migration TYPE datetime DEFAULT time::now();\n"
      "DEFINE FIELD IF NOT EXISTS time.updated ON TABLE _migration TYPE datetime VALUE time::now();\n"
      "INSERT IGNORE INTO _migration (id) VALUES('{}{}');\n",
      name, history_suffix(db));
}

// ---- the operations shared by every migration ----

Result<void> Migration::migrate_app_db(const TrackedDatabase& options, std::string_view domain) const {
  return send_step(*this, Database::App, step_request(app_db_schema(domain, options), {}, nullptr));
}

Result<void> Migration::migrate_node_db(const TrackedDatabase& options) const {
  auto schema = node_db_schema(options);
  if (schema.empty() && !node_step_sends_request()) return {};
  return send_step(*this, Database::Node, step_request(schema, {}, nullptr));
}

Result<void> Migration::seed_app_db(std::string_view domain) const {
  auto seed = app_db_seed(domain);
  if (seed.empty()) return {};
  StepText step = step_request({}, seed, nullptr);
  step.seed_results = step.schema_results + step.seed_results;
  step.schema_results = 0;
  return send_step(*this, Database::App, step);
}

Result<void> Migration::seed_node_db() const {
  return {};
}

Result<bool> Migration::is_applied_app_db() const {
  return applied(name(), Database::App);
}
Result<bool> Migration::is_applied_node_db() const {
  return applied(name(), Database::Node);
}

Result<std::string> Migration::app_db_script(std::string_view domain, const TrackedDatabase& options) const {
  if (auto custom = app_db_script_sections(domain, options)) return script_block(name(), Database::App, *custom);
  auto sections = app_db_schema(domain, options);
  for (auto& s : app_db_seed(domain)) sections.push_back(std::move(s));
  return script_block(name(), Database::App, sections);
}

Result<std::string> Migration::node_db_script(const TrackedDatabase& options) const {
  return script_block(name(), Database::Node, node_db_schema(options));
}

// ---- running ----

Result<void> run_migration(const Migration& migration, std::string_view database_name, const TrackedDatabase& options,
                           std::string_view domain) {
  Database db;
  if (database_name == "app_db")
    db = Database::App;
  else if (database_name == "node_db")
    db = Database::Node;
  else
    return std::unexpected(Error::text_named(ErrorCode::MigrationsErrorUnknownDatabase, std::string(migration.name()),
                                             std::string(database_name)));
  std::string history = history_statements(migration.name(), db);
  std::string guard = step_guard(migration.name(), db);
  StepText step = db == Database::App ? step_request(migration.app_db_schema(domain, options),
                                                     migration.app_db_seed(domain), &history, &guard)
                                      : step_request(migration.node_db_schema(options), {}, &history, &guard);
  return send_step(migration, db, step);
}

namespace {

std::string running_line(std::string_view name) {
  return fmt::format("  {} {} {}\n", term::paint("•", term::bold(term::Color::White)),
                     term::paint("Running migration: ", term::bold(term::Color::Cyan)), name);
}

std::string outcome_line(Database db, bool ok) {
  std::string_view label = db == Database::App ? "Application-Database:" : "Node-Database:";
  return fmt::format("    {} {} {}\n", term::paint("•", term::bold(ok ? term::Color::Green : term::Color::Red)),
                     term::paint(label, term::bold(term::Color::Cyan)),
                     ok ? term::paint("Applied", term::bold(term::Color::Green))
                        : term::paint("Failed", term::bold(term::Color::White)));
}

}  // namespace

namespace {

// A database may be shared by several nodes starting together (the application database always
// can be, the node database when it is the same store). A step fails whole (one transaction), so
// when it fails and another node has applied the migration meanwhile, the step is done: the loser
// may have seen that node's commit as a conflict or, reading after it, as a statement refused (a
// record or definition already there). A step that lost to a commit while the migration is still
// unapplied is tried again.
Result<void> run_step(const Migration& m, Database db, const TrackedDatabase& options, std::string_view domain) {
  for (int attempt = 1;; ++attempt) {
    auto r = run_migration(m, db == Database::App ? "app_db" : "node_db", options, domain);
    if (r) return r;
    auto applied_meanwhile = db == Database::App ? m.is_applied_app_db() : m.is_applied_node_db();
    if (applied_meanwhile && *applied_meanwhile) return {};
    if (!wait_to_retry_lost_commit(r.error(), attempt)) return r;
  }
}

}  // namespace

Result<void> run_migrations_into(std::string_view domain, const TrackedDatabase& options, bool verbose,
                                 RunReport& report) {
  const bool app_on = options.app_db_migration.value;
  const bool node_on = options.node_db_migration.value;
  report = {};
  // The domain and the retention are written into schema texts: refuse them unless plain.
  if (auto c = check_start_options(domain, "kelv-localhost", options); !c) return c;
  if (verbose)
    report.text += fmt::format("{} {}\n", term::paint("§", term::bold(term::Color::Blue)),
                               term::paint("Database migrations", term::bold(term::Color::White)));
  std::optional<Error> failure;
  for (const auto& m : migration_registry()) {
    auto app_applied = m->is_applied_app_db();
    if (!app_applied) return std::unexpected(app_applied.error());
    auto node_applied = m->is_applied_node_db();
    if (!node_applied) return std::unexpected(node_applied.error());
    if (verbose && (!*app_applied || !*node_applied)) report.text += running_line(m->name());
    if (app_on && !*app_applied) {
      auto r = run_step(*m, Database::App, options, domain);
      // The failure line is printed whatever `verbose` says: a failure must never go unseen.
      if (!r) {
        report.text += outcome_line(Database::App, false);
        failure = r.error();
        break;
      }
      if (verbose) report.text += outcome_line(Database::App, true);
    }
    // Each database's switch decides its own steps: a node step waits only for an application
    // step of the same migration that ran and failed (the run has stopped then), never for one
    // that is switched off.
    if (node_on && !*node_applied) {
      auto r = run_step(*m, Database::Node, options, domain);
      if (!r) {
        report.text += outcome_line(Database::Node, false);
        failure = r.error();
        break;
      }
      if (verbose) report.text += outcome_line(Database::Node, true);
    }
  }
  if (app_on || node_on) report.printed = true;
  if (failure) return std::unexpected(*failure);
  return {};
}

Result<void> run_migrations(std::string_view domain, const TrackedDatabase& options, bool verbose) {
  RunReport report;
  auto r = run_migrations_into(domain, options, verbose, report);
  // A report with nothing in it (no verbose lines, no failure) prints nothing: its line break alone
  // was a stray empty line between the start line and the listening block.
  if (report.printed && !report.text.empty()) std::cout << report.text << "\n" << std::flush;
  return r;
}

// ---- scripts ----

std::string banner(std::string_view title) {
  return fmt::format(
      "\n        -- ------------------------------\n        -- {}\n"
      "        -- ------------------------------\n        \n",
      title);
}

std::string script_block(std::string_view name, Database db, const std::vector<Section>& sections) {
  std::string out = banner(fmt::format("START MIGRATION: {}", name));
  out += fmt::format("let $migration_exist = (SELECT * FROM _migration:{}{});\n", name, history_suffix(db));
  out += "                        IF $migration_exist = [] THEN {\n";
  for (const auto& s : sections) {
    if (!s.title.empty()) out += banner(s.title);
    for (const auto& st : s.statements) {
      out += st;
      out += '\n';
    }
  }
  // The same history row as the runner writes, so an imported store is not migrated again.
  out += history_statements(name, db);
  out += "} END;\n";
  out += banner(fmt::format("END MIGRATION: {}", name));
  return out;
}

std::string empty_node_db_script(std::string_view name) {
  return script_block(name, Database::Node, {});
}

Result<ScriptTexts> migration_script_texts(std::string_view domain, const TrackedDatabase& options, bool app_db,
                                           bool node_db) {
  if (auto c = check_start_options(domain, "kelv-localhost", options); !c) return std::unexpected(c.error());
  ScriptTexts texts;
  std::string header = banner("OPTIONS") + "OPTION IMPORT;\n";
  if (app_db) texts.app_db = header;
  if (node_db) texts.node_db = header;
  for (const auto& m : migration_registry()) {
    if (app_db) {
      auto t = m->app_db_script(domain, options);
      if (!t) return std::unexpected(t.error());
      *texts.app_db += *t + "\n";
    }
    if (node_db) {
      auto t = m->node_db_script(options);
      if (!t) return std::unexpected(t.error());
      *texts.node_db += *t + "\n";
    }
  }
  return texts;
}

Result<void> write_migration_script(const TrackedDatabase& options, std::string_view domain) {
  const auto& app_out = options.app_db_migration_script_out.value;
  const auto& node_out = options.node_db_migration_script_out.value;
  auto texts = migration_script_texts(domain, options, app_out.has_value(), node_out.has_value());
  if (!texts) return std::unexpected(texts.error());
  auto write = [](const std::string& path, const std::string& text) -> Result<void> {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file)
      return std::unexpected(Error::text(ErrorCode::MigrationsFailed, "Failed to write migration script " + path));
    return {};
  };
  if (app_out) {
    if (auto r = write(*app_out, *texts->app_db); !r) return r;
  }
  if (node_out) {
    if (auto r = write(*node_out, *texts->node_db); !r) return r;
  }
  return {};
}

}  // namespace kelv::db::migrations
