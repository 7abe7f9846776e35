// Seeded application database for scheduler tests: region rows, node records, trigger rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kelv-db/db.h"
#include "kelv-db/testing/fixture.h"

namespace sched_test {

inline constexpr std::string_view kWasi = "wasip2";

// ASSERT_TRUE returns from this helper alone, so a test goes on after a failed start unless it
// checks for a fatal failure itself.
inline void open_store(const std::string& conn = "memory") {
  kelv::db::reset_databases();
  auto r = kelv::db::init_db("127.0.0.1", "kelv-localhost", kelv::db::testing::options_for(conn), false);
  ASSERT_TRUE(r.has_value()) << r.error().debug_form();
}

// Yields the result of the last statement: of three statements, the one at index 2. A failure
// marks the test as failed without ending it, and the caller gets an empty value.
inline docdb::Value q(const std::string& text, const docdb::Params& params = {}) {
  auto r = kelv::db::get_db()->query(text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->check().has_value()) << text << ": " << (r->check() ? "" : r->check().error().display());
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

// The region row of application `name` (identifier "o:p:name:1.0.0:kelv-localhost:p:1:h::").
inline void region_row(std::string_view name, std::string_view org = "o") {
  // Doubled braces are fmt's escape for literal ones. The application version is referenced by its
  // id only; no such row is created here.
  q(fmt::format(
      "CREATE application_region:{0} SET region = 'kelv-localhost', app_id = '{1}:p:{0}:1.0.0:kelv-localhost:p:1:h::', "
      "deployment_number = 1, active = true, is_deleted = false, is_suspended = false, target_wasi_version = '{2}', "
      "triggers = [], env = [], pipeline_id = 'p', file_hash = 'h', capabilities = {{allowed_outgoing_urls: []}}, "
      "scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, wasm_type = 'Component', "
      "application_version = type::thing('application_version', '{1}:p:{0}:1.0.0');",
      name, org, kWasi));
}

inline void node_row(std::string_view id, std::string_view status = "Active") {
  // The backticks let an id with hyphens stand as one record key.
  q(fmt::format("CREATE node:`{0}` SET node_version = '1.3.2', region = 'kelv-localhost', node_id = '{0}', status = "
                "'{1}', configuration = {{}}, ip_addresses = [];",
                id, status));
}

inline void cron_row(std::string_view key, std::string_view app, std::string_view schedule, int timeout = 10,
                     int due_ago_seconds = 1) {
  // `app` is the name given to `region_row`, which is that row's key. With the default of 1 the
  // execution time lies a second in the past, so the job is due as soon as the row exists.
  q(fmt::format("CREATE cronjob:{} SET belongs_to = application_region:{}, schedule = '{}', timeout = {}, "
                "next_execution = time::now() - {}s, status = 'Pending';",
                key, app, schedule, timeout, due_ago_seconds));
}

inline void job_row(std::string_view key, std::string_view app, bool parallel = true, int timeout = 10) {
  q(fmt::format("CREATE job:{} SET belongs_to = application_region:{}, timeout = {}, status = 'Queued', allow_parallel "
                "= {}, triggered_by = account:`00000000-0000-0000-0000-000000000000`;",
                key, app, timeout, parallel));
}

inline void long_running_row(std::string_view key, std::string_view app) {
  q(fmt::format("CREATE long_running:{} SET belongs_to = application_region:{}, status = 'Pending';", key, app));
}

// Takes the table with its condition, as in "job WHERE status = 'Queued'". GROUP ALL folds the
// matches into one number. An empty array gives 0, and so does a failed query, which `q` has
// reported by then.
inline std::int64_t count(const std::string& from_where) {
  auto v = q("SELECT VALUE count() FROM " + from_where + " GROUP ALL;");
  const auto* a = v.as_array();
  if (!a || a->empty()) return 0;
  const auto* n = a->front().as_int();
  return n ? *n : 0;
}

}  // namespace sched_test
