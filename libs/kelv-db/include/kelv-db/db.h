// The process-wide clients of the two platform databases and their start-up.
//
// The application database (`app_db`) and the node database (`node_db`) are two logical
// databases of the embedded engine. `init_db` connects them once per process and publishes how
// they are served (`DatabaseMode`); every later operation takes its client from `get_db` /
// `get_node_db`. When both addresses are the same text the node database is served by the
// application database's client (`Shared`), otherwise by a client of its own (`Separate`). The
// engine keeps one open store per path per process, so two clients of one path share it.
//
// Thread safety: the accessors may be called from any thread; they hold the state's read lock
// only while they copy a client handle. `init_db` runs once, before other users exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "docdb/client.h"
#include "kelv-db/error.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db {

using TrackedDatabase = kelv::runtime_conf::TrackedDatabase;

enum class DatabaseMode : std::uint8_t { Uninitialized = 0, Separate = 1, Shared = 2 };

// The application database's client, or DatabaseIsNotIntialized before `init_db` published it.
Result<docdb::Client> get_db();
// The node database's client (the application client in the shared mode).
Result<docdb::Client> get_node_db();
DatabaseMode database_mode();
// Changes whenever `init_db` or `reset_databases` replaces the clients, so that a writer keeping
// what it wrote in memory can tell that its store is another one now.
std::uint64_t node_db_generation();

// Opens both databases, clears them when asked, runs the migrations and records the region:
//   0. checks the region, the domain and the log retention text (outside text never reaches a
//      query unchecked: region and domain must be made of [A-Za-z0-9_.-], the retention must be a
//      duration literal such as 30d);
//   1. refuses to start over a folder that holds an older store it cannot read (see
//      storage_move.h);
//   2.-6. connects, signs in (when user and password are both set; one of them alone is a
//      warning), selects namespace and database, publishes the mode;
//   7. clears (app-db-clear / node-db-clear), 8. runs the migrations, 9. writes the region row.
// `region` is "provider-region", e.g. "kelv-localhost"; `domain` is the server's domain option.
Result<void> init_db(std::string_view domain, std::string_view region, const TrackedDatabase& options, bool verbose);

// Drops both clients and returns to `Uninitialized` (tests, and orderly shutdown: the store is
// closed once no client of it is left).
void reset_databases();

// The checks of step 0, on their own.
Result<void> check_start_options(std::string_view domain, std::string_view region, const TrackedDatabase& options);

// Provider and region names of a region text: "kelv-localhost" gives {"Kelv", "Localhost"}.
struct RegionNames {
  std::string provider;
  std::string region;
};
Result<RegionNames> region_names(std::string_view region);

// True when `text` is made only of ASCII letters, digits, '_', '.' and '-' and is not empty.
bool is_plain_identifier(std::string_view text) noexcept;

}  // namespace kelv::db
