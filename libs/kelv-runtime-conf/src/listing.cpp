/*
 * Renders a tracked configuration in two forms: a styled text listing for people and an ordered
 * JSON record. For the text, format_configuration strings together the section formatters, which
 * build their rows through line(), and print_configuration writes the result to a stream. For the
 * JSON, node_configuration_record walks the option table through section_json. An option added to
 * the table therefore reaches the JSON by itself, while the text listing needs a row written by
 * hand. Masking follows the same split: the text formatters choose secret() field by field, the
 * JSON goes by the option's secret flag.
 */
#include "kelv-runtime-conf/listing.h"

#include <fmt/format.h>

#include "kelv-runtime-conf/options.h"
#include "support/debug_text.h"
#include "support/term.h"

namespace kelv::runtime_conf {
namespace term = support::term;


namespace {

std::string source_text(ConfigSource s) {
  return term::paint(fmt::format("({})", display_text(s)), term::kItalic);
}

// "  • <label> <value><separator><source>\n"
std::string line(std::string_view label, std::string_view value, ConfigSource source, std::string_view separator = " ",
                 bool bracketed = false) {
  // The source is styled first and the square brackets are added afterwards, so they stay outside
  // the italic: a bracketed row ends in "[(source)]", a normal one in "(source)".
  std::string src = source_text(source);
  if (bracketed) src = "[" + src + "]";
  // The separator sits directly between value and source and must bring its own spaces. With "
  // seconds " a request timeout of 30 reads "30 seconds (source)".
  return fmt::format("  {} {} {}{}{}\n", term::paint("•", term::bold(term::Color::Green)),
                     term::paint(label, term::bold(term::Color::Cyan)), value, separator, src);
}

// An empty secret stays empty, so the listing still shows whether one is set. A set one gives the
// same mask whatever its length.
std::string secret(const std::string& value) {
  return value.empty() ? std::string() : std::string(kSecretMask);
}
// Tells three states apart: absent gives "None", present but empty gives an empty text, and
// present with content gives the mask.
std::string secret(const OptionalText& value) {
  return value ? secret(*value) : std::string("None");
}

// The separator goes before each entry but the first, so an empty list gives "[]" and two entries
// are joined by a single ", ".
std::string quoted_list(const TextList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::debug_quoted(list[i]);
  }
  return out + "]";
}

std::string heading(std::string_view title) {
  return fmt::format("{} {}\n", term::paint("§", term::bold(term::Color::Blue)),
                     term::paint(title, term::bold(term::Color::White)));
}

}  // namespace

// Rows come in a fixed order written out here, not in table order. The two optional values, the
// metrics folder and the private network filter, get no row when absent. The host goes through
// mask_credentials because it is free text that might hold a user and password.
std::string format_server_options(const TrackedServer& s) {
  std::string o;
  o += line("host:", mask_credentials(s.host.value), s.host.source);
  o += line("port:", std::to_string(s.port.value), s.port.source);
  o += line("node-id:", s.node_id.value.to_string(), s.node_id.source);
  // The test guards the dereference below as well as hiding the row.
  if (s.node_exporter_metrics_folder.value) {
    o += line("node-exporter-metrics-folder:", *s.node_exporter_metrics_folder.value,
              s.node_exporter_metrics_folder.source);
  }
  o += line("region:", s.region.value, s.region.source);
  o += line("architecture:", s.architecture.value, s.architecture.source);
  o += line("runtime-pool-size:", std::to_string(s.runtime_pool_size.value), s.runtime_pool_size.source);
  o += line("deploy-layer:", display_text(s.deploy_layer.value), s.deploy_layer.source);
  o += line("target-triple:", s.target_triple.value, s.target_triple.source);
  o += line("domain:", s.domain.value, s.domain.source);
  o += line("request-timeout:", std::to_string(s.request_timeout.value), s.request_timeout.source, " seconds ");
  o += line("max-active-cronjobs:", std::to_string(s.max_active_cronjobs.value), s.max_active_cronjobs.source);
  o += line("max-active-long-running:", std::to_string(s.max_active_long_running.value),
            s.max_active_long_running.source);
  o += line("load-background-work-every-x-second:", std::to_string(s.load_background_work_every_x_second.value),
            s.load_background_work_every_x_second.source, " seconds ");
  o += line("clean-up-background-work-every-x-second:", std::to_string(s.clean_up_background_work_every_x_second.value),
            s.clean_up_background_work_every_x_second.source, " seconds ");
  o += line("runtime-version:", s.runtime_version.value, s.runtime_version.source);
  o += line("trigger-refresh-every-x-seconds", std::to_string(s.trigger_refresh_every_x_seconds.value),
            s.trigger_refresh_every_x_seconds.source, " seconds ");
  o += line("remove-deleted-applications-every-x-seconds",
            std::to_string(s.remove_deleted_applications_every_x_seconds.value),
            s.remove_deleted_applications_every_x_seconds.source, " seconds ");
  o += line("allow-wasi-sockets", s.allow_wasi_sockets.value ? "true" : "false", s.allow_wasi_sockets.source);
  o += line("server-domains", quoted_list(s.server_domains.value), s.server_domains.source);
  if (s.private_network_starts_with.value) {
    o += line("private-network-starts-with:", *s.private_network_starts_with.value,
              s.private_network_starts_with.source);
  }
  o += line("max-active-jobs:", std::to_string(s.max_active_jobs.value), s.max_active_jobs.source);
  return o;
}

// The small lambdas append to the one output string by reference, so the order of the calls is the
// order of the rows. Connection strings and other plain texts pass through mask_credentials; the
// two passwords use secret() and are replaced whole.
std::string format_database_options(const TrackedDatabase& d) {
  std::string o;
  auto text = [&](std::string_view label, const Tracked<Text>& t) {
    o += line(label, mask_credentials(t.value), t.source);
  };
  // Generic because the numbers here have different integer kinds in the option table: Size for
  // the capacities, U16 for the application limit, U64 for the schedule.
  auto number = [&](std::string_view label, const auto& t) { o += line(label, std::to_string(t.value), t.source); };
  auto flag = [&](std::string_view label, const Tracked<bool>& t) {
    o += line(label, t.value ? "true" : "false", t.source);
  };
  // An absent value leaves no row at all, and a present one has its source in square brackets.
  auto optional = [&](std::string_view label, const Tracked<OptionalText>& t) {
    if (t.value) o += line(label, mask_credentials(*t.value), t.source, " ", true);
  };
  text("app-db-conn:", d.app_db_conn);
  number("app-db-capacity:", d.app_db_capacity);
  text("app-db-namespace:", d.app_db_namespace);
  text("app-db-name:", d.app_db_name);
  text("app-db-user:", d.app_db_user);
  o += line("app-db-password:", secret(d.app_db_password.value), d.app_db_password.source);
  flag("app-db-migration:", d.app_db_migration);
  flag("app-db-clear:", d.app_db_clear);
  optional("app-db-migration-script-out:", d.app_db_migration_script_out);
  number("app-db-maximum-number-of-applications-for-org:", d.app_db_maximum_number_of_applications_for_org);
  text("node-db-conn:", d.node_db_conn);
  number("node-db-capacity:", d.node_db_capacity);
  text("node-db-namespace:", d.node_db_namespace);
  text("node-db-name:", d.node_db_name);
  text("node-db-user:", d.node_db_user);
  o += line("node-db-password:", secret(d.node_db_password.value), d.node_db_password.source);
  flag("node-db-migration:", d.node_db_migration);
  flag("node-db-clear:", d.node_db_clear);
  text("node-db-delete-logs-older-than:", d.node_db_delete_logs_older_than);
  optional("node-db-migration-script-out:", d.node_db_migration_script_out);
  optional("db-tikv-gc-host:", d.db_tikv_gc_host);
  number("db-tikv-gc-schedule-in-sec:", d.db_tikv_gc_schedule_in_sec);
  return o;
}

// The endpoints are URLs, which can carry credentials, so they are masked in part. The key and the
// secret are optional texts here and print "None" when absent.
std::string format_open_telemetry_options(const TrackedOpenTelemetry& t) {
  std::string o;
  o += line("metrics-endpoint:", mask_credentials(t.metrics_endpoint.value), t.metrics_endpoint.source);
  o += line("traces-endpoint:", mask_credentials(t.traces_endpoint.value), t.traces_endpoint.source);
  o += line("logs-endpoint:", mask_credentials(t.logs_endpoint.value), t.logs_endpoint.source);
  o += line("api-key:", secret(t.api_key.value), t.api_key.source);
  o += line("api-secret:", secret(t.api_secret.value), t.api_secret.source);
  o += line("timeout:", std::to_string(t.timeout.value), t.timeout.source);
  o += line("protocol:", display_text(t.protocol.value), t.protocol.source);
  o += line("metrics-reader-duration:", std::to_string(t.metrics_reader_duration.value),
            t.metrics_reader_duration.source);
  return o;
}

// Expects a section that is present; the caller tests the optional first. Key and secret are plain
// texts here, so an unset one shows as empty and not as "None".
std::string format_s3_options(const TrackedS3& s) {
  std::string o;
  o += line("region:", s.region.value, s.region.source);
  o += line("bucket:", s.bucket.value, s.bucket.source);
  o += line("endpoint:", mask_credentials(s.endpoint.value), s.endpoint.source);
  o += line("api-key:", secret(s.api_key.value), s.api_key.source);
  o += line("api-secret:", secret(s.api_secret.value), s.api_secret.source);
  return o;
}

std::string format_azure_options(const TrackedAzureBlobStorage& a) {
  std::string o;
  o += line("account:", a.account.value, a.account.source);
  o += line("access-key:", secret(a.access_key.value), a.access_key.source);
  o += line("container:", a.container.value, a.container.source);
  return o;
}

// The units are appended to the value and not passed as separator, so the normal space still
// precedes the source: 5 becomes "5 minute(s) (source)" and 500 becomes "500Mb (source)".
std::string format_cache_options(const TrackedCache& c) {
  std::string o;
  o += line("cache-size:", std::to_string(c.cache_size.value), c.cache_size.source);
  o += line("cache-time-to-idle-minutes:", std::to_string(c.cache_time_to_idle_minutes.value) + " minute(s)",
            c.cache_time_to_idle_minutes.source);
  o +=
      line("wasm-max-deploy-size:", std::to_string(c.wasm_max_deploy_size.value) + "Mb", c.wasm_max_deploy_size.source);
  return o;
}

std::string format_configuration(const TrackedRuntimeConfig& c) {
  const term::Style green = term::bold(term::Color::Green);
  std::string o = "\n";
  o += term::paint("\u2699\ufe0f ", green);
  o += " ";
  // The path is dereferenced only in this branch; without one the listing says that no file was
  // found and still names the source.
  if (c.config.value) {
    o += term::paint(" Configuration file:", green);
    o += " " + *c.config.value;
  } else {
    o += term::paint(" No configuration file found", green);
  }
  o += " [" + term::paint(display_text(c.config.source), term::kBold) + "]\n";
  o += "\n";
  // The heading ends its own line and each row of the body ends with a newline, so the one added
  // here leaves a blank line between sections.
  auto section = [&](std::string_view title, const std::string& body) {
    o += heading(title);
    o += body;
    o += "\n";
  };
  section("Server Settings", format_server_options(c.server));
  section("Telemetry Settings", format_open_telemetry_options(c.open_telemetry));
  // The two storage sections are optional as a whole and are left out, heading included, when
  // neither the arguments nor the file gave them.
  if (c.s3) section("S3 Settings", format_s3_options(*c.s3));
  if (c.azure_blob_storage) section("Azure blob storage Settings", format_azure_options(*c.azure_blob_storage));
  section("Database Settings", format_database_options(c.database));
  section("Cache Settings", format_cache_options(c.cache));
  return o;
}

// Returns false when the stream takes fewer bytes than given or the flush fails. The flush is part
// of the test because a buffered stream may report a write error only then; after a short write it
// is not tried.
bool print_configuration(const TrackedRuntimeConfig& config, std::FILE* out) {
  std::string text = format_configuration(config);
  text.push_back('\n');
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

namespace {

nlohmann::ordered_json value_json(const Value& v, bool secret_value) {
  // The return type is spelled out because the branches yield different types, such as a string, a
  // null pointer and a binary value, which a lambda could not deduce as one.
  return std::visit(
      [&](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Text>) {
          // Credentials are masked before the text is made valid UTF-8. The JSON library by
          // default throws on invalid UTF-8 when a document is written out as text, so a stray
          // byte must not get that far.
          return secret_value ? secret(x) : to_valid_utf8(mask_credentials(x));
        } else if constexpr (std::is_same_v<T, OptionalText>) {
          // An absent value becomes JSON null, also for a secret; the word "None" belongs to the
          // text listing only.
          if (!x) return nullptr;
          return secret_value ? secret(*x) : to_valid_utf8(mask_credentials(*x));
        } else if constexpr (std::is_same_v<T, Uuid>) {
          const auto& b = x.bytes();
          // The id is stored as its raw bytes in a JSON binary value, unlike the text listing,
          // which prints its string form.
          return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
        } else if constexpr (std::is_same_v<T, Layer> || std::is_same_v<T, OpenTelemetryEndpoint>) {
          return std::string(file_text(x));
        } else {
          return x;
        }
      },
      v);
}

// Keys are the C++ field names and not the option ids, so the S3 region appears as "region" and
// not as "s3-region". The ordered JSON type keeps the order of the table.
nlohmann::ordered_json section_json(const TrackedRuntimeConfig& c, Section section) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const OptionSpec* o : section_options(section)) {
    ConfigSource source{};
    Value v = o->get_tracked(c, &source);
    doc[std::string(o->field)] = {{"value", value_json(v, o->secret)}, {"source", std::string(variant_name(source))}};
  }
  return doc;
}

}  // namespace

// The two top-level values are written by hand, the rest comes from the table. The storage keys
// are present in the record even without a section, with null as their value.
nlohmann::ordered_json node_configuration_record(const TrackedRuntimeConfig& c) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["config"] = {{"value", c.config.value ? nlohmann::ordered_json(to_valid_utf8(*c.config.value))
                                            : nlohmann::ordered_json(nullptr)},
                   {"source", std::string(variant_name(c.config.source))}};
  doc["verbose"] = {{"value", c.verbose.value}, {"source", std::string(variant_name(c.verbose.source))}};
  doc["server"] = section_json(c, Section::Server);
  doc["open_telemetry"] = section_json(c, Section::OpenTelemetry);
  // The test is needed because the table's accessors read an absent section as an empty one;
  // without it the record would list empty values as if the section existed.
  doc["s3"] = c.s3 ? section_json(c, Section::S3) : nlohmann::ordered_json(nullptr);
  doc["azure_blob_storage"] =
      c.azure_blob_storage ? section_json(c, Section::AzureBlobStorage) : nlohmann::ordered_json(nullptr);
  doc["database"] = section_json(c, Section::Database);
  doc["cache"] = section_json(c, Section::Cache);
  return doc;
}

}  // namespace kelv::runtime_conf
