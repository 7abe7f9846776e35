// The records the platform keeps about application regions and triggers, read from the engine's
// values and written as JSON.
//
// Reading rules (every record here): members are matched by name, unknown members are skipped, a
// missing required member fails with "missing field `name`", an optional member that is missing,
// NONE or null is absent, a value of the wrong kind fails with "invalid type: …, expected …".
// Integers are signed 64-bit. Writing (JSON) keeps the declared field order and leaves absent
// optional members of `ApplicationRegion` out.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "docdb/value.h"
#include "kelv-db/error.h"
#include "kelv-file/records.h"

namespace kelv::db {

using Json = nlohmann::ordered_json;
// A record that does not read fails as the query that returned it would: `QueryFailed` over the
// engine's `Decode` error, whose sentence says what is wrong ("missing field `domain`").
template <class T>
using ReadResult = Result<T>;

// RFC 3339 in UTC with as many fraction digits as needed (none, 3, 6 or 9); "Z" or "+00:00".
std::string rfc3339(docdb::Datetime time, bool zulu = true);
// RFC 3339 with nine fraction digits and "Z".
std::string rfc3339_nanos(docdb::Datetime time);
docdb::Datetime now_utc();

enum class Wasmtype : std::uint8_t { Core, Component };
std::string_view wasmtype_name(Wasmtype type) noexcept;

struct KelvStatus {
  bool is_active = true;
  std::optional<docdb::Datetime> disabled_at;
  bool operator==(const KelvStatus&) const = default;
};

struct Time {
  docdb::Datetime created;
  docdb::Datetime updated;
  bool operator==(const Time&) const = default;
};

struct Scaling {
  std::int64_t max_parallel = 0;
  std::string max_memory;
  std::int64_t max_cpu = 0;
  std::string timeout;
  bool operator==(const Scaling&) const = default;
};

// The stored limits from a package's scaling record (absent values: 0 and the empty text).
Scaling stored_scaling_from_package(const kelv::file::V1Scaling& scaling);

struct Capabilities {
  std::vector<std::string> allowed_outgoing_urls;
  bool operator==(const Capabilities&) const = default;
};

struct RegionEnv {
  std::string name;
  std::string ty;
  std::string value;
  bool operator==(const RegionEnv&) const = default;
};

struct CorsTrigger {
  std::vector<std::string> allow_origin;
  std::vector<std::string> allow_headers;
  // Header values: the non-empty entries joined with ",", or "*" when none is left.
  std::string allow_origin_value() const;
  std::string allow_headers_value() const;
  bool operator==(const CorsTrigger&) const = default;
};

// The stored trigger; its kind is the member `ty`.
struct HttpTrigger {
  std::string path;
  std::string domain;
  std::string method;
  std::optional<CorsTrigger> cors;
  bool operator==(const HttpTrigger&) const = default;
};
struct CronjobTrigger {
  std::string schedule;
  std::int64_t timeout = 0;
  bool operator==(const CronjobTrigger&) const = default;
};
struct LongRunningTrigger {
  std::optional<std::string> domain;
  bool operator==(const LongRunningTrigger&) const = default;
};
struct JobTrigger {
  std::int64_t timeout = 0;
  bool allow_parallel = false;
  bool operator==(const JobTrigger&) const = default;
};
using Trigger = std::variant<HttpTrigger, CronjobTrigger, LongRunningTrigger, JobTrigger>;
// "Http", "Cronjob", "LongRunning", "Job".
std::string_view trigger_ty(const Trigger& trigger) noexcept;

// Package triggers to stored ones (GraphQl triggers have no stored form and are left out).
std::vector<Trigger> stored_triggers_from_package(const std::vector<kelv::file::Trigger>& triggers,
                                                  std::string_view host);
// The canonical JSON text of a package trigger list (the fingerprint source of local installs).
std::string canonical_trigger_list(const std::vector<kelv::file::Trigger>& triggers);

// A package environment value as the stored text (numbers in decimal, Bool as true/false, Char
// and String as themselves).
std::string stored_env_value_text(const kelv::file::ApplicationEnvValue& value);
// The stored environment of a package's table, by name in byte order.
std::vector<RegionEnv> stored_env_from_package(const kelv::file::ApplicationEnvTable& table);

struct ApplicationRegion {
  std::optional<docdb::RecordId> id;
  std::int64_t deployment_number = 0;
  std::string region;
  std::string app_id;
  std::vector<Trigger> triggers;
  std::vector<RegionEnv> env;
  std::string pipeline_id;
  std::string file_hash;
  bool active = false;
  bool is_suspended = false;
  Capabilities capabilities;
  Scaling scaling;
  Wasmtype wasm_type = Wasmtype::Component;
  std::optional<std::string> target_tripler;
  std::optional<Time> time;
  KelvStatus kelv_status;
  docdb::RecordId application_version;
  std::string target_wasi_version;
};

enum class TriggerStatus : std::uint8_t { Created, Updated, Deleted };

struct ActiveTriggers {
  std::string app_id;
  std::vector<Trigger> triggers;
  bool is_active = false;
  bool is_suspended = false;
  docdb::Datetime fetched;
};

struct NewTriggers {
  std::string app_id;
  std::vector<Trigger> triggers;
  bool active = false;
  bool kelv_is_active = false;
  bool is_suspended = false;
  docdb::Datetime fetched;
  TriggerStatus status = TriggerStatus::Created;
};

struct Cronjob {
  docdb::RecordId id;
  std::string app_id;
  std::string schedule;
  std::int64_t timeout = 0;
  docdb::Datetime next_execution;
};

struct LongRunning {
  docdb::RecordId id;
  std::string app_id;
  std::optional<std::string> domain;
  docdb::Datetime modified;
};

struct Job {
  docdb::RecordId id;
  std::string app_id;
  std::vector<std::string> arguments;
  docdb::RecordId triggered_by;
  std::int64_t timeout = 0;
  bool allow_parallel = false;
};

// One log record of the node database, in bound form (absent optional fields are bound as NONE).
struct Attribute {
  std::string key;
  std::string value;
};
struct Log {
  std::optional<docdb::RecordId> id;
  std::string node_version;
  std::string node_id;
  std::string node_name;
  std::string severity;
  std::optional<std::string> scope_name;
  docdb::Datetime timestamp;
  std::string body;
  std::string app_id;
  std::vector<Attribute> attributes;
  std::int64_t request_id = 0;
  std::string unique_hash;
  std::optional<Time> time;
  // The engine value bound as a query parameter.
  docdb::Value to_value() const;
};

// Readers (read form).
ReadResult<KelvStatus> read_kelv_status(const docdb::Value& value);
ReadResult<Trigger> read_trigger(const docdb::Value& value);
ReadResult<ApplicationRegion> read_application_region(const docdb::Value& value);
ReadResult<ActiveTriggers> read_active_triggers(const docdb::Value& value);
ReadResult<NewTriggers> read_new_triggers(const docdb::Value& value);
ReadResult<Cronjob> read_cronjob(const docdb::Value& value);
ReadResult<LongRunning> read_long_running(const docdb::Value& value);
ReadResult<Job> read_job(const docdb::Value& value);

// Writers (JSON form).
Json to_json(const KelvStatus& status);
Json to_json(const Trigger& trigger);
Json to_json(const ApplicationRegion& region);

}  // namespace kelv::db
