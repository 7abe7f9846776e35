// The database settings of the benchmarks that run a node in their process: both stores at one
// address, migrated, under the runtime's default names and limits.
#pragma once

#include <string>

#include "kelv-db/db.h"

namespace bench {

inline kelv::runtime_conf::TrackedDatabase store_options(const std::string& conn) {
  kelv::runtime_conf::TrackedDatabase o;
  o.app_db_conn.value = o.node_db_conn.value = conn;
  o.app_db_capacity.value = o.node_db_capacity.value = 20;
  o.app_db_namespace.value = o.node_db_namespace.value = "vesk";
  o.app_db_name.value = o.node_db_name.value = "kelv";
  o.app_db_migration.value = o.node_db_migration.value = true;
  o.app_db_maximum_number_of_applications_for_org.value = 50;
  o.node_db_delete_logs_older_than.value = "30d";
  return o;
}

}  // namespace bench
