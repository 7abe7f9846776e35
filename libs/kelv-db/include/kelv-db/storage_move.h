// The older file-based store (folder `db` beside `db-v2`).
//
// This engine cannot read the former storage format, so the content of such a store cannot be
// moved here. What is kept: the test that tells whether an older store stands where the move
// would apply, the rewrite of an exported dump (`sanitize_dump`, for dumps exported by other
// means), and a start-up that stops with a message instead of silently starting empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-db/error.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db {

struct StoragePaths {
  std::string v2_address;         // app-db-conn as configured
  std::string v1_connection;      // every "db-v2" replaced by "db"
  std::filesystem::path v2_path;  // after the first "://", up to the next "://"
  std::filesystem::path v1_path;
};
StoragePaths storage_paths(std::string_view app_db_conn);
// The text after the first "://" up to the next "://" (empty without "://").
std::string address_path(std::string_view address);

// The folder of an older store that would have to be moved, or nothing. Only considered when both
// addresses are equal and app-db-conn was not configured; an absent or empty folder, or a folder
// that is already a store of ours, is no old store.
std::optional<std::filesystem::path> old_store_to_move(const kelv::runtime_conf::TrackedDatabase& options);

// Stops start-up (MigrationsFailed naming the folder and the way around it) when an old store
// stands in the way; success otherwise.
Result<void> check_old_store(const kelv::runtime_conf::TrackedDatabase& options);

// Rewrites an exported dump so that it imports without relation conflicts: definitions (minus the
// in/out and array-element field definitions), then node data, then edge data.
std::string sanitize_dump(std::string_view dump);

}  // namespace kelv::db
