// The runtime's configuration records: one plain record per section, the record of all sections
// (`RuntimeConfig`, used for the defaults, the file and the command line alike) and the merged
// record in which every value carries its origin (`TrackedRuntimeConfig`).
//
// Each section's fields are listed once in an X-macro so that the plain and the tracked record
// cannot drift apart; the option table (options.h) binds every field to its command-line option,
// environment key and file key.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelv-oauth2/uuid.h"
#include "kelv-runtime-conf/values.h"

namespace kelv::runtime_conf {

using Uuid = kelv::oauth2::Uuid;
using Text = std::string;
using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;

#define KELV_SERVER_FIELDS(X)                                   \
  X(host, Text)                                                 \
  X(port, std::uint16_t)                                        \
  X(node_id, Uuid)                                              \
  X(node_exporter_metrics_folder, OptionalText)                 \
  X(region, Text)                                               \
  X(architecture, Text)                                         \
  X(runtime_pool_size, std::uint64_t)                           \
  X(deploy_layer, Layer)                                        \
  X(target_triple, Text)                                        \
  X(domain, Text)                                               \
  X(request_timeout, std::uint64_t)                             \
  X(max_active_cronjobs, std::uint64_t)                         \
  X(max_active_long_running, std::uint64_t)                     \
  X(load_background_work_every_x_second, std::uint64_t)         \
  X(clean_up_background_work_every_x_second, std::uint64_t)     \
  X(runtime_version, Text)                                      \
  X(target_wasi_version, Text)                                  \
  X(trigger_refresh_every_x_seconds, std::uint64_t)             \
  X(remove_deleted_applications_every_x_seconds, std::uint64_t) \
  X(allow_wasi_sockets, bool)                                   \
  X(server_domains, TextList)                                   \
  X(max_active_jobs, std::uint64_t)                             \
  X(private_network_starts_with, OptionalText)

// Optional paths are held as their text (paths of this configuration are always valid UTF-8,
// since every source of them is).
#define KELV_DATABASE_FIELDS(X)                                   \
  X(app_db_conn, Text)                                            \
  X(app_db_capacity, std::uint64_t)                               \
  X(app_db_namespace, Text)                                       \
  X(app_db_name, Text)                                            \
  X(app_db_user, Text)                                            \
  X(app_db_password, Text)                                        \
  X(app_db_migration, bool)                                       \
  X(app_db_clear, bool)                                           \
  X(app_db_migration_script_out, OptionalText)                    \
  X(app_db_maximum_number_of_applications_for_org, std::uint16_t) \
  X(node_db_conn, Text)                                           \
  X(node_db_capacity, std::uint64_t)                              \
  X(node_db_namespace, Text)                                      \
  X(node_db_name, Text)                                           \
  X(node_db_user, Text)                                           \
  X(node_db_password, Text)                                       \
  X(node_db_migration, bool)                                      \
  X(node_db_clear, bool)                                          \
  X(node_db_delete_logs_older_than, Text)                         \
  X(node_db_migration_script_out, OptionalText)                   \
  X(db_tikv_gc_host, OptionalText)                                \
  X(db_tikv_gc_schedule_in_sec, std::uint64_t)

#define KELV_OPEN_TELEMETRY_FIELDS(X) \
  X(metrics_endpoint, Text)           \
  X(traces_endpoint, Text)            \
  X(logs_endpoint, Text)              \
  X(api_key, OptionalText)            \
  X(api_secret, OptionalText)         \
  X(timeout, std::uint64_t)           \
  X(protocol, OpenTelemetryEndpoint)  \
  X(metrics_reader_duration, std::uint64_t)

#define KELV_S3_FIELDS(X) \
  X(region, Text)         \
  X(bucket, Text)         \
  X(endpoint, Text)       \
  X(api_key, Text)        \
  X(api_secret, Text)

#define KELV_AZURE_FIELDS(X) \
  X(account, Text)           \
  X(access_key, Text)        \
  X(container, Text)

#define KELV_CACHE_FIELDS(X)                   \
  X(cache_size, std::uint64_t)                 \
  X(cache_time_to_idle_minutes, std::uint64_t) \
  X(wasm_max_deploy_size, std::uint64_t)

#define KELV_DECLARE_FIELD(name, type) type name{};
#define KELV_DECLARE_TRACKED(name, type) Tracked<type> name{};

struct Server {
  KELV_SERVER_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const Server&, const Server&) = default;
};
struct Database {
  KELV_DATABASE_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const Database&, const Database&) = default;
};
struct OpenTelemetry {
  KELV_OPEN_TELEMETRY_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const OpenTelemetry&, const OpenTelemetry&) = default;
};
struct S3 {
  KELV_S3_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const S3&, const S3&) = default;
};
struct AzureBlobStorage {
  KELV_AZURE_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const AzureBlobStorage&, const AzureBlobStorage&) = default;
};
struct Cache {
  KELV_CACHE_FIELDS(KELV_DECLARE_FIELD)
  friend bool operator==(const Cache&, const Cache&) = default;
};

struct TrackedServer {
  KELV_SERVER_FIELDS(KELV_DECLARE_TRACKED)
  friend bool operator==(const TrackedServer&, const TrackedServer&) = default;
};
struct TrackedDatabase {
  KELV_DATABASE_FIELDS(KELV_DECLARE_TRACKED)
  // Whether `app-db-conn` was written in the configuration file or given on the command line or
  // in the environment, even with the default's value (the source above stays `Default` then).
  // Moving an old store is only for a runtime that never chose its address.
  bool app_db_conn_configured = false;
  friend bool operator==(const TrackedDatabase&, const TrackedDatabase&) = default;
};
struct TrackedOpenTelemetry {
  KELV_OPEN_TELEMETRY_FIELDS(KELV_DECLARE_TRACKED)
  friend bool operator==(const TrackedOpenTelemetry&, const TrackedOpenTelemetry&) = default;
};
struct TrackedS3 {
  KELV_S3_FIELDS(KELV_DECLARE_TRACKED)
  friend bool operator==(const TrackedS3&, const TrackedS3&) = default;
};
struct TrackedAzureBlobStorage {
  KELV_AZURE_FIELDS(KELV_DECLARE_TRACKED)
  friend bool operator==(const TrackedAzureBlobStorage&, const TrackedAzureBlobStorage&) = default;
};
struct TrackedCache {
  KELV_CACHE_FIELDS(KELV_DECLARE_TRACKED)
  friend bool operator==(const TrackedCache&, const TrackedCache&) = default;
};

// One record type for the defaults, the configuration file and the command line.
struct RuntimeConfig {
  OptionalText config;   // path of the configuration file (never read from the file)
  bool verbose = false;  // never read from the file
  Server server;
  OpenTelemetry open_telemetry;
  std::optional<S3> s3;
  std::optional<AzureBlobStorage> azure_blob_storage;
  Database database;
  Cache cache;
  // The ids of the options the configuration file set ("app-db-conn"), whatever their values.
  // Bookkeeping of where values came from, not part of the configuration's value: == ignores it.
  std::set<std::string> given_in_file;
  friend bool operator==(const RuntimeConfig& a, const RuntimeConfig& b) {
    return a.config == b.config && a.verbose == b.verbose && a.server == b.server &&
           a.open_telemetry == b.open_telemetry && a.s3 == b.s3 && a.azure_blob_storage == b.azure_blob_storage &&
           a.database == b.database && a.cache == b.cache;
  }
};

// The effective configuration: built once at start-up, read-only afterwards.
struct TrackedRuntimeConfig {
  Tracked<OptionalText> config;
  Tracked<bool> verbose;
  TrackedServer server;
  TrackedOpenTelemetry open_telemetry;
  std::optional<TrackedS3> s3;
  std::optional<TrackedAzureBlobStorage> azure_blob_storage;
  TrackedDatabase database;
  TrackedCache cache;
  friend bool operator==(const TrackedRuntimeConfig&, const TrackedRuntimeConfig&) = default;
};

// The largest deploy body in bytes for a limit in MiB (1,048,576 bytes each); saturates at the
// largest 64-bit value instead of wrapping.
std::uint64_t max_deploy_size_bytes(std::uint64_t mib) noexcept;

}  // namespace kelv::runtime_conf
