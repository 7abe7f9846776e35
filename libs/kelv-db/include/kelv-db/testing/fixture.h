// Test support: a RocksDB store in a temporary folder and database options that point at it, for
// the database layer's tests and those of the libraries and the program on it (the runtime SQL
// interface, the seeded application database of the runtime's parts, the deploy services).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelv-db/db.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db::testing {

inline std::filesystem::path make_temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kelv-db-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

inline kelv::runtime_conf::TrackedDatabase options_for(const std::string& app_conn, const std::string& node_conn) {
  kelv::runtime_conf::TrackedDatabase o;
  o.app_db_conn.value = app_conn;
  o.node_db_conn.value = node_conn;
  o.app_db_capacity.value = 20;
  o.node_db_capacity.value = 20;
  o.app_db_namespace.value = "vesk";
  o.node_db_namespace.value = "vesk";
  o.app_db_name.value = "kelv";
  o.node_db_name.value = "kelv";
  o.app_db_migration.value = true;
  o.node_db_migration.value = true;
  o.app_db_maximum_number_of_applications_for_org.value = 50;
  o.node_db_delete_logs_older_than.value = "30d";
  return o;
}
// Both databases in one store.
inline kelv::runtime_conf::TrackedDatabase options_for(const std::string& conn) {
  return options_for(conn, conn);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelv::db::reset_databases();
    dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    conn = "rocksdb://" + (dir / "db-v2").string();
    options = options_for(conn, conn);
  }
  void TearDown() override {
    kelv::db::reset_databases();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Starts the database layer as the runtime does.
  void start(bool verbose = false) {
    kelv::db::reset_databases();
    auto r = kelv::db::init_db("127.0.0.1", "kelv-localhost", options, verbose);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  }
  std::filesystem::path dir;
  std::string conn;
  kelv::runtime_conf::TrackedDatabase options;
};

// A text run on the application database: whether every statement succeeded, the value of the
// last one, or the first error.
struct Outcome {
  bool ok;
  docdb::Value value;
  std::string error;
};

inline Outcome run(const std::string& text) {
  auto db = get_db();
  auto r = db->query(text);
  if (!r) return {false, {}, r.error().display()};
  if (auto c = r->check(); !c) return {false, {}, c.error().display()};
  auto v = r->take(r->size() - 1);
  return {true, v ? *v : docdb::Value(), ""};
}

}  // namespace kelv::db::testing
