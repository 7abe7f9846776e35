/*
 * Holds the table that describes the runtime's options and the functions that look things up in
 * it. A row joins an option's names, kind, default and flags with four small functions that read
 * and write its field in the plain and in the tracked configuration. The merge and the JSON
 * listing can thus loop over rows and pass Value variants around without knowing a field's type.
 * Defaults are kept as functions returning text, and default_runtime_config turns them into a full
 * record. The table is built once and does not change afterwards, which is why pointers to its
 * rows can be handed out.
 */
#include "kelv-runtime-conf/options.h"

#include <type_traits>

#include "internal.h"

namespace kelv::runtime_conf {
namespace {

// Section accessors; the optional sections are created on write and read as empty when absent.
const Server& sec_server(const RuntimeConfig& c) {
  // This section is a direct member, so reading it needs no check for absence. The accessors share
  // one naming pattern because KELV_BIND pastes the section word onto sec_ and tsec_ to find them.
  return c.server;
}
// The overload for writing. The binding lambdas pick between the two by whether their
// configuration parameter is const.
Server& sec_server(RuntimeConfig& c) {
  return c.server;
}
// The tracked counterpart has its own prefix, so a binding states which of the two records it
// works on.
const TrackedServer& tsec_server(const TrackedRuntimeConfig& t) {
  return t.server;
}
TrackedServer& tsec_server(TrackedRuntimeConfig& t) {
  return t.server;
}

const Database& sec_database(const RuntimeConfig& c) {
  return c.database;
}
Database& sec_database(RuntimeConfig& c) {
  return c.database;
}
const TrackedDatabase& tsec_database(const TrackedRuntimeConfig& t) {
  return t.database;
}
TrackedDatabase& tsec_database(TrackedRuntimeConfig& t) {
  return t.database;
}

const OpenTelemetry& sec_otel(const RuntimeConfig& c) {
  return c.open_telemetry;
}
OpenTelemetry& sec_otel(RuntimeConfig& c) {
  return c.open_telemetry;
}
const TrackedOpenTelemetry& tsec_otel(const TrackedRuntimeConfig& t) {
  return t.open_telemetry;
}
TrackedOpenTelemetry& tsec_otel(TrackedRuntimeConfig& t) {
  return t.open_telemetry;
}

const Cache& sec_cache(const RuntimeConfig& c) {
  return c.cache;
}
Cache& sec_cache(RuntimeConfig& c) {
  return c.cache;
}
const TrackedCache& tsec_cache(const TrackedRuntimeConfig& t) {
  return t.cache;
}
TrackedCache& tsec_cache(TrackedRuntimeConfig& t) {
  return t.cache;
}

const S3& sec_s3(const RuntimeConfig& c) {
  static const S3 kEmpty{};
  return c.s3 ? *c.s3 : kEmpty;
}
S3& sec_s3(RuntimeConfig& c) {
  // Writing a single S3 option makes the whole section present, with the other fields at their
  // initial values. Code that wants the section to stay absent must not call a setter at all,
  // which is what the merge does by skipping it.
  if (!c.s3) c.s3.emplace();
  return *c.s3;
}
const TrackedS3& tsec_s3(const TrackedRuntimeConfig& t) {
  // With an absent section the values and sources read here are just the initial ones and say
  // nothing about where a value came from. A caller that has to tell absent from empty must test
  // t.s3 itself, as node_configuration_record does.
  static const TrackedS3 kEmpty{};
  return t.s3 ? *t.s3 : kEmpty;
}
TrackedS3& tsec_s3(TrackedRuntimeConfig& t) {
  // In the merge the first option written creates the section and the following ones find it in
  // place, so earlier values are kept.
  if (!t.s3) t.s3.emplace();
  return *t.s3;
}

const AzureBlobStorage& sec_azure(const RuntimeConfig& c) {
  // Same scheme as for S3: reading does not create the section and yields empty fields.
  static const AzureBlobStorage kEmpty{};
  return c.azure_blob_storage ? *c.azure_blob_storage : kEmpty;
}
AzureBlobStorage& sec_azure(RuntimeConfig& c) {
  // Created on the first write only; calling emplace again would throw away the fields already
  // set.
  if (!c.azure_blob_storage) c.azure_blob_storage.emplace();
  return *c.azure_blob_storage;
}
const TrackedAzureBlobStorage& tsec_azure(const TrackedRuntimeConfig& t) {
  // A separate object from the plain one above, since the tracked section also carries a source
  // with each value.
  static const TrackedAzureBlobStorage kEmpty{};
  return t.azure_blob_storage ? *t.azure_blob_storage : kEmpty;
}
TrackedAzureBlobStorage& tsec_azure(TrackedRuntimeConfig& t) {
  // As with the tracked S3 section, a write to one field is enough to make the section appear in
  // both listings.
  if (!t.azure_blob_storage) t.azure_blob_storage.emplace();
  return *t.azure_blob_storage;
}

// The top level's own two values.
struct TopView {
  OptionalText& config;
  bool& verbose;
};

// Single bits to be combined with | in the FLAGS column of a row; 0 means none. For example
// kHidden | kSecret | kPositionalRequired is 1 + 2 + 8 = 11, and KELV_ROW takes it apart into four
// booleans.
enum : unsigned { kHidden = 1, kSecret = 2, kFileRequired = 4, kPositionalRequired = 8 };

// Expands to four lambdas separated by commas: read and write for the plain record, then read and
// write for the tracked one. Their order must match the last four members of OptionSpec. The type
// of the field picks the variant alternative explicitly, so no conversion can choose a different
// one. On writing, std::get<T> throws std::bad_variant_access if the value holds another type, so
// a row's kind has to produce the type of its field. The source pointer may be null when only the
// value is wanted.
#define KELV_BIND(SEC, FIELD)                                         \
  [](const RuntimeConfig& c) -> Value {                               \
    using T = std::remove_cvref_t<decltype(sec_##SEC(c).FIELD)>;      \
    return Value(std::in_place_type<T>, sec_##SEC(c).FIELD);          \
  },                                                                  \
      [](RuntimeConfig& c, Value&& v) {                               \
        using T = std::remove_cvref_t<decltype(sec_##SEC(c).FIELD)>;  \
        sec_##SEC(c).FIELD = std::get<T>(std::move(v));               \
      },                                                              \
      [](const TrackedRuntimeConfig& t, ConfigSource* src) -> Value { \
        const auto& tr = tsec_##SEC(t).FIELD;                         \
        if (src != nullptr) *src = tr.source;                         \
        using T = std::remove_cvref_t<decltype(tr.value)>;            \
        return Value(std::in_place_type<T>, tr.value);                \
      },                                                              \
      [](TrackedRuntimeConfig& t, Value&& v, ConfigSource s) {        \
        auto& tr = tsec_##SEC(t).FIELD;                               \
        using T = std::remove_cvref_t<decltype(tr.value)>;            \
        tr.value = std::get<T>(std::move(v));                         \
        tr.source = s;                                                \
      }

// Fills OptionSpec by position, so a change in the order of its members has to be repeated here
// and in the two rows written by hand. FIELD serves twice: as the member to bind and, turned into
// a string, as the field name used for JSON keys. The parentheses around FLAGS matter because &
// binds tighter than |: without them kSecret | kFileRequired tested for kHidden would be 2 | (4 &
// 1) = 2, and the option would wrongly count as hidden.
#define KELV_ROW(SECTION, SEC, FIELD, ID, LONG, VALUE_NAME, ENV, FILE_KEY, KIND, DEFAULT, HELP, FLAGS, REQUIRES) \
  OptionSpec {                                                                                                   \
    Section::SECTION, ID, #FIELD, LONG, VALUE_NAME, ENV, FILE_KEY, ValueKind::KIND, DEFAULT, HELP,               \
        ((FLAGS)&kHidden) != 0, ((FLAGS)&kSecret) != 0, ((FLAGS)&kFileRequired) != 0,                            \
        ((FLAGS)&kPositionalRequired) != 0, REQUIRES, KELV_BIND(SEC, FIELD)                                      \
  }

// Wraps a constant default in a lambda that ignores the environment, so fixed and computed
// defaults share one signature. The default stays a text even for numbers and flags; "3000"
// becomes a port only when the option's own reader parses it, so it must be a text that reader
// accepts.
#define KELV_FIXED(TEXT) [](const Environment&) { return std::string(TEXT); }
// A null function pointer, to be tested before a call. It marks rows without a default text: the
// optional kinds, the list of server domains and the storage options.
constexpr std::string (*kNoDefault)(const Environment&) = nullptr;

// This and the next few functions adapt the default functions, which take no argument, to the
// signature of the table's DEFAULT column.
std::string node_id_text(const Environment&) {
  return default_node_id().to_string();
}
std::string architecture_text(const Environment&) {
  return default_architecture();
}
std::string target_triple_text(const Environment&) {
  return default_target_triple();
}
std::string wasi_text(const Environment&) {
  return default_target_wasi_version();
}
std::string version_text(const Environment&) {
  return runtime_version();
}
// The one adapter here that uses the environment. Both the application and the node database take
// their default from it, so without settings they get the same connection string.
std::string db_conn_text(const Environment& env) {
  return default_db_conn(env);
}

// The help texts of options 3 and 6 of the server section name how their defaults are made.
constexpr std::string_view kNodeIdHelp =
    "Node-id as an Uuid it gets generated as a Uuid::now_v7() at every upstart, but can be overridden for specific "
    "purposes";
constexpr std::string_view kArchitectureHelp =
    "Architecture can be manually specified Will be used to load optimized applications Defaults to "
    "{ARCH}-{OS}-{FAMILY}";
constexpr std::string_view kConfigHelp =
    "Path of the configuration file (TOML) read at start-up. Arguments and environment variables override every "
    "value of the configuration file. Without it the file config.toml is looked for in the installation of "
    "kelv-runtime: the .kelv folder of the user home, the folder named by KELV_HOME, then the working directory";

// Built on the first call and kept until the program ends. Since it is constant, the addresses of
// its rows remain valid, and section_options and find_option rely on that. Rows of one section are
// processed in the order they have here, which is also the order of keys in the JSON record.
const std::vector<OptionSpec>& table() {
  // A row carries several names that are not derived from each other: the S3 region has the id
  // "s3-region", the field name "region" and the file key "region", while the node id has the id
  // "node_id" and the flag "node-id". Ids must be unique, field names need not be, as "region"
  // occurs in two sections. The last text column names another option by its id; for Azure these
  // links form a ring of account, key and container. A new option needs its field in both the
  // plain and the tracked structure before a row can bind to it.
  static const std::vector<OptionSpec> rows = {
      // Top level. --config and --verbose have no environment key and no file key.
      OptionSpec{Section::Top, "config", "config", "config", "FILE", "", "", ValueKind::OptionalPath, kNoDefault,
                 kConfigHelp, false, false, false, false, "",
                 [](const RuntimeConfig& c) -> Value { return Value(std::in_place_type<OptionalText>, c.config); },
                 [](RuntimeConfig& c, Value&& v) { c.config = std::get<OptionalText>(std::move(v)); },
                 [](const TrackedRuntimeConfig& t, ConfigSource* s) -> Value {
                   // The two top-level rows are written out because their fields sit directly in
                   // the configuration and no section accessor leads to them. They follow the same
                   // contract as KELV_BIND, including the optional source pointer.
                   if (s != nullptr) *s = t.config.source;
                   return Value(std::in_place_type<OptionalText>, t.config.value);
                 },
                 [](TrackedRuntimeConfig& t, Value&& v, ConfigSource s) {
                   // Value and source are assigned together, so a new value cannot be left with
                   // the source of the one before.
                   t.config = {std::get<OptionalText>(std::move(v)), s};
                 }},
      OptionSpec{Section::Top, "verbose", "verbose", "verbose", "", "", "", ValueKind::Flag, KELV_FIXED("false"),
                 "Verbose flag, will increase telemetry output", false, false, false, false, "",
                 [](const RuntimeConfig& c) -> Value { return Value(std::in_place_type<bool>, c.verbose); },
                 [](RuntimeConfig& c, Value&& v) { c.verbose = std::get<bool>(v); },
                 [](const TrackedRuntimeConfig& t, ConfigSource* s) -> Value {
                   // The caller may pass null when it has no use for the source.
                   if (s != nullptr) *s = t.verbose.source;
                   return Value(std::in_place_type<bool>, t.verbose.value);
                 },
                 [](TrackedRuntimeConfig& t, Value&& v, ConfigSource s) {
                   // A bool gains nothing from being moved, so it is copied out of the variant
                   // here. Like the other setters this one throws if the variant holds a different
                   // type.
                   t.verbose = {std::get<bool>(v), s};
                 }},

      // Server.
      KELV_ROW(Server, server, host, "host", "host", "HOST", "KELV_RUNTIME_HOST", "host", Text, KELV_FIXED("127.0.0.1"),
               "Runtime host address to bind to, default to 127.0.0.1", 0, ""),
      KELV_ROW(Server, server, port, "port", "port", "PORT", "KELV_RUNTIME_PORT", "port", U16, KELV_FIXED("3000"),
               "Runtime host port to bind to, default to 3000", 0, ""),
      KELV_ROW(Server, server, node_id, "node_id", "node-id", "NODE_ID", "", "node_id", UuidText, node_id_text,
               kNodeIdHelp, 0, ""),
      KELV_ROW(
          Server, server, node_exporter_metrics_folder, "node_exporter_metrics_folder", "node-exporter-metrics-folder",
          "NODE_EXPORTER_METRICS_FOLDER", "", "node-exporter-metrics-folder", OptionalText, kNoDefault,
          "Export static metrics to a folder for a prometheus node_exporter Metrics are exported at every upstart so "
          "that values like node-id is kept up to date",
          kPositionalRequired, ""),
      KELV_ROW(Server, server, region, "region", "region", "REGION", "KELV_RUNTIME_REGION", "region", Text,
               KELV_FIXED("kelv-localhost"), "Region and provider for the node", 0, ""),
      KELV_ROW(Server, server, architecture, "architecture", "architecture", "ARCHITECTURE",
               "KELV_RUNTIME_ARCHICTECTURE", "architecture", Text, architecture_text, kArchitectureHelp, 0, ""),
      KELV_ROW(Server, server, runtime_pool_size, "runtime_pool_size", "runtime-pool-size", "RUNTIME_POOL_SIZE",
               "KELV_RUNTIME_POOL_SIZE", "runtime-pool-size", Size, KELV_FIXED("10"),
               "Internal database pool-size for communications with kelv-applications", 0, ""),
      KELV_ROW(Server, server, deploy_layer, "deploy_layer", "deploy-layer", "DEPLOY_LAYER",
               "KELV_RUNTIME_DEPLOY_LAYER", "deploy-layer", LayerName, KELV_FIXED("Filesystem"),
               "Storage-layer we deploy Kelv-applications to", 0, ""),
      KELV_ROW(Server, server, target_triple, "target_triple", "target-triple", "TARGET_TRIPLE",
               "KELV_RUNTIME_TARGET_TRIPLE", "target-triple", Text, target_triple_text,
               "Target triple that runtime is running on, for optimized wasm-builds", 0, ""),
      KELV_ROW(Server, server, domain, "domain", "domain", "DOMAIN", "KELV_RUNTIME_DOMAIN", "domain", Text,
               KELV_FIXED("127.0.0.1"), "Runtime domain to setup pre-installed kelvapplications", 0, ""),
      KELV_ROW(Server, server, request_timeout, "request_timeout", "request-timeout", "REQUEST_TIMEOUT",
               "KELV_RUNTIME_REQUEST_TIMEOUT", "request-timeout", U64, KELV_FIXED("30"),
               "Max duration for a request in seconds before being timed out", 0, ""),
      KELV_ROW(Server, server, max_active_cronjobs, "max_active_cronjobs", "max-active-cronjobs", "MAX_ACTIVE_CRONJOBS",
               "KELV_RUNTIME_MAX_ACTIVE_CRONJOBS", "max-active-cronjobs", U64, KELV_FIXED("3"),
               "Max number of active cronjobs instances at one time", 0, ""),
      KELV_ROW(Server, server, max_active_long_running, "max_active_long_running", "max-active-long-running",
               "MAX_ACTIVE_LONG_RUNNING", "KELV_RUNTIME_MAX_ACTIVE_LONG_RUNNING", "max-active-long-running", U64,
               KELV_FIXED("3"), "Max number of active long-running instances at one time", 0, ""),
      KELV_ROW(Server, server, load_background_work_every_x_second, "load_background_work_every_x_second",
               "load-background-work-every-x-second", "LOAD_BACKGROUND_WORK_EVERY_X_SECOND",
               "KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND", "load-background-work-every-x-second", U64,
               KELV_FIXED("10"), "Load background work such as Cronjobs and long-running processes every x second", 0,
               ""),
      KELV_ROW(Server, server, clean_up_background_work_every_x_second, "clean_up_background_work_every_x_second",
               "clean-up-background-work-every-x-second", "CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND",
               "KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND", "clean-up-background-work-every-x-second", U64,
               KELV_FIXED("60"), "Clean up background work such as Cronjobs and long-running processes every x second",
               0, ""),
      KELV_ROW(Server, server, runtime_version, "runtime_version", "runtime-version", "RUNTIME_VERSION", "",
               "runtime-version", Text, version_text, "Runtime version", kHidden, ""),
      KELV_ROW(Server, server, target_wasi_version, "target_wasi_version", "target-wasi-version", "TARGET_WASI_VERSION",
               "", "target-wasi-version", Text, wasi_text, "", kHidden, ""),
      KELV_ROW(Server, server, trigger_refresh_every_x_seconds, "trigger_refresh_every_x_seconds",
               "trigger-refresh-every-x-seconds", "TRIGGER_REFRESH_EVERY_X_SECONDS",
               "KELV_RUNTIME_TRIGGER_REFRESH_EVERY_X_SECOND", "trigger-refresh-every-x-second", U64, KELV_FIXED("2"),
               "Load trigger changes every x second", 0, ""),
      KELV_ROW(Server, server, remove_deleted_applications_every_x_seconds,
               "remove_deleted_applications_every_x_seconds", "remove-deleted-applications-every-x-seconds",
               "REMOVE_DELETED_APPLICATIONS_EVERY_X_SECONDS", "KELV_RUNTIME_REMOVE_DELETED_APPLICATION_EVERY_X_SECOND",
               "remove-deleted-applications-every-x-second", U64, KELV_FIXED("60"),
               "Clean up deleted applications every x second", 0, ""),
      KELV_ROW(Server, server, allow_wasi_sockets, "allow_wasi_sockets", "allow-wasi-sockets", "",
               "KELV_RUNTIME_ALLOW_WASI_SOCKETS", "allow-wasi-sockets", Flag, KELV_FIXED("false"),
               "Allow wasi-application to open TCP and UDP sockets", 0, ""),
      KELV_ROW(Server, server, server_domains, "server_domains", "server-domains", "SERVER_DOMAINS", "",
               "server-domains", TextList, kNoDefault,
               "Server domains used for local handling and accepting of calls for local api", 0, ""),
      KELV_ROW(Server, server, max_active_jobs, "max_active_jobs", "max-active-jobs", "MAX_ACTIVE_JOBS",
               "KELV_RUNTIME_MAX_ACTIVE_JOBS", "max-active-jobs", U64, KELV_FIXED("3"),
               "Max number of active jobs instances at one time", 0, ""),
      KELV_ROW(Server, server, private_network_starts_with, "private_network_starts_with",
               "private-network-starts-with", "PRIVATE_NETWORK_STARTS_WITH", "", "private-network-starts-with",
               OptionalText, kNoDefault, "Server private network filter, it's required to be set for using admin-pages",
               0, ""),

      // Telemetry.
      KELV_ROW(OpenTelemetry, otel, metrics_endpoint, "metrics-endpoint", "metrics-endpoint", "metrics-endpoint",
               "KELV_RUNTIME_TELEMETRY_METRICS_ENDPOINT", "metrics-endpoint", Text,
               KELV_FIXED("http://127.0.0.1:50051"), "Endpoint for collecting Opentelemetry metrics", 0, ""),
      KELV_ROW(OpenTelemetry, otel, traces_endpoint, "traces-endpoint", "traces-endpoint", "traces-endpoint",
               "KELV_RUNTIME_TELEMETRY_TRACES_ENDPOINT", "traces-endpoint", Text, KELV_FIXED("http://127.0.0.1:50051"),
               "Endpoint for collecting Opentelemetry traces", 0, ""),
      KELV_ROW(OpenTelemetry, otel, logs_endpoint, "logs-endpoint", "logs-endpoint", "logs-endpoint",
               "KELV_RUNTIME_TELEMETRY_LOGS_ENDPOINT", "logs-endpoint", Text, KELV_FIXED("http://127.0.0.1:50051"),
               "Endpoint for collecting Opentelemetry logs", 0, ""),
      KELV_ROW(OpenTelemetry, otel, api_key, "api-key", "api-key", "api-key", "KELV_RUNTIME_TELEMETRY_API_KEY",
               "api-key", OptionalText, kNoDefault, "", kHidden | kSecret | kPositionalRequired, ""),
      KELV_ROW(OpenTelemetry, otel, api_secret, "api-secret", "api-secret", "api-secret",
               "KELV_RUNTIME_TELEMETRY_API_SECRET", "api-secret", OptionalText, kNoDefault, "",
               kHidden | kSecret | kPositionalRequired, ""),
      KELV_ROW(OpenTelemetry, otel, timeout, "timeout", "timeout", "TIMEOUT", "KELV_RUNTIME_TELEMETRY_TIMEOUT",
               "timeout", U64, KELV_FIXED("4"), "Timout in Seconds for sending telemetry to collector", 0, ""),
      KELV_ROW(OpenTelemetry, otel, protocol, "protocol", "protocol", "PROTOCOL", "KELV_RUNTIME_TELEMETRY_PROTOCOL",
               "protocol", ProtocolName, KELV_FIXED("grpc"), "Open telemetry protocol [Debug, Http, Grpc]", 0, ""),
      KELV_ROW(OpenTelemetry, otel, metrics_reader_duration, "metrics-reader-duration", "metrics-reader-duration",
               "metrics-reader-duration", "KELV_RUNTIME_TELEMETRY_METRICS_READER_DURATION", "metrics-reader-duration",
               U64, KELV_FIXED("10"), "Interval in seconds between two readings and exports of the metrics", 0, ""),

      // S3: all or nothing; every key required in the file.
      KELV_ROW(S3, s3, region, "s3-region", "s3-region", "s3-region", "KELV_RUNTIME_S3_REGIOIN", "region", Text,
               kNoDefault, "S3 region name", kFileRequired | kPositionalRequired, "s3-bucket"),
      KELV_ROW(S3, s3, bucket, "s3-bucket", "s3-bucket", "s3-bucket", "KELV_RUNTIME_S3_BUCKET", "bucket", Text,
               kNoDefault, "S3 bucket name", kFileRequired | kPositionalRequired, "s3-api-key"),
      KELV_ROW(S3, s3, endpoint, "s3-endpoint", "s3-endpoint", "s3-endpoint", "KELV_RUNTIME_S3_ENDPOINT", "endpoint",
               Text, kNoDefault, "", kFileRequired | kPositionalRequired, "s3-bucket"),
      KELV_ROW(S3, s3, api_key, "s3-api-key", "s3-api-key", "s3-api-key", "KELV_RUNTIME_S3_API_KEY", "api-key", Text,
               kNoDefault, "S3 API-key", kSecret | kFileRequired | kPositionalRequired, "s3-api-secret"),
      KELV_ROW(S3, s3, api_secret, "s3-api-secret", "s3-api-secret", "s3-api-secret", "KELV_RUNTIME_S3_API_SECRET",
               "api-secret", Text, kNoDefault, "S3 API-Secret", kSecret | kFileRequired | kPositionalRequired,
               "s3-api-key"),

      // Azure blob storage: the flags are spelled "azore", the environment keys "AZURE".
      KELV_ROW(AzureBlobStorage, azure, account, "azore-blob-storage-account", "azore-blob-storage-account",
               "azore-blob-storage-account", "KELV_RUNTIME_AZURE_BLOB_STORAGE_ACCOUNT", "account", Text, kNoDefault,
               "Azure blobstorage account", kFileRequired | kPositionalRequired, "azore-blob-storage-key"),
      KELV_ROW(AzureBlobStorage, azure, access_key, "azore-blob-storage-key", "azore-blob-storage-key",
               "azore-blob-storage-key", "KELV_RUNTIME_AZURE_BLOB_STORAGE_KEY", "access-key", Text, kNoDefault,
               "Azure blobstorage key", kSecret | kFileRequired | kPositionalRequired, "azore-blob-storage-container"),
      KELV_ROW(AzureBlobStorage, azure, container, "azore-blob-storage-container", "azore-blob-storage-container",
               "azore-blob-storage-container", "KELV_RUNTIME_AZURE_BLOB_STORAGE_CONTAINER", "container", Text,
               kNoDefault, "Azure blobstorage container", kFileRequired | kPositionalRequired,
               "azore-blob-storage-account"),

      // Database.
      KELV_ROW(Database, database, app_db_conn, "app-db-conn", "app-db-conn", "app-db-conn", "KELV_RUNTIME_DB_APP_CONN",
               "app-db-conn", Text, db_conn_text, "DB Application connection-string", 0, ""),
      KELV_ROW(Database, database, app_db_capacity, "app-db-capacity", "app-db-capacity", "app-db-capacity",
               "KELV_RUNTIME_DB_APP_CAPACITY", "app-db-capacity", Size, KELV_FIXED("20"),
               "DB Application capacity (number of max open connections)", 0, ""),
      KELV_ROW(Database, database, app_db_namespace, "app-db-namespace", "app-db-namespace", "app-db-namespace",
               "KELV_RUNTIME_DB_APP_NAMESPACE", "app-db-namespace", Text, KELV_FIXED("vesk"),
               "DB Application namespace", 0, ""),
      KELV_ROW(Database, database, app_db_name, "app-db-name", "app-db-name", "app-db-name", "KELV_RUNTIME_DB_APP_NAME",
               "app-db-name", Text, KELV_FIXED("kelv"), "DB Application name", 0, ""),
      KELV_ROW(Database, database, app_db_user, "app-db-user", "app-db-user", "app-db-user", "KELV_RUNTIME_DB_APP_USER",
               "app-db-user", Text, KELV_FIXED(""), "DB App user", 0, ""),
      KELV_ROW(Database, database, app_db_password, "app-db-password", "app-db-password", "app-db-password",
               "KELV_RUNTIME_DB_APP_PASSWORD", "app-db-password", Text, KELV_FIXED(""), "DB App password", kSecret, ""),
      KELV_ROW(Database, database, app_db_migration, "app-db-migration", "app-db-migration", "",
               "KELV_RUNTIME_DB_APP_MIGRATION", "app-db-migration", Flag, KELV_FIXED("true"), "DB App run migration", 0,
               ""),
      KELV_ROW(Database, database, app_db_clear, "app-db-clear", "app-db-clear", "", "KELV_RUNTIME_DB_APP_CLEAR_DB",
               "app-db-clear", Flag, KELV_FIXED("false"), "Clear the databas, before starting the runtime", 0, ""),
      KELV_ROW(Database, database, app_db_migration_script_out, "app-db-migration-script-out",
               "app-db-migration-script-out", "app-db-migration-script-out", "", "app-db-migration-script-out",
               OptionalPath, kNoDefault, "", kPositionalRequired, ""),
      KELV_ROW(Database, database, app_db_maximum_number_of_applications_for_org,
               "app_db_maximum_number_of_applications_for_org", "app-db-maximum-number-of-applications-for-org",
               "APP_DB_MAXIMUM_NUMBER_OF_APPLICATIONS_FOR_ORG",
               "KELV_RUNTIME_DB_APP_MAXIUM_NUMBER_OF_APPLICATIONS_FOR_ORG",
               "app-db-maximum-number-of-applications-for-org", U16, KELV_FIXED("5"),
               "Maxium number of applications for a single organization", 0, ""),
      KELV_ROW(Database, database, node_db_conn, "node-db-conn", "node-db-conn", "node-db-conn",
               "KELV_RUNTIME_DB_NODE_CONN", "node-db-conn", Text, db_conn_text, "DB Node connection-string", 0, ""),
      KELV_ROW(Database, database, node_db_capacity, "node-db-capacity", "node-db-capacity", "node-db-capacity",
               "KELV_RUNTIME_DB_NODE_CAPACITY", "node-db-capacity", Size, KELV_FIXED("20"),
               "DB Node capacity (number of max open connections)", 0, ""),
      KELV_ROW(Database, database, node_db_namespace, "node-db-namespace", "node-db-namespace", "node-db-namespace",
               "KELV_RUNTIME_DB_NODE_NAMESPACE", "node-db-namespace", Text, KELV_FIXED("vesk"), "DB Node namespace", 0,
               ""),
      KELV_ROW(Database, database, node_db_name, "node-db-name", "node-db-name", "node-db-name",
               "KELV_RUNTIME_DB_NODE_NAME", "node-db-name", Text, KELV_FIXED("kelv"), "DB Node name", 0, ""),
      KELV_ROW(Database, database, node_db_user, "node-db-user", "node-db-user", "node-db-user",
               "KELV_RUNTIME_DB_NODE_USER", "node-db-user", Text, KELV_FIXED(""), "DB Node user", 0, ""),
      KELV_ROW(Database, database, node_db_password, "node-db-password", "node-db-password", "node-db-password",
               "KELV_RUNTIME_DB_NODE_PASSWORD", "node-db-password", Text, KELV_FIXED(""), "DB Node password", kSecret,
               ""),
      KELV_ROW(Database, database, node_db_migration, "node-db-migration", "node-db-migration", "",
               "KELV_RUNTIME_DB_NODE_MIGRATION", "node-db-migration", Flag, KELV_FIXED("true"), "DB Node run migration",
               0, ""),
      KELV_ROW(Database, database, node_db_clear, "node-db-clear", "node-db-clear", "", "KELV_RUNTIME_DB_NODE_CLEAR_DB",
               "node-db-clear", Flag, KELV_FIXED("false"), "Clear the databas, before starting the runtime", 0, ""),
      KELV_ROW(Database, database, node_db_delete_logs_older_than, "node-db-delete-logs-older-than",
               "node-db-delete-logs-older-than", "node-db-delete-logs-older-than",
               "KELV_RUNTIME_DB_NODE_DELETE_LOGS_OLDER_THAN", "node-db-delete-logs-older-than", Text, KELV_FIXED("30d"),
               "Delete application logs older than", 0, ""),
      KELV_ROW(Database, database, node_db_migration_script_out, "node-db-migration-script-out",
               "node-db-migration-script-out", "node-db-migration-script-out", "", "node-db-migration-script-out",
               OptionalPath, kNoDefault, "", kPositionalRequired, ""),
      KELV_ROW(Database, database, db_tikv_gc_host, "db-tikv-gc-host", "db-tikv-gc-host", "db-tikv-gc-host",
               "KELV_RUNTIME_DB_TIKV_GC_HOST", "db-tikv-gc-host", OptionalText, kNoDefault,
               "TIKV garbage-collection PD-hosts, can be multiple separated by `,`", kPositionalRequired, ""),
      KELV_ROW(Database, database, db_tikv_gc_schedule_in_sec, "db-tikv-gc-schedule-in-sec",
               "db-tikv-gc-schedule-in-sec", "db-tikv-gc-schedule-in-sec", "KELV_RUNTIME_DB_TIKV_GC_TIMEOUT_IN_SEC",
               "db-tikv-gc-schedule-in-sec", U64, KELV_FIXED("1200"), "TIKV garbage-collection schedule as seconds", 0,
               ""),

      // Cache.
      KELV_ROW(Cache, cache, cache_size, "cache-size", "cache-size", "cache-size", "KELV_RUNTIME_CACHE_SIZE",
               "cache-size", U64, KELV_FIXED("100"), "Max number of items in the cache", 0, ""),
      KELV_ROW(Cache, cache, cache_time_to_idle_minutes, "cache-time-to-idle-minutes", "cache-time-to-idle-minutes",
               "cache-time-to-idle-minutes", "KELV_RUNTIME_CACHE_TIME_TO_IDLE_MINUTES", "cache-time-to-idle-minutes",
               U64, KELV_FIXED("5"), "Time-to-idle time (eviction) for cached items", 0, ""),
      KELV_ROW(Cache, cache, wasm_max_deploy_size, "wasm_max_deploy_size", "wasm-max-deploy-size",
               "WASM_MAX_DEPLOY_SIZE", "KELV_RUNTIME_CACHE_WASM_MAX_SIZE", "wasm-max-deploy-size", U64,
               KELV_FIXED("500"), "Max allowed file-size when deploying for a Kelv-application in MB", 0, ""),
  };
  return rows;
}

}  // namespace

// The span refers to the static table and copies nothing, so a caller may keep it for as long as
// the program runs.
std::span<const OptionSpec> option_table() {
  return table();
}

// Returns a fresh vector on each call, but its pointers lead into the shared table and are not
// owned by the caller. The rows keep their table order. The merge and the JSON record both depend
// on this function for finding the options of a section.
std::vector<const OptionSpec*> section_options(Section section) {
  std::vector<const OptionSpec*> out;
  // The loop variable has to be a reference: the address of a copy would dangle as soon as the
  // iteration ended.
  for (const auto& o : table()) {
    if (o.section == section) out.push_back(&o);
  }
  return out;
}

// Compares with the id and not with the command-line flag, and the two can differ: "node_id" is
// found, "node-id" is not. The search is linear and case-sensitive. An unknown id gives null,
// which the caller has to check before using the result.
const OptionSpec* find_option(std::string_view id) {
  for (const auto& o : table()) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

// Tells the merge whether a value may be read as OptionalText, the type that both of these kinds
// are stored in. A text list does not belong here although it has no default text: an empty list
// is an ordinary value, and the merge compares it with the default like a number.
bool kind_is_optional(ValueKind kind) noexcept {
  return kind == ValueKind::OptionalText || kind == ValueKind::OptionalPath;
}

std::string_view help_heading(Section section) noexcept {
  // The switch has no default label, so compilers that warn about unhandled enumerators can point
  // out a new section. The return after it covers values outside the enumeration. The same holds
  // for the two functions that follow.
  switch (section) {
    case Section::Top:
      return "Options";
    case Section::Server:
      return "Server configuration";
    case Section::OpenTelemetry:
      return "Telemetry configuration";
    case Section::S3:
      return "S3 configuration";
    case Section::AzureBlobStorage:
      return "Azure-blob-storage configuration";
    case Section::Database:
      return "Database configuration";
    case Section::Cache:
      return "Cache configuration";
  }
  return "";
}

// Gives the hyphenated name of a section in the configuration file. The JSON record uses
// underscores instead, so "open-telemetry" here corresponds to "open_telemetry" there; the two
// sets of names are kept separately.
std::string_view file_section_key(Section section) noexcept {
  switch (section) {
    case Section::Top:
      // The top level has no section of its own, and its two options have empty file keys as well.
      return "";
    case Section::Server:
      return "server";
    case Section::OpenTelemetry:
      return "open-telemetry";
    case Section::S3:
      return "s3";
    case Section::AzureBlobStorage:
      return "azure-blob-storage";
    case Section::Database:
      return "database";
    case Section::Cache:
      return "cache";
  }
  return "";
}

// Gives the name of the record type that belongs to a section. The views returned here and by the
// two functions above point to string literals and so stay valid without an owner.
std::string_view record_name(Section section) noexcept {
  switch (section) {
    case Section::Top:
      return "struct RuntimeConfig";
    case Section::Server:
      return "struct Server";
    case Section::OpenTelemetry:
      return "struct OpenTelemetry";
    case Section::S3:
      return "struct S3";
    case Section::AzureBlobStorage:
      return "struct AzureBlobStorage";
    case Section::Database:
      return "struct Database";
    case Section::Cache:
      return "struct Cache";
  }
  return "";
}

// The id is generated at the first call and then kept, so it is the same throughout one process
// and a new one after a restart. Keeping it matters to the merge, which detects file values by
// comparing with the defaults: if two default records held different ids, an id nobody had set
// could pass for one from the file. Initialisation of a local static is thread-safe, so concurrent
// first calls also agree on one id.
Uuid default_node_id() {
  static const Uuid id = Uuid::now_v7();
  return id;
}

std::string default_db_conn(const Environment& env) {
  auto dir = kelv_user_dir(env);
  // Without a user directory the state is kept in memory only. startup_warnings compares with
  // exactly this text, so the two have to change together.
  if (!dir) return "memory";
  // A home that is not valid UTF-8 shows replacement characters.
  return "rocksdb://" + to_valid_utf8((*dir / "db-v2").string());
}

// The build target's processor architecture, operating system and operating-system family.
std::string default_architecture() {
  // A literal in the order architecture, system, family. Neither this nor the target triple below
  // is detected, so a build for another platform has to change them by hand.
  return "x86_64-linux-unix";
}
// Unlike the three-part architecture text above, this uses the usual form of a target triple, with
// vendor and ABI.
std::string default_target_triple() {
  return "x86_64-unknown-linux-gnu";
}
std::string default_target_wasi_version() {
  return "wasm32-wasip2-wasm";
}
std::string runtime_version() {
#ifdef KELV_VERSION
  // The macro has to expand to something a std::string can be made from, normally a quoted literal
  // supplied by the build.
  return KELV_VERSION;
#else
  // Used when the build does not define the macro.
  return "1.3.2";
#endif
}

// The environment matters in two places: some default texts are computed from it, and so is the
// path of the configuration file. Two calls with the same environment are meant to be comparable,
// which the merge uses to tell file values from defaults.
RuntimeConfig default_runtime_config(const Environment& env) {
  RuntimeConfig c = defaults_from_table(env);
  // The row for "config" has no default text, so the result of the file lookup is filled in
  // afterwards. It may be empty when no file is found. The merge passes it on with the source
  // Default unless --config was given.
  c.config = kelv_config_file_path(env);
  return c;
}

}  // namespace kelv::runtime_conf
