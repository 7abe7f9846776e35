/*
 * Rewrites a component's wasm bytes with its inputs and package metadata, splits a component
 * target into owner, name and version, and checks an application's triggers.
 * list_component_exports loads a module and returns its export names, a list in the form
 * check_trigger_exports takes to see whether each kind of trigger has an entry point. Failures
 * come back as CommandLibError values, and each function stops at its first one.
 */
#include "kelv-command-lib/inspection.h"

#include <algorithm>
#include <variant>

#include "cron/schedule.h"
#include "kelv-config/metadata.h"
#include "kelv-config/sections.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/listing.h"
#include "kelv-module-host/loaders.h"
#include "telemetry/log.h"

namespace kelv::command {

namespace {

constexpr std::string_view kInspectionTarget = "kelv_command_lib::wasm::wasmodule";

}  // namespace

// The order matters: input sections are appended to the module that read_kelv_sections hands back,
// and the metadata is applied last, to the buffer that already holds them. A component without
// input skips the middle step but still gets its metadata.
CommandLibResult<config::Bytes> embed_component_inputs(config::Bytes module, const config::RawComponent& component) {
  auto read = config::read_kelv_sections(module);
  if (!read) return std::unexpected(CommandLibError::wrap(CommandLibErrorCode::KelvConfigCacheError, read.error()));
  config::Bytes out = std::move(read->first);
  if (component.input) {
    // Logs only the names in a table and leaves out the values, so the contents of secrets and env
    // entries do not reach the debug log here. An empty table logs no heading either.
    auto list = [](std::string_view heading, const auto& table) {
      if (table.empty()) return;
      telemetry::debug(kInspectionTarget, heading);
      for (const auto& [name, value] : table) telemetry::debug(kInspectionTarget, "- " + name);
    };
    list("Input (Env):", component.input->env);
    list("Input (Secrets):", component.input->secrets);
    list("Input (Files):", component.input->files);
    if (auto appended = config::append_input_sections(out, *component.input); !appended) {
      return std::unexpected(CommandLibError::wrap(CommandLibErrorCode::KelvConfigError, appended.error()));
    }
  }
  auto metadata = config::read_package_metadata(component);
  if (!metadata) return std::unexpected(CommandLibError::wrap(CommandLibErrorCode::KelvConfigError, metadata.error()));
  auto written = config::apply_package_metadata(out, *metadata);
  if (!written) return std::unexpected(CommandLibError::unable_to_write_metadata(written.error().display()));
  return std::move(*written);
}

// acme/web:1.2 gives owner acme, name web and version 1.2, while web:1.2 takes its owner from
// default_owner. The colon is searched for only after the first slash.
CommandLibResult<ComponentPath> split_component_path(std::string_view target, std::string_view default_owner) {
  auto fail = [&] { return std::unexpected(CommandLibError::invalid_component_target(target)); };
  ComponentPath path;
  std::string_view rest = target;
  if (auto slash = target.find('/'); slash != std::string_view::npos) {
    path.owner = target.substr(0, slash);
    rest = target.substr(slash + 1);
  } else {
    path.owner = default_owner;
  }
  auto colon = rest.find(':');
  // More than one ":" is refused: the registry lookup and the pipeline read the version alike.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return fail();
  path.name = rest.substr(0, colon);
  path.version = rest.substr(colon + 1);
  // An empty part is refused, not filled in: /web:1.2 fails even when a default owner exists, and
  // web:1.2 fails when the default owner is empty.
  if (path.owner.empty() || path.name.empty() || path.version.empty()) return fail();
  return path;
}

CommandLibResult<std::vector<std::string>> list_component_exports(const config::Bytes& module) {
  auto engine = module_host::create_engine_handle();
  if (!engine) return std::unexpected(CommandLibError::unable_to_load_wasm_engine(engine.error()));
  auto loaded = module_host::load_module_bytes(*engine, module);
  if (!loaded) return std::unexpected(CommandLibError::unable_to_load_wasm_module(loaded.error()));
  return module_host::module_export_names(*loaded, *engine);
}

// Triggers of other kinds are passed over, so an application without cron jobs succeeds. The error
// names the first schedule that does not parse.
CommandLibResult<void> validate_cron_schedules(const config::AppDefinition& app) {
  for (const auto& trigger : app.triggers) {
    if (const auto* job = std::get_if<config::CronJob>(&trigger.value)) {
      if (!cron::parse(job->schedule)) return std::unexpected(CommandLibError::invalid_cron_schedule(job->schedule));
    }
  }
  return {};
}

// The checks run in the order http, cronjob, long-running, and only the first missing export is
// reported. A kind that the application does not use demands nothing, so an empty export list can
// still pass.
CommandLibResult<void> check_trigger_exports(const config::AppDefinition& app, const std::vector<std::string>& exports) {
  auto has = [&](auto&& test) { return std::any_of(exports.begin(), exports.end(), test); };
  // The argument serves only to carry its type; its value is ignored. It asks whether at least one
  // trigger holds that alternative.
  auto kind = [&](auto tag) {
    return std::any_of(app.triggers.begin(), app.triggers.end(),
                       [](const config::Trigger& t) { return std::holds_alternative<decltype(tag)>(t.value); });
  };
  auto runs = [](const std::string& e) { return e.starts_with("wasi:cli/run") || e == "_start"; };
  if (kind(config::Http{}) && !has([](const std::string& e) { return e.starts_with("wasi:http/incoming-handler"); })) {
    return std::unexpected(CommandLibError::http_trigger_missing_export(app.name, "wasi:http/incoming-handler"));
  }
  if (kind(config::CronJob{}) && !has(runs)) {
    return std::unexpected(CommandLibError::cron_trigger_missing_export(app.name, "wasi:cli/run", "_start"));
  }
  if (kind(config::LongRunning{}) && !has(runs)) {
    return std::unexpected(CommandLibError::long_running_trigger_missing_export(app.name, "wasi:cli/run", "_start"));
  }
  return {};
}

}  // namespace kelv::command
