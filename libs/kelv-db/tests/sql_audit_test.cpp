// The runtime's own audit records in the application database: links, absent optional texts.
#include "kelv-db/sql_audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/db.h"

namespace {

using namespace kelv::audit;

// Checks how audit posts become database values and how they are stored. The helper gives each
// post the same two actions, status and severity, so the tests vary just the resource and the
// actor. The value test calls the conversion directly and needs no store. The store test sends
// posts through DbAuditStore before and after the database is opened, then reads the row back to
// see that the converted form survived the schema.
AuditPost post_with(Resource resource, Actor actor) {
  AuditPost post;
  post.resource = std::move(resource);
  post.actor = std::move(actor);
  post.values = {ContextAction{"why", nullptr}, AddAction{"name", Json("x")}};
  post.status = Status::Failure;
  post.severity = Severity::Warning;
  return post;
}

TEST(SqlAuditValue, DatabaseFormLinksIdentifiersAndLeavesAbsentTextsOut) {
  auto user = kelv::db::audit_post_to_value(
      post_with(PathResource{"/x", "GET", std::nullopt, std::nullopt, std::nullopt}, UserActor{"abc", {}, {}, {}}));
  ASSERT_TRUE(user.has_value());
  // The plain text "abc" must turn into a link to account:abc, since a text and a record link are
  // not equal.
  EXPECT_EQ(user->field("actor").field("account_id"), docdb::bind_record("account", "abc"));
  EXPECT_EQ(user->field("actor").field("type"), docdb::Value(std::string("user")));
  EXPECT_TRUE(user->field("actor").field("session_id").is_none());
  // The PathResource was built with empty optionals. They must be absent from the value, not
  // stored as null.
  EXPECT_TRUE(user->field("resource").field("organization_id").is_none());
  EXPECT_TRUE(user->field("resource").field("project_id").is_none());
  EXPECT_EQ(user->field("status"), docdb::Value(std::string("Failure")));
  EXPECT_EQ(user->field("severity"), docdb::Value(std::string("Warning")));
  const auto* values = user->field("values").as_array();
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_TRUE((*values)[0].field("value").is_null());  // a JSON null inside an action stays null

  auto system = kelv::db::audit_post_to_value(post_with(InvalidResource{}, SystemActor{"runtime"}));
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->field("actor").field("identifier"), docdb::Value(std::string("runtime")));
  const auto* resource = system->field("resource").as_object();
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(resource->size(), 1u);  // only `type`

  auto custom = kelv::db::audit_post_to_value(post_with(CustomResource{"c", "o1", "p1"}, UnknownActor{}));
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->field("resource").field("organization_id"), docdb::bind_record("organization", "o1"));
  EXPECT_EQ(custom->field("resource").field("project_id"), docdb::bind_record("project", "p1"));
}

// Unlike fixtures that open the store in SetUp, this one leaves start() to the test, which needs
// the closed state first.
class SqlAuditStoreTest : public kelv::db::testing::StoreTest {};

TEST_F(SqlAuditStoreTest, RecordsAreWrittenToTheAuditTable) {
  // One store object is used on both sides of start(), so it has to look the database up per call
  // and not keep the result of its construction.
  kelv::db::DbAuditStore store;
  auto unavailable = store.create_audit(post_with(InvalidResource{}, SystemActor{"runtime"}));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().code(), AuditErrorCode::Unavailable);
  EXPECT_EQ(unavailable.error().display(), "Tried to use an uninitialised database");

  start();
  auto saved = store.create_audit(
      post_with(CustomResource{"deploy", "o1", std::nullopt}, ApiKeyActor{"acc", "key", {}, {}, {}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  auto rows = kelv::db::get_db()->query("SELECT * FROM audit")->take_list(0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.field("actor").field("account_id"), docdb::bind_record("account", "acc"));
  // The key identifier stays plain text, while the account identifier beside it becomes a link.
  EXPECT_EQ(row.field("actor").field("api_key_id"), docdb::Value(std::string("key")));
  EXPECT_EQ(row.field("resource").field("organization_id"), docdb::bind_record("organization", "o1"));
  // The project was not given, and writing and reading the row must not turn that into null.
  EXPECT_TRUE(row.field("resource").field("project_id").is_none());
  EXPECT_EQ(row.field("status"), docdb::Value(std::string("Failure")));
}

}  // namespace
