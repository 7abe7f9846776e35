// What the migrated schema does by itself: events, functions, assertions and unique indexes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/migrations.h"

namespace kelv::db {
namespace {

using testing::Outcome;
using testing::run;

// Runs statements against a started store and checks what the schema computes, refuses or changes
// without help from application code. The fixture opens the store right after the base set-up, so
// the first statement of a test already meets the tables, functions and events. Statements go
// through the fixture's run, whose outcome carries a success flag, an error text and a value.
// Refusals are read from the flag. Results are mostly compared as rendered text, which also pins
// key order and the difference between NULL and NONE.
class SchemaTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    start();
  }
};

TEST_F(SchemaTest, AssertionsAndUniqueIndexesRefuseBadRows) {
  EXPECT_FALSE(run("CREATE node:x SET node_version = '1', region = 'r', node_id = 'x', status = 'Sleeping', "
                   "configuration = {};")
                   .ok);
  // The configuration holds a nested key the schema cannot know in advance, so this also shows
  // that free-form objects are kept open.
  EXPECT_TRUE(
      run("CREATE node:y SET node_version = '1', region = 'r', node_id = 'y', status = 'Active', configuration = "
          "{ anything: { goes: 1 } }, ip_addresses = [];")
          .ok);
  // 'Other' is not an accepted token type. The next statement leaves the type out and gets the
  // default instead.
  EXPECT_FALSE(run("CREATE refresh_tokens SET account_id = account:x, created_at = time::now(), expires_at = "
                   "time::now(), refresh_token = 't', token_type = 'Other';")
                   .ok);
  auto token =
      run("CREATE refresh_tokens SET account_id = account:x, created_at = time::now(), expires_at = time::now(), "
          "refresh_token = 't', ci_scope = { organization_id: 'o', project_id: 'p' } RETURN name, token_type, "
          "revoked;");
  ASSERT_TRUE(token.ok) << token.error;
  // The statement sets none of these three fields, so the values come from the schema: name is
  // NULL and not NONE, revoked is false, the type is 'Access'. Rendering sorts the keys, which is
  // why the order differs from the RETURN clause.
  EXPECT_EQ(token.value.render(), "[{ name: NULL, revoked: false, token_type: 'Access' }]");
  EXPECT_TRUE(run("CREATE log SET node_version = '1', node_id = 'n', node_name = 'n', unique_hash = 'u', severity = "
                  "'INFO', timestamp = time::now(), body = 'b', attributes = [], request_id = 1;")
                  .ok);
  EXPECT_FALSE(run("CREATE log SET node_version = '1', node_id = 'n', node_name = 'n', unique_hash = 'u', severity = "
                   "'info', timestamp = time::now(), body = 'b', attributes = [], request_id = 1;")
                   .ok);
  // Empty strings pass for unit, description and metrics_type; the schema asks for no text in
  // them.
  EXPECT_TRUE(run("CREATE metric SET node_version = '1', node_id = 'n', node_name = 'n', name = 'm', unit = '', "
                  "description = '', metrics_type = '', attributes = [];")
                  .ok);
  // One edge per pair.
  EXPECT_FALSE(run("RELATE organization:`00000000-0000-0000-0000-000000000000`->organization_has_projects->project:`"
                   "00000000-0000-0000-0000-000000000000`;")
                   .ok);
}

// An access token has no CI scope: the nested fields of an absent optional object must not be
// checked.
TEST_F(SchemaTest, TokenWithoutCiScope) {
  auto token =
      run("CREATE refresh_tokens SET account_id = account:x, created_at = time::now(), expires_at = time::now(), "
          "refresh_token = 't' RETURN token_type;");
  ASSERT_TRUE(token.ok) << token.error;
  EXPECT_EQ(token.value.render(), "[{ token_type: 'Access' }]");
}

// Covers the three ways through the function: a local address comes back as it is, a true flag
// returns the bare domain, and otherwise a label is put in front of the domain.
TEST_F(SchemaTest, SubdomainFunction) {
  auto local = run("RETURN fn::generate_subdomain('shop', '127.0.0.1', false);");
  ASSERT_TRUE(local.ok) << local.error;
  EXPECT_EQ(local.value.render(), "'127.0.0.1'");
  EXPECT_EQ(run("RETURN fn::generate_subdomain('shop', 'example.com', true);").value.render(), "'example.com'");
  auto label = run("RETURN fn::generate_subdomain('shop', 'example.com', false);");
  ASSERT_TRUE(label.ok) << label.error;
  const std::string text = *label.value.as_string();
  // The label has 10 characters and the suffix with its dot has 12, so the whole name has 22.
  EXPECT_EQ(text.size(), 10 + std::string(".example.com").size()) << text;
  EXPECT_TRUE(text.ends_with(".example.com"));
  // The same arguments must give the same name again, so the label has to be derived from them and
  // not drawn at random.
  EXPECT_EQ(run("RETURN fn::generate_subdomain('shop', 'example.com', false);").value, label.value);
}

TEST_F(SchemaTest, AuditRowsFormAHashChain) {
  // The same text is run twice with a fixed timestamp, so the two rows can differ only in what the
  // database adds by itself.
  const std::string row =
      "CREATE audit CONTENT { resource: { type: 'Path', path: '/x' }, actor: { type: 'System', identifier: 'k' }, "
      "values: [], status: 'ok', severity: 'INFO', timestamp: '2026-01-01T00:00:00Z' } RETURN id;";
  auto first = run(row);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(run(row).ok);
  // The statement sets neither time.created nor integrity_hash; both are filled in by the schema.
  // SELECT VALUE gives a flat list of hashes, oldest first.
  auto hashes = run("SELECT VALUE integrity_hash FROM audit ORDER BY time.created;");
  ASSERT_EQ(hashes.value.as_array()->size(), 2u);
  for (const auto& h : *hashes.value.as_array()) {
    // A missing hash would give a null pointer here, so the test has to stop before the next line
    // dereferences it.
    ASSERT_NE(h.as_string(), nullptr);
    EXPECT_EQ(h.as_string()->size(), 64u) << *h.as_string();
  }
  // Equal content must still give different hashes; otherwise a repeated record could not be told
  // from its predecessor.
  EXPECT_NE(hashes.value.as_array()->at(0), hashes.value.as_array()->at(1));
  EXPECT_FALSE(
      run("CREATE audit CONTENT { resource: { path: '/x' }, actor: { type: 'System' }, values: [], status: 'ok', "
          "severity: 'INFO', timestamp: 't' };")
          .ok);
}

TEST_F(SchemaTest, DisablingAnApplicationDisablesItsRegionRows) {
  // Builds application, version and region in one run, joined both by record fields and by edges.
  // The updates below touch the application alone, so a change in the region row has to come from
  // the schema's events.
  auto made = run(
      "CREATE application:`o:p:a` SET name = 'a', project_id = 'p', organization_id = 'o', organization = "
      "organization:o;"
      "CREATE application_version:`o:p:a:1.0.0` SET version = '1.0.0', pipeline_id = 'z', deployment_number = 1, "
      "application = application:`o:p:a`;"
      "RELATE application:`o:p:a`->application_has_versions->application_version:`o:p:a:1.0.0`;"
      "CREATE application_region:`o:p:a:1.0.0:r::1` SET region = 'r', app_id = 'o:p:a:1.0.0:r:z:1:h::', "
      "deployment_number = 1, active = true, triggers = [], env = [], pipeline_id = 'z', file_hash = 'h', capabilities "
      "= "
      "{allowed_outgoing_urls: []}, scaling = {max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}, wasm_type = "
      "'Core', application_version = application_version:`o:p:a:1.0.0`;"
      "RELATE "
      "application_version:`o:p:a:1.0.0`->application_version_has_regions->application_region:`o:p:a:1.0.0:r::1`;");
  ASSERT_TRUE(made.ok) << made.error;
  ASSERT_TRUE(run("UPDATE application:`o:p:a` SET kelv_status.is_active = false;").ok);
  // The time of disabling differs from run to run, so the query asks whether it is set and not
  // what it is.
  auto status = run("SELECT VALUE [kelv_status.is_active, kelv_status.disabled_at != NONE] FROM application_region;");
  EXPECT_EQ(status.value.render(), "[[false, true]]");
  ASSERT_TRUE(run("UPDATE application:`o:p:a` SET kelv_status.is_active = true;").ok);
  status = run("SELECT VALUE [kelv_status.is_active, kelv_status.disabled_at] FROM application_region;");
  // Enabling again has to clear disabled_at back to NONE, not just flip the flag.
  EXPECT_EQ(status.value.render(), "[[true, NONE]]");
}

TEST_F(SchemaTest, PlansAfterAllMigrations) {
  auto plans =
      run("SELECT VALUE [record::id(id), max_applications, max_job_executions, max_outgoing_bandwidth_b, "
          "min_cron_job_delay_seconds, max_job_arguments_size_bytes] FROM billing_package ORDER BY id;");
  ASSERT_TRUE(plans.ok) << plans.error;
  // These are the limits left after the last migration, so a migration that changes a plan must
  // change this text too. Bandwidth is in bytes: 10737418240 is 10 * 1024^3. The 'kelv' plan uses
  // 9223372036854775807, the largest signed 64-bit integer, for its job and bandwidth limits.
  EXPECT_EQ(plans.value.render(),
            "[['basic', 5, 1000, 10737418240, 3600, 1024], ['crew', 50, 50000, 536870912000, 600, 4048], "
            "['growth', 20, 10000, 268435456000, 900, 2024], ['kelv', 65535, 9223372036854775807, 9223372036854775807, "
            "10, 65535], ['solo', 10, 5000, 53687091200, 2300, 1024]]");
  // No plan may still hold a value in either of these fields; the bandwidth limit is read from
  // max_outgoing_bandwidth_b above.
  EXPECT_TRUE(run("SELECT * FROM billing_package WHERE allow_http_applications != NONE OR max_outgoing_bandwidth_gb != "
                  "NONE;")
                  .value.as_array()
                  ->empty());
  // The test creates no organization, so both rows come from starting the store. Their own domain
  // stays NONE while default_domain is filled.
  EXPECT_EQ(run("SELECT VALUE [default_domain, domain] FROM organization ORDER BY id;").value.render(),
            "[['127.0.0.1', NONE], ['127.0.0.1', NONE]]");
}

}  // namespace
}  // namespace kelv::db
