// Application status, deployment numbers and the region records of a deploy.
#include <fmt/format.h>

#include <thread>

#include "kelv-db/app_db.h"
#include "support/utf8.h"
#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace kelv::db {

namespace {

constexpr std::string_view kTarget = "kelv_db::app_db::app::app_db";

// Wraps a result whose shape is not the expected one as an engine decode error, so that it reaches
// the caller through query_failed just like an error the engine itself reported.
docdb::DbError read_error(std::string text) {
  return docdb::DbError(docdb::DbErrorCode::Decode, std::move(text));
}

Error query_failed(const docdb::DbError& e) {
  return Error::engine(ErrorCode::QueryFailed, e);
}

}  // namespace

// Reads kelv_status from the application row and falls back to a default KelvStatus when the row
// or the field is absent, so an application that has no record yet is not an error.
Result<KelvStatus> get_application_status(const AppId& app_id) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(
      fmt::format("SELECT value kelv_status FROM application WHERE id = application:`{}`", app_id.application_key()));
  if (!response) return std::unexpected(query_failed(response.error()));
  // A request that ran can still carry a failed statement, so the request and its statements are
  // checked separately before a value is taken.
  if (auto c = response->check(); !c) return std::unexpected(query_failed(c.error()));
  auto first = response->take_first(response->size() - 1);
  if (!first) return std::unexpected(query_failed(first.error()));
  if (first->is_nullish()) return KelvStatus{};
  auto status = read_kelv_status(*first);
  if (!status) return std::unexpected(std::move(status.error()));
  return *status;
}

// Finds out whether exactly this set of regions and hashes is already live. The counter's number,
// or 1 when there is no counter yet, is built into the record id of each pair, and the number is
// returned only if every pair has an active row with its hash. An empty optional means a new
// number is needed; it is not a failure.
Result<std::optional<std::int64_t>> current_deployment_number(docdb::Client& db, const AppId& app_id,
                                                              const RegionHashPairs& pairs,
                                                              std::string_view /*target_triple*/) {
  // Without a region no deployment can be active under any number.
  if (pairs.empty()) return std::optional<std::int64_t>{};
  // fmt turns the doubled braces into the single braces of the query's blocks. The number is also
  // kept as a string because it becomes the last part of the record ids put together in the WHERE
  // clause.
  std::string text = fmt::format(
      "LET $version_record = (SELECT * FROM application_deployment_counter:`{0}`);\n"
      "LET $current_deployment_number = IF $version_record = [] THEN {{ 1 }} ELSE {{ "
      "$version_record[0].deployment_number }} END;\n"
      "LET $current_deployment_number_str = string::concat('', $current_deployment_number);\n"
      "SELECT $current_deployment_number AS current_deployment_number FROM application_region WHERE (",
      app_id.release_key());
  docdb::Params params;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += " OR ";
    // The region and hash come from the request: bound, never pasted.
    text += fmt::format(
        "(id = type::thing('application_region', string::concat($prefix_{0}, $region_{0}, $suffix, "
        "$current_deployment_number_str)) AND file_hash = $file_hash_{0})",
        i);
    // Each pair gets its own numbered parameters, matching the placeholders written above. For
    // region eu and number 3 the id becomes organization:project:name:version:eu:triple:3, joined
    // from prefix_0, region_0, the shared suffix and the number.
    params.emplace_back(fmt::format("region_{}", i), docdb::Value(pairs[i].first));
    params.emplace_back(fmt::format("file_hash_{}", i), docdb::Value(pairs[i].second));
    params.emplace_back(fmt::format("prefix_{}", i),
                        docdb::Value(fmt::format("{}:{}:{}:{}:", app_id.organization_id(), app_id.project_id(),
                                                 app_id.name(), app_id.version())));
  }
  params.emplace_back("suffix", docdb::Value(fmt::format(":{}:", app_id.target_triple())));
  text += ") AND active = true;";
  auto response = db.query(text, params);
  if (!response) return std::unexpected(query_failed(response.error()));
  if (auto c = response->check(); !c) return std::unexpected(query_failed(c.error()));
  // The LET statements take up result slots too, so the rows of the SELECT are in the last one.
  auto rows = response->take_list(response->size() - 1);
  if (!rows) return std::unexpected(query_failed(rows.error()));
  // A partial match counts as no match: with two pairs and only one active row the result is
  // empty, and the caller goes on to take a new number for the whole set.
  if (rows->empty() || rows->size() != pairs.size()) return std::optional<std::int64_t>{};
  const auto& n = rows->front().field("current_deployment_number");
  if (n.is_none()) return std::unexpected(query_failed(read_error("missing field `current_deployment_number`")));
  if (!n.as_int()) return std::unexpected(query_failed(read_error("invalid type, expected i64")));
  return std::optional<std::int64_t>(*n.as_int());
}

// Advances the release's counter and returns the new value: 1 when the record is created, 5 when
// it held 4. Reading and writing share one transaction, and the RETURN after COMMIT hands the
// variable out as the last result.
Result<std::int64_t> next_deployment_number(docdb::Client& db, const AppId& app_id) {
  const std::string release = app_id.release_key();
  const std::string text = fmt::format(
      "BEGIN;\n"
      "LET $version_record = (SELECT * FROM application_deployment_counter:`{0}`);\n"
      "LET $next_deployment_number = IF $version_record = [] THEN 1 ELSE $version_record[0].deployment_number + 1 "
      "END;\n"
      "IF $version_record = [] THEN CREATE application_deployment_counter:`{0}` SET version = '{1}', "
      "deployment_number = $next_deployment_number ELSE UPDATE application_deployment_counter:`{0}` SET "
      "deployment_number = $next_deployment_number END;\n"
      "COMMIT;\n"
      "RETURN $next_deployment_number;",
      release, app_id.version());
  // Two deploys of one release race for the counter; the one that loses the commit runs again so
  // that both get distinct numbers.
  for (int attempt = 0;; ++attempt) {
    auto response = db.query(text);
    if (!response) return std::unexpected(query_failed(response.error()));
    // All errors are collected instead of stopping at the first, because the conflict that decides
    // on a retry may be reported by any of the statements. The returned number is trusted only
    // when there are none, since a variable can outlive a transaction that was rolled back.
    auto errors = response->take_errors();
    if (errors.empty()) {
      auto n = response->take(response->size() - 1);
      if (n && n->as_int()) return *n->as_int();
      return std::unexpected(Error::text(ErrorCode::FailedToRetriveDeploymentNumber, app_id.text()));
    }
    bool retry = false;
    for (const auto& [_, e] : errors)
      if (e.code() == docdb::DbErrorCode::Conflict) retry = true;
    // Attempts count from 0, so a lasting conflict ends after 51 tries. The pauses between them
    // grow from 1 to 50 milliseconds, about 1.3 seconds in total.
    if (!retry || attempt >= 50) {
      // Statements that failed merely because their transaction did carry FailedTransaction. The
      // first error with another code is the cause worth reporting; if there is none, the first
      // entry is used, which exists because the list is not empty here.
      for (const auto& [_, e] : errors)
        if (e.code() != docdb::DbErrorCode::FailedTransaction) return std::unexpected(query_failed(e));
      return std::unexpected(query_failed(errors.begin()->second));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
  }
}

// Tells whether the release has an active region record with this id's region and file hash, by
// following the graph edge from its application_version record.
Result<bool> active_application_regions(const AppId& app_id, std::string_view /*target_triple*/) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(
      fmt::format("SELECT * FROM application_version:`{}`->application_version_has_regions->application_region WHERE "
                  "active = true AND file_hash = $file_hash AND region = $region;",
                  app_id.release_key()),
      {{"file_hash", docdb::Value(std::string(app_id.file_hash()))},
       {"region", docdb::Value(std::string(app_id.region()))}});
  if (!response) return std::unexpected(query_failed(response.error()));
  if (auto c = response->check(); !c) return std::unexpected(query_failed(c.error()));
  auto rows = response->take_list(response->size() - 1);
  if (!rows) return std::unexpected(query_failed(rows.error()));
  if (rows->size() > 1) return std::unexpected(query_failed(read_error("more than one active region record")));
  if (rows->empty()) return false;
  // The row is decoded although only its existence is returned, so a record that cannot be read
  // surfaces as an error instead of counting as active.
  auto region = read_application_region(rows->front());
  if (!region) return std::unexpected(std::move(region.error()));
  return true;
}

std::string stored_env_value_text(const kelv::file::ApplicationEnvValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The order of the branches matters: bool and char32_t are integral types and would
        // otherwise reach the last branch, storing true as 1 and the letter A as 65. The remaining
        // integers are widened to 64 bits with their signedness kept, so -5 stays -5.
        if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, char32_t>) {
          return support::utf8::encode(x);
        } else if constexpr (std::is_floating_point_v<T>)
          return fmt::format("{}", x);
        else
          return fmt::format("{}",
                             static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(x));
      },
      v.value);
}


std::vector<RegionEnv> stored_env_from_package(const kelv::file::ApplicationEnvTable& table) {
  std::vector<RegionEnv> out;
  // The kind is stored next to the text because the text alone cannot tell the boolean true from
  // the string "true".
  for (const auto& [name, value] : table.env)
    out.push_back({name, std::string(kelv::file::kind_name(value.kind())), stored_env_value_text(value)});
  return out;
}

// Builds the region records for a deploy without writing them. The result is empty both when there
// are no applications and when the same regions and hashes are already active; otherwise there is
// one record per application and region, all sharing one new deployment number.
Result<std::vector<ApplicationRegion>> resolve_deployment_number(
    std::string_view organization_id, std::string_view project_id, std::string_view host,
    const std::vector<kelv::file::KelvApplicationMetadata>& applications) {
  if (applications.empty()) return std::vector<ApplicationRegion>{};
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  RegionHashPairs pairs;
  for (const auto& app : applications)
    for (const auto& region : app.regions) {
      // A region names a record and a graph vertex: only plain identifiers are accepted.
      if (!is_plain_identifier(region)) return std::unexpected(Error::text(ErrorCode::InvalidRegion, region));
      // An application with two regions adds two pairs, both with its hash.
      pairs.emplace_back(region, app.hash);
    }
  // The first application's name, pipeline and version stand for the whole deploy. Region and hash
  // are placeholders in this id, as the real ones travel in the pairs.
  const auto& first = applications.front();
  auto release = AppId::create("empty_regions", organization_id, project_id, first.name, first.pipeline_id,
                               first.version, "IGNORE");
  if (!release) return std::unexpected(Error::app_id(release.error()));

  // This check has to come before next_deployment_number, which changes the counter: repeating an
  // unchanged deploy must not use up a number.
  auto current = current_deployment_number(*db, *release, pairs, "");
  if (!current) return std::unexpected(current.error());
  if (*current) return std::vector<ApplicationRegion>{};

  telemetry::debug(kTarget, "We are here at least!");
  // The counter is committed at this point, so a failure in a later step leaves a gap in the
  // numbers.
  auto number = next_deployment_number(*db, *release);
  if (!number) return std::unexpected(number.error());
  telemetry::debug(kTarget, fmt::format("We found a new deployment_nr {}", *number));

  // The application's present status is copied into every new region record, so a redeploy carries
  // it on instead of resetting it.
  auto status = get_application_status(*release);
  if (!status) return std::unexpected(status.error());

  std::vector<ApplicationRegion> out;
  for (const auto& app : applications) {
    for (const auto& region : app.regions) {
      auto id = AppId::create(region, organization_id, project_id, app.name, app.pipeline_id, app.version, app.hash);
      if (!id) return std::unexpected(Error::app_id(id.error()));
      std::optional<std::string> triple;
      if (app.target_triple) triple = app.target_triple->to_string();
      // An empty triple is treated as an absent one, both in the id and in the stored field.
      if (triple && triple->empty()) triple.reset();
      // Each with_ call returns a new id or an error, so the steps are chained and the first
      // failure ends the whole deploy; no partial list is returned.
      auto with_number = id->with_deployment_number(*number);
      if (!with_number) return std::unexpected(Error::app_id(with_number.error()));
      auto with_region = with_number->with_region(region);
      if (!with_region) return std::unexpected(Error::app_id(with_region.error()));
      auto with_triple =
          with_region->with_target_triple(triple ? std::optional<std::string_view>(*triple) : std::nullopt);
      if (!with_triple) return std::unexpected(Error::app_id(with_triple.error()));
      auto full = with_triple->with_target_wasi_version(app.target_wasi_version.to_string());
      if (!full) return std::unexpected(Error::app_id(full.error()));

      ApplicationRegion r;
      r.deployment_number = *number;
      r.region = region;
      r.app_id = full->text();
      r.triggers = stored_triggers_from_package(app.triggers, host);
      r.env = stored_env_from_package(app.envs);
      r.pipeline_id = app.pipeline_id;
      r.file_hash = app.hash;
      r.active = true;
      r.is_suspended = false;
      r.capabilities.allowed_outgoing_urls = app.capabilities.allowed_outgoing_urls;
      r.scaling = Scaling{app.max_parallel, app.max_memory, app.max_cpu, app.timeout};
      r.wasm_type = app.wasmtype == kelv::file::Wasmtype::Core ? Wasmtype::Core : Wasmtype::Component;
      r.target_tripler = triple;
      r.kelv_status = *status;
      // Every record links to the same application_version, the one of the release id, whichever
      // application it came from.
      r.application_version = docdb::RecordId{"application_version", release->release_key()};
      r.target_wasi_version = app.target_wasi_version.to_string();
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace kelv::db
