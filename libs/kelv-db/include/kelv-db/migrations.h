// The dated schema migrations of both databases, their runner and the script export.
//
// Every migration is a stateless object with the nine operations of `Migration`. Its statement
// texts are kept as C++ raw strings next to the migration (src/migrations/m_<date>_<name>.cpp):
// the same text serves the live step and the exported script, and the texts that depend on
// options (domain, retention, application limit) are built by the same code in both cases.
//
// Atomicity: for one migration and one database the runner sends ONE request,
//   BEGIN; <schema statements>; <seed statements>; <history row>; COMMIT;
// so a migration is either fully applied and recorded, or not at all (a process killed in the
// middle leaves nothing of it). The runner stops at the first failed migration, so no migration
// ever runs out of order; the node step of a migration runs only when its application step is
// applied. The exported scripts write the same history rows inside their guards, so a store built
// from them is not migrated again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-db/db.h"
#include "kelv-db/error.h"

namespace kelv::db::migrations {

// A titled group of statements; each entry of `statements` is exactly one statement.
struct Section {
  std::string title;
  std::vector<std::string> statements;
};

enum class Database { App, Node };
// "_APP_DB" / "_NODE_DB".
std::string_view history_suffix(Database db) noexcept;

class Migration {
 public:
  virtual ~Migration() = default;

  // 1. The recorded name, e.g. "2025_04_16_init".
  virtual std::string_view name() const = 0;
  // 2./3. The script blocks of the export (framed, guarded, with the history row).
  virtual Result<std::string> app_db_script(std::string_view domain, const TrackedDatabase& options) const;
  virtual Result<std::string> node_db_script(const TrackedDatabase& options) const;
  // 4.-7. The steps, each sent on its own in one BEGIN…COMMIT frame (the runner uses
  // `run_migration`, which sends a migration's steps and its history row as one transaction).
  Result<void> migrate_app_db(const TrackedDatabase& options, std::string_view domain) const;
  Result<void> migrate_node_db(const TrackedDatabase& options) const;
  Result<void> seed_app_db(std::string_view domain) const;
  Result<void> seed_node_db() const;
  // 8./9. Whether the history of that database records this migration.
  Result<bool> is_applied_app_db() const;
  Result<bool> is_applied_node_db() const;

  // The statement groups behind the operations.
  virtual std::vector<Section> app_db_schema(std::string_view domain, const TrackedDatabase& options) const = 0;
  virtual std::vector<Section> app_db_seed(std::string_view /*domain*/) const { return {}; }
  virtual std::vector<Section> node_db_schema(const TrackedDatabase& /*options*/) const { return {}; }
  // Whether the node step sends a request even without statements (an empty transaction).
  virtual bool node_step_sends_request() const { return false; }
  // The sections of the application script when they differ from schema + seed (order).
  virtual std::optional<std::vector<Section>> app_db_script_sections(std::string_view /*domain*/,
                                                                     const TrackedDatabase& /*options*/) const {
    return std::nullopt;
  }
  // How a failed step is reported (messages and variants differ between migrations).
  enum class StatementFailure { FirstAsVerbose, AllAsDetails };
  enum class Printing { None, Init, ErrorInIn, MigrationErrorOnRequest, RefreshToken };
  virtual StatementFailure statement_failure() const { return StatementFailure::AllAsDetails; }
  virtual Printing printing() const { return Printing::None; }
};

using MigrationList = std::vector<std::unique_ptr<Migration>>;

// All 24 migrations in the fixed registry order (not the date order).
MigrationList migration_registry();

// The history statements that record `name` in one database.
std::string history_statements(std::string_view name, Database db);

// Runs one migration on "app_db" or "node_db" (any other name: MigrationsErrorUnknownDatabase):
// its steps and its history row in one transaction.
Result<void> run_migration(const Migration& migration, std::string_view database_name, const TrackedDatabase& options,
                           std::string_view domain);

// Runs every migration not yet recorded, application step before node step, and prints the report
// ("§ Database migrations", one line per step) when either migration switch is on.
Result<void> run_migrations(std::string_view domain, const TrackedDatabase& options, bool verbose);
// The same, returning the report text instead of printing it (empty optional: nothing printed).
struct RunReport {
  std::string text;
  bool printed = false;
};
Result<void> run_migrations_into(std::string_view domain, const TrackedDatabase& options, bool verbose,
                                 RunReport& report);

// The banner of a title (five lines) and the frame of one migration's block.
std::string banner(std::string_view title);
std::string script_block(std::string_view name, Database db, const std::vector<Section>& sections);
// The block of a database step without statements.
std::string empty_node_db_script(std::string_view name);

// Writes the migration scripts named by app-db-migration-script-out / node-db-migration-script-out.
Result<void> write_migration_script(const TrackedDatabase& options, std::string_view domain);
// The two script texts (each only when asked for).
struct ScriptTexts {
  std::optional<std::string> app_db;
  std::optional<std::string> node_db;
};
Result<ScriptTexts> migration_script_texts(std::string_view domain, const TrackedDatabase& options, bool app_db,
                                           bool node_db);

// A hook called before each migration step is sent (tests use it to stop a process mid-run).
using StepHook = void (*)(std::string_view migration, Database db);
void set_step_hook(StepHook hook);

}  // namespace kelv::db::migrations
