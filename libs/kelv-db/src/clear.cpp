/*
 * Wipes the application database, the node database or both by sending each a generated
 * transaction that drops a fixed list of tables. clear_database calls clear_database_listing,
 * which sends the text from clear_request through the clients held in db.cpp and gathers one
 * coloured result line per database. Those clients must be installed before a clear is asked for;
 * init_db installs them, clears, and only then runs the migrations.
 */
#include "kelv-db/clear.h"

#include <fmt/format.h>

#include <array>
#include <iostream>

#include "kelv-db/db.h"
#include "kelv-db/migrations.h"
#include "support/term.h"

namespace kelv::db {

namespace term = support::term;

namespace {

// A table left out of this list survives a clear. _migration is dropped with the rest, so the
// migration history disappears together with the tables it describes.
constexpr std::array<std::string_view, 41> kAppTables = {
    "application_version_has_regions",
    "application_has_versions",
    "project_has_applications",
    "application_pipeline",
    "project_region",
    "organization_region",
    "region_has_applications",
    "node",
    "organization",
    "project",
    "organization_has_projects",
    "application",
    "application_version",
    "application_region",
    "region",
    "pipeline",
    "_migration",
    "application_deployment_counter",
    "application_state",
    "application_region_has_states",
    "application_execution",
    "aggregated_app_execution_history",
    "account",
    "account_has_organizations",
    "refresh_tokens",
    "account_has_refresh_tokens",
    "audit",
    "cronjob_has_history",
    "application_region_has_cronjobs",
    "cronjob_history",
    "cronjob",
    "long_running",
    "application_region_has_long_running",
    "billing_package",
    "application_counter",
    "application_region_has_jobs",
    "job_history",
    "job",
    "job_has_history",
    "application_cronjob_counter",
    "application_job_counter",
};

constexpr std::array<std::string_view, 5> kNodeTables = {"log", "metric", "metric_value", "metric_histogram_value",
                                                         "_migration"};

// The engine's error is added only to a failed line in verbose mode; otherwise the line says just
// that the clear failed.
std::string line(std::string_view label, bool ok, const std::optional<docdb::DbError>& error, bool verbose) {
  std::string out = fmt::format("    {} {} {}", term::paint("•", term::bold(term::Color::Red)),
                                term::paint(label, term::bold(term::Color::Cyan)),
                                term::paint(ok ? "Cleared" : "Failed to clear", term::bold(term::Color::White)));
  if (!ok && verbose && error) out += " " + engine_debug(*error);
  out += "\n";
  return out;
}

}  // namespace

std::span<const std::string_view> app_db_clear_tables() {
  return kAppTables;
}
std::span<const std::string_view> node_db_clear_tables() {
  return kNodeTables;
}

// The whole clear is one transaction, and IF EXISTS lets it run on a store that has no tables yet.
// With three registered migrations, a node clear in shared mode gives four REMOVE TABLE statements
// and three DELETE statements; in separate mode it gives five REMOVE TABLE statements.
std::string clear_request(bool app_db, bool shared_mode) {
  std::string text = "BEGIN;\n";
  if (app_db) {
    for (auto t : kAppTables) text += fmt::format("REMOVE TABLE IF EXISTS {};\n", t);
  } else {
    for (auto t : kNodeTables) {
      if (t == "_migration" && shared_mode) {
        // The application database's history shares this table: remove only the node rows.
        for (const auto& m : migrations::migration_registry())
          text += fmt::format("DELETE type::thing('_migration', '{}_NODE_DB');\n", m->name());
      } else {
        text += fmt::format("REMOVE TABLE IF EXISTS {};\n", t);
      }
    }
  }
  text += "COMMIT;\n";
  return text;
}

Result<std::string> clear_database_listing(bool app_db_clear, bool node_db_clear, bool verbose) {
  std::string listing;
  if (!app_db_clear && !node_db_clear) return listing;
  listing = fmt::format("{} {}\n", term::paint("§", term::bold(term::Color::Blue)),
                        term::paint("Clear database", term::bold(term::Color::White)));
  const bool shared = database_mode() == DatabaseMode::Shared;
  // Holds the first failed query, so that the second database is still tried and listed before the
  // error is returned.
  std::optional<Error> failure;
  // Returns an error only when there is no client to ask. A failed query is recorded in failure
  // and still gets its line in the listing.
  auto clear_one = [&](bool app) -> Result<void> {
    auto client = app ? get_db() : get_node_db();
    if (!client) return std::unexpected(client.error());
    std::optional<docdb::DbError> error;
    auto response = client->query(clear_request(app, shared));
    // A request that was answered can still contain a failed statement, so check() is needed as
    // well as the test of the response.
    if (!response)
      error = response.error();
    else if (auto c = response->check(); !c)
      error = c.error();
    std::string_view label = app ? "Application-Database:" : "Node-Database:";
    listing += line(label, !error, error, verbose);
    if (error && !failure) failure = Error::engine(ErrorCode::QueryFailed, *error);
    return {};
  };
  if (app_db_clear)
    if (auto r = clear_one(true); !r) return std::unexpected(r.error());
  if (node_db_clear)
    if (auto r = clear_one(false); !r) return std::unexpected(r.error());
  if (failure) {
    // The listing is still shown; the caller decides to stop.
    std::cout << listing << "\n" << std::flush;
    return std::unexpected(*failure);
  }
  return listing;
}

Result<void> clear_database(bool app_db_clear, bool node_db_clear, bool verbose) {
  if (!app_db_clear && !node_db_clear) return {};
  auto listing = clear_database_listing(app_db_clear, node_db_clear, verbose);
  if (!listing) return std::unexpected(listing.error());
  // Reached only on success: after a failed query the listing has already been printed by
  // clear_database_listing, and printing it here too would show it twice.
  std::cout << *listing << "\n" << std::flush;
  return {};
}

}  // namespace kelv::db
