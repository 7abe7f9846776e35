// Migrations that rewrite existing rows, each run on a store brought to the state before it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/migrations.h"

namespace kelv::db {
namespace {

using testing::Outcome;
using testing::run;

// Each test starts from a store whose application migrations have not run. It calls
// migrate_before() to reach the schema just before the one under test, inserts rows in that old
// shape, calls migrate() for that single step and reads the rows back.
class DataMigrationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Works on a copy, so `options` itself keeps its values; run_migration() is later given the
    // unchanged one.
    auto off = options;
    off.app_db_migration.value = false;
    off.node_db_migration.value = false;
    reset_databases();
    auto r = init_db("127.0.0.1", "kelv-localhost", off, false);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
    registry = migrations::migration_registry();
  }
  // Applies the registry's migrations before `name` on the application database.
  void migrate_before(std::string_view name) {
    // Order matters: the registry is walked from the front and the walk ends at the first matching
    // name, so the named migration itself is not applied. A failed assertion leaves this helper
    // but not the test that called it.
    for (const auto& m : registry) {
      if (m->name() == name) return;
      auto r = migrations::run_migration(*m, "app_db", options, "127.0.0.1");
      ASSERT_TRUE(r.has_value()) << m->name() << ": " << r.error().debug_form();
    }
  }
  void migrate(std::string_view name) {
    // The name has to match a registry entry exactly; with no match nothing is run and the rows
    // keep their old shape.
    for (const auto& m : registry)
      if (m->name() == name) {
        auto r = migrations::run_migration(*m, "app_db", options, "127.0.0.1");
        ASSERT_TRUE(r.has_value()) << r.error().debug_form();
      }
  }
  migrations::MigrationList registry;
};

TEST_F(DataMigrationTest, ExistingHttpTriggersSurviveTheWiderTriggerFields) {
  migrate_before("2025_08_06_expanding_triggers");
  auto made = run(
      "CREATE application_region:r1 SET region = 'r', app_id = 'a', deployment_number = 1, active = true, triggers = "
      "[{ path: '/', domain: 'd', method: 'GET', ty: 'Http' }], env = [], pipeline_id = 'p', file_hash = 'h', "
      "capabilities = { allowed_outgoing_urls: [] }, scaling = { max_parallel: 1, max_memory: '', max_cpu: 1, timeout: "
      "'' "
      "}, wasm_type = 'Core';");
  // The row must be accepted by the old schema; otherwise the migration would have nothing to
  // rewrite and the later checks would prove nothing.
  ASSERT_TRUE(made.ok) << made.error;
  migrate("2025_08_06_expanding_triggers");
  // SELECT VALUE gives one entry per row and the entry is itself an array, hence the double
  // brackets. The keys come back in alphabetical order, not in the order they were written.
  EXPECT_EQ(run("SELECT VALUE triggers FROM application_region:r1;").value.render(),
            "[[{ domain: 'd', method: 'GET', path: '/', ty: 'Http' }]]");
  // The widened field now takes a trigger of another kind, with a schedule and a timeout instead
  // of path, domain and method.
  EXPECT_TRUE(
      run("UPDATE application_region:r1 SET triggers += { ty: 'Cronjob', schedule: '* * * * *', timeout: 5 };").ok);
}

// The account is stored as the plain string 'acc1' and has to come back as the record link
// account:acc1. The migration also derives one membership with the role Admin, whose project list
// holds the project named Localhost and not the token's own 'p'.
TEST_F(DataMigrationTest, RefreshTokenAccountsBecomeLinks) {
  migrate_before("2025_08_27_add_membership_handling");
  auto made =
      run("CREATE refresh_tokens:t1 SET account_id = 'acc1', created_at = time::now(), expires_at = time::now(), "
          "refresh_token = 'x', ci_scope = { organization_id: 'o', project_id: 'p' };");
  ASSERT_TRUE(made.ok) << made.error;
  migrate("2025_08_27_add_membership_handling");
  EXPECT_EQ(run("SELECT VALUE account_id FROM refresh_tokens:t1;").value.render(), "[account:acc1]");
  EXPECT_EQ(run("SELECT VALUE role FROM account_has_organizations;").value.render(), "['Admin']");
  EXPECT_EQ(run("SELECT VALUE projects FROM account_has_organizations;").value.render(),
            "[[{ id: project:⟨00000000-0000-0000-0000-000000000000⟩, name: 'Localhost' }]]");
}

TEST_F(DataMigrationTest, AuditActorsBecomeLinks) {
  migrate_before("2025_08_13_expanding_audit_links");
  auto made =
      run("CREATE audit:a1 CONTENT { resource: { type: 'Path', organization_id: 'o1', path: '/p' }, actor: { "
          "type: 'User', account_id: 'acc1' }, values: [], status: 's', severity: 'INFO', timestamp: 't' };");
  ASSERT_TRUE(made.ok) << made.error;
  // Read before the migration, because the comparison needs the value from before the rewrite:
  // turning ids into links must leave the stored hash alone.
  auto hash = run("SELECT VALUE integrity_hash FROM audit:a1;").value;
  migrate("2025_08_13_expanding_audit_links");
  // The row was created without a project_id, so that position stays NONE instead of becoming a
  // link, while 'acc1' and 'o1' become account:acc1 and organization:o1.
  EXPECT_EQ(run("SELECT VALUE [actor.account_id, resource.organization_id, resource.project_id] FROM audit:a1;")
                .value.render(),
            "[[account:acc1, organization:o1, NONE]]");
  EXPECT_EQ(run("SELECT VALUE integrity_hash FROM audit:a1;").value, hash);
  // One membership is derived from the audit row; its `added` time equals the creation time of the
  // record the edge points to.
  EXPECT_EQ(run("SELECT VALUE [role, added = out.time.created] FROM account_has_organizations;").value.render(),
            "[['Admin', true]]");
}

TEST_F(DataMigrationTest, OrganisationDomainsMoveToDefaultDomain) {
  migrate_before("2025_09_03_adding_default_domains");
  // Gives the project a domain that differs from the organisation's, so the two moved values can
  // be told apart afterwards.
  ASSERT_TRUE(run("UPDATE project:`00000000-0000-0000-0000-000000000000` SET domain = 'p.example';").ok);
  migrate("2025_09_03_adding_default_domains");
  // The value moves, it is not copied: default_domain holds the old text and domain reads NONE.
  EXPECT_EQ(run("SELECT VALUE [default_domain, domain] FROM organization:`00000000-0000-0000-0000-000000000000`;")
                .value.render(),
            "[['127.0.0.1', NONE]]");
  EXPECT_EQ(
      run("SELECT VALUE [default_domain, domain] FROM project:`00000000-0000-0000-0000-000000000000`;").value.render(),
      "[['p.example', NONE]]");
}

// Builds the chain application, version, region with its two edges in the old shape. Afterwards
// each record must carry a direct link to the one above it, application o:p:a to organization:o
// for instance, and application and region must start out active.
TEST_F(DataMigrationTest, ApplicationGraphGetsLinksAndStatus) {
  migrate_before("2025_08_22_update_application_for_billing");
  auto made =
      run("CREATE application:`o:p:a` SET name = 'a', project_id = 'p', organization_id = 'o';"
          "CREATE application_version:v SET version = '1.0.0', pipeline_id = 'z', deployment_number = 1;"
          "RELATE application:`o:p:a`->application_has_versions->application_version:v;"
          "CREATE application_region:r SET region = 'r', app_id = 'x', deployment_number = 1, active = true, triggers "
          "= [], "
          "env = [], pipeline_id = 'z', file_hash = 'h', capabilities = { allowed_outgoing_urls: [] }, scaling = { "
          "max_parallel: 1, max_memory: '', max_cpu: 1, timeout: '' }, wasm_type = 'Core';"
          "RELATE application_version:v->application_version_has_regions->application_region:r;");
  ASSERT_TRUE(made.ok) << made.error;
  migrate("2025_08_22_update_application_for_billing");
  EXPECT_EQ(run("SELECT VALUE [organization, kelv_status.is_active] FROM application;").value.render(),
            "[[organization:o, true]]");
  EXPECT_EQ(run("SELECT VALUE application FROM application_version:v;").value.render(), "[application:⟨o:p:a⟩]");
  EXPECT_EQ(run("SELECT VALUE [application_version, kelv_status.is_active] FROM application_region:r;").value.render(),
            "[[application_version:v, true]]");
}

}  // namespace
}  // namespace kelv::db
