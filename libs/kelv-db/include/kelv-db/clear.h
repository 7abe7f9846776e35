// Clearing the databases on request (options app-db-clear and node-db-clear).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelv-db/error.h"

namespace kelv::db {

// The tables removed from the application database, in removal order (41).
std::span<const std::string_view> app_db_clear_tables();
// The tables removed from the node database, in removal order (log, metrics, _migration).
std::span<const std::string_view> node_db_clear_tables();

// The request text that clears one database. In the shared mode the node database lives in the
// application database, so its clear removes only the node history rows of `_migration`, never
// the application's.
std::string clear_request(bool app_db, bool shared_mode);

// Removes the tables, prints the listing ("§ Clear database" and one line per database) to
// standard output and returns. A failed clear is an error: start-up must not go on to migrate a
// half-cleared database (the listing is printed first, with the failure line).
Result<void> clear_database(bool app_db_clear, bool node_db_clear, bool verbose);
// The same, returning the listing instead of printing it.
Result<std::string> clear_database_listing(bool app_db_clear, bool node_db_clear, bool verbose);

}  // namespace kelv::db
