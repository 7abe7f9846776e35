/*
 * Starts a store, checks the migration history and the seeded rows by query, then starts again and
 * requires an identical export. query_value yields a default value after a failed query or take
 * instead of ending the test, so the history is asserted to be an array before its size is read.
 */
#include <gtest/gtest.h>

#include "docdb/client.h"
#include "kelv-db/testing/fixture.h"
#include "kelv-db/migrations.h"

namespace kelv::db {
namespace {

using testing::StoreTest;

docdb::Value query_value(const std::string& text) {
  auto db = get_db();
  EXPECT_TRUE(db.has_value());
  auto r = db->query(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) return {};
  auto v = r->take(r->size() - 1);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : docdb::Value();
}

std::string schema_text() {
  auto db = get_db();
  return db ? db->export_text() : std::string();
}

TEST_F(StoreTest, EmptyStoreGetsBothSchemasAndSeedsAndSecondStartChangesNothing) {
  start();
  EXPECT_EQ(database_mode(), DatabaseMode::Shared);
  auto history = query_value("SELECT VALUE record::id(id) FROM _migration;");
  ASSERT_NE(history.as_array(), nullptr);
  // A migration that adds a row to _migration changes this number.
  EXPECT_EQ(history.as_array()->size(), 48u);
  // Seeds and plans.
  EXPECT_EQ(query_value("SELECT VALUE name FROM organization:`00000000-0000-0000-0000-000000000000`;").render(),
            "['Kelv developer']");
  EXPECT_EQ(query_value("SELECT VALUE record::id(id) FROM billing_package ORDER BY id;").render(),
            "['basic', 'crew', 'growth', 'kelv', 'solo']");
  EXPECT_EQ(query_value("SELECT VALUE record::id(billing_package) FROM organization ORDER BY id;").render(),
            "['kelv', 'kelv']");
  EXPECT_EQ(query_value("SELECT name, provider FROM region:`kelv-localhost`;").render(),
            "[{ name: 'Localhost', provider: 'Kelv' }]");
  std::string first = schema_text();
  // schema_text gives an empty string without a database, and two empty exports would compare
  // equal below.
  ASSERT_FALSE(first.empty());

  start();
  EXPECT_EQ(schema_text(), first);
}

}  // namespace
}  // namespace kelv::db
