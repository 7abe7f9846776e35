/*
 * Adapts migration definitions to the Migration interface and lists them in the order they run.
 * Each override forwards to a callback or value of the stored definition, and an unset schema or
 * seed callback stands for no sections. The runner and the script export both walk the list from
 * first to last, so its order is the order of the schema changes.
 */
#include "migrations/defs.h"

namespace kelv::db::migrations {

namespace defs {
namespace {

class DefinedMigration final : public Migration {
 public:
  explicit DefinedMigration(Definition d) : d_(std::move(d)) {}
  // The history row's id is this name plus _APP_DB or _NODE_DB, so a renamed migration counts as
  // not applied and runs again.
  std::string_view name() const override { return d_.name; }
  std::vector<Section> app_db_schema(std::string_view domain, const TrackedDatabase& options) const override {
    return d_.app ? d_.app(domain, options) : std::vector<Section>{};
  }
  std::vector<Section> app_db_seed(std::string_view domain) const override {
    return d_.seed ? d_.seed(domain) : std::vector<Section>{};
  }
  std::vector<Section> node_db_schema(const TrackedDatabase& options) const override {
    return d_.node ? d_.node(options) : std::vector<Section>{};
  }
  // With an empty node schema, migrate_node_db returns without a request unless this is true;
  // run_migration does not ask and sends guard and history anyway.
  bool node_step_sends_request() const override { return d_.node_request; }
  std::optional<std::vector<Section>> app_db_script_sections(std::string_view domain,
                                                             const TrackedDatabase& options) const override {
    // No value makes app_db_script fall back to the schema followed by the seed; a list given here
    // replaces both.
    if (!d_.app_script) return std::nullopt;
    return d_.app_script(domain, options);
  }
  StatementFailure statement_failure() const override { return d_.failure; }
  Printing printing() const override { return d_.printing; }

 private:
  Definition d_;
};

}  // namespace

std::unique_ptr<Migration> make(Definition definition) {
  return std::make_unique<DefinedMigration>(std::move(definition));
}

}  // namespace defs

MigrationList migration_registry() {
  using namespace defs;
  MigrationList list;
  list.push_back(init_2025_04_16());
  // Position counts, not the date in the name: 07_19 runs before 07_18 here, as 11_28 does before
  // 11_24 below.
  list.push_back(adding_refresh_token_2025_07_19());
  list.push_back(adding_audit_2025_07_18());
  list.push_back(update_generate_subdomain_2025_08_04());
  list.push_back(expanding_triggers_2025_08_06());
  list.push_back(expanding_audit_links_2025_08_13());
  list.push_back(add_billing_package_table_2025_08_19());
  list.push_back(add_application_counter_2025_08_20());
  list.push_back(update_application_for_billing_2025_08_22());
  list.push_back(add_membership_handling_2025_08_27());
  list.push_back(adding_default_domains_2025_09_03());
  list.push_back(egress_counter_updates_2025_09_08());
  list.push_back(adding_target_wasi_version_2025_09_10());
  list.push_back(moving_triggers_2025_09_18());
  list.push_back(invalidate_old_session_2025_09_23());
  list.push_back(remove_old_portal_2025_11_05());
  list.push_back(add_name_and_desc_for_refresh_token_2025_11_06());
  list.push_back(add_is_suspended_to_app_region_2025_11_11());
  list.push_back(remove_kelv_dev_package_2025_11_17());
  list.push_back(add_ip_to_node_2025_11_28());
  list.push_back(add_trigger_job_2025_11_24());
  list.push_back(expand_billing_package_2025_12_10());
  list.push_back(remove_node_event_2025_12_15());
  list.push_back(change_billing_package_2026_01_12());
  return list;
}

}  // namespace kelv::db::migrations
