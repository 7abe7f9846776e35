/*
 * Builds the runtime's configuration from the command line, an optional file and the defaults, and
 * records for each value which of them it came from. load_runtime_config parses the arguments,
 * picks and reads the file, merges the three and then refuses values the runtime cannot work with.
 * A failure at one of these steps comes back as a CommandLineExit holding a status and texts;
 * load_runtime_config_or_exit is the variant that prints those texts and ends the process.
 */
#include "kelv-runtime-conf/load.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal.h"
#include "kelv-runtime-conf/file.h"
#include "kelv-runtime-conf/options.h"
#include "support/utf8.h"

namespace kelv::runtime_conf {

// Arguments win over the file, and the file over the defaults, decided separately for each option.
// A file value equal to the default is reported as Default: with a default port of 3000, a file
// saying 3000 gives Default and one saying 8080 gives Toml.
TrackedRuntimeConfig merge_runtime_config(const std::optional<RuntimeConfig>& file, const ParsedArguments& args,
                                          const Environment& env) {
  const RuntimeConfig defaults = default_runtime_config(env);
  TrackedRuntimeConfig out;

  // The file that load chose: --config (Args) or the default lookup (Default).
  if (args.config.config)
    out.config = {args.config.config, ConfigSource::Args};
  else
    out.config = {defaults.config, ConfigSource::Default};
  // The file is not consulted for this flag.
  out.verbose = args.is_given("verbose") ? Tracked<bool>{args.config.verbose, ConfigSource::Args}
                                         : Tracked<bool>{false, ConfigSource::Default};

  // The top level is handled above and the storage sections below, because those may stay absent.
  // In these four, each option is set exactly once.
  for (Section section : {Section::Server, Section::OpenTelemetry, Section::Database, Section::Cache}) {
    for (const OptionSpec* o : section_options(section)) {
      Value d = o->get(defaults);
      if (args.is_given(o->id)) {
        o->set_tracked(out, o->get(args.config), ConfigSource::Args);
        continue;
      }
      if (file) {
        Value f = o->get(*file);
        // An optional kind counts as given when it holds a value. Other kinds have no such mark,
        // so a difference from the default stands in for it.
        bool differs = kind_is_optional(o->kind) ? std::get<OptionalText>(f).has_value() : !same_value(f, d);
        if (differs) {
          o->set_tracked(out, std::move(f), ConfigSource::Toml);
          continue;
        }
      }
      o->set_tracked(out, std::move(d), ConfigSource::Default);
    }
  }

  // Records whether the connection was named at all, which its source cannot show when the file
  // repeats the default.
  out.database.app_db_conn_configured =
      args.is_given("app-db-conn") || (file && file->given_in_file.contains("app-db-conn"));

  // The storage sections: present when either source gives them; an empty text counts as not given.
  struct Storage {
    Section section;
    bool in_file;
    bool in_args;
  };
  for (Storage s : {Storage{Section::S3, file && file->s3.has_value(), args.config.s3.has_value()},
                    Storage{Section::AzureBlobStorage, file && file->azure_blob_storage.has_value(),
                            args.config.azure_blob_storage.has_value()}}) {
    // Skipping leaves the optional section empty in the result; the first set_tracked below would
    // create it.
    if (!s.in_file && !s.in_args) continue;
    for (const OptionSpec* o : section_options(s.section)) {
      // The fallback works per option: with a bucket from the arguments and an empty region there,
      // the region still comes from the file. std::get<Text> throws for another alternative, so
      // the options of these sections must stay of kind Text.
      if (s.in_args) {
        Value a = o->get(args.config);
        if (!std::get<Text>(a).empty()) {
          o->set_tracked(out, std::move(a), ConfigSource::Args);
          continue;
        }
      }
      if (s.in_file) {
        Value f = o->get(*file);
        if (!std::get<Text>(f).empty()) {
          o->set_tracked(out, std::move(f), ConfigSource::Toml);
          continue;
        }
      }
      o->set_tracked(out, Value(std::in_place_type<Text>), ConfigSource::Default);
    }
  }
  return out;
}

// Checks the merged values in the order of the array and reports the first zero only. The message
// must keep the display text of the source, because load_runtime_config searches for it to choose
// the kind of error.
std::optional<std::string> refuse_unusable_values(const TrackedRuntimeConfig& c) {
  struct Check {
    std::string_view name;
    const Tracked<std::uint64_t>& value;
    std::string_view why;
  };
  const Check checks[] = {
      {"request-timeout", c.server.request_timeout, "every request would time out at once"},
      {"load-background-work-every-x-second", c.server.load_background_work_every_x_second,
       "the background-work loop would spin without pause"},
      {"clean-up-background-work-every-x-second", c.server.clean_up_background_work_every_x_second,
       "the clean-up loop would spin without pause"},
      {"trigger-refresh-every-x-seconds", c.server.trigger_refresh_every_x_seconds,
       "the trigger refresh loop would spin without pause"},
      {"remove-deleted-applications-every-x-seconds", c.server.remove_deleted_applications_every_x_seconds,
       "the removal loop would spin without pause"},
      {"metrics-reader-duration", c.open_telemetry.metrics_reader_duration,
       "the metrics reader would spin without pause"},
  };
  for (const auto& ch : checks) {
    if (ch.value.value == 0) {
      return fmt::format("`{}` is 0 ({}); {}. Give a value of at least 1.", ch.name, display_text(ch.value.source),
                         ch.why);
    }
  }
  return std::nullopt;
}

namespace {

// Reads a whole file as UTF-8 text; none when it cannot be read or is not UTF-8 (a folder
// included).
std::optional<std::string> read_text_file(const std::string& path) {
  // Opening a folder as a stream can succeed on Linux, so it is ruled out first. The error code
  // overload does not throw; if the check itself fails, the open below decides.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !support::utf8::valid(text)) return std::nullopt;
  return text;
}

}  // namespace

std::expected<TrackedRuntimeConfig, CommandLineExit> load_runtime_config(std::span<const std::string> args,
                                                                         const Environment& env) {
  auto parsed = parse_runtime_arguments(args, env);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  std::optional<std::string> path = parsed->config.config;
  if (!path) path = kelv_config_file_path(env);
  std::optional<RuntimeConfig> file;
  // Having no path is not an error: the merge then works from arguments and defaults. A path that
  // was found must be readable, whether it came from --config or from the lookup.
  if (path) {
    auto text = read_text_file(*path);
    if (!text) {
      return std::unexpected(
          CommandLineExit{101, "", fmt::format("The assigned configuration file `{}` doesn't exists\n", *path)});
    }
    auto record = parse_runtime_config(*text, env);
    if (!record) {
      return std::unexpected(CommandLineExit{
          101, "",
          fmt::format("We couldn't parse the assigned configuration file `{}`. We received the following error: `{}`\n",
                      *path, record.error().report())});
    }
    file = std::move(*record);
  }
  TrackedRuntimeConfig merged = merge_runtime_config(file, *parsed, env);
  // Checked after the merge, so a zero in the file does no harm when an argument overrides it.
  if (auto refusal = refuse_unusable_values(merged)) {
    bool from_file = refusal->find(display_text(ConfigSource::Toml)) != std::string::npos;
    if (from_file) {
      return std::unexpected(
          CommandLineExit{101, "",
                          fmt::format("The assigned configuration file `{}` holds an unusable value: {}\n",
                                      path.value_or(""), *refusal)});
    }
    return std::unexpected(CommandLineExit{2, "", usage_error(*refusal)});
  }
  return merged;
}

TrackedRuntimeConfig load_runtime_config_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProcessEnvironment env;
  auto loaded = load_runtime_config(args, env);
  if (!loaded) {
    // A reference into loaded, which stays alive until the process ends. Both streams are flushed
    // before the exit with the given status.
    const CommandLineExit& e = loaded.error();
    if (!e.out.empty()) std::fputs(e.out.c_str(), stdout);
    if (!e.err.empty()) std::fputs(e.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(e.status);
  }
  return std::move(*loaded);
}

// Looks at the value and not at its source, so an explicit "memory" warns too. If both databases
// use it there is still one warning.
std::vector<std::string> startup_warnings(const TrackedRuntimeConfig& c) {
  std::vector<std::string> out;
  if (c.database.app_db_conn.value == "memory" || c.database.node_db_conn.value == "memory") {
    out.emplace_back(
        "The database runs in memory (\"memory\"; the default when no home directory is found): all state is lost "
        "when the runtime exits");
  }
  return out;
}

}  // namespace kelv::runtime_conf
