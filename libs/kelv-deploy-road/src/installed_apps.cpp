/*
 * Applies the changes a manifest asks for to an application package, editing the package in place.
 * Environment variables are handled first, then triggers, then capabilities, and the result tells
 * whether the package is reported as changed. Manifest values and triggers are converted into the
 * package's own types by the helpers here, and triggers are paired with existing ones by comparing
 * selected fields. The first conflict ends the run with an error; edits made before it stay in the
 * package.
 */
#include "kelv-deploy-road/installed_apps.h"

#include <fmt/format.h>

#include <algorithm>

#include "telemetry/log.h"

namespace kelv::runtime {

namespace {
// The installation's lines are the HTTP server module's: it installs before it binds.
constexpr std::string_view kInstallTarget = "Http runtime";
}  // namespace

std::string_view debug_name(DeployRoadErrorCode code) noexcept {
  switch (code) {
    case DeployRoadErrorCode::TypeMismatch:
      return "TypeMismatch";
    case DeployRoadErrorCode::EnvAlreadyExists:
      return "EnvAlreadyExists";
    case DeployRoadErrorCode::TriggerAlreadyExists:
      return "TriggerAlreadyExists";
    case DeployRoadErrorCode::TriggerOutOfLimits:
      return "TriggerOutOfLimits";
    case DeployRoadErrorCode::ServiceFailed:
      return "ServiceFailed";
    case DeployRoadErrorCode::CompilerUnavailable:
      return "CompilerUnavailable";
    case DeployRoadErrorCode::CompileFailed:
      return "CompileFailed";
  }
  // Reached just for a value outside the listed codes, which yields an empty text.
  return "";
}

file::ApplicationEnvValue copy_env_value(const config::KelvJsonWasmEnv& value) {
  using V = file::ApplicationEnvValue;
  // The branches test the exact type held, so an int8 stays s8 and is not widened. Whatever
  // matches no branch goes to V::string, so a new alternative in the manifest's variant needs a
  // branch of its own before the last one.
  return std::visit(
      [](const auto& v) -> V {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return V::boolean(v);
        else if constexpr (std::is_same_v<T, std::int8_t>)
          return V::s8(v);
        else if constexpr (std::is_same_v<T, std::int16_t>)
          return V::s16(v);
        else if constexpr (std::is_same_v<T, std::int32_t>)
          return V::s32(v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return V::s64(v);
        else if constexpr (std::is_same_v<T, std::uint8_t>)
          return V::u8(v);
        else if constexpr (std::is_same_v<T, std::uint16_t>)
          return V::u16(v);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
          return V::u32(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return V::u64(v);
        else if constexpr (std::is_same_v<T, float>)
          return V::f32(v);
        else if constexpr (std::is_same_v<T, double>)
          return V::f64(v);
        else if constexpr (std::is_same_v<T, char32_t>)
          return V::character(v);
        else
          return V::string(v);
      },
      value.value);
}

// The manifest value is converted first so that both sides have the package's type when they are
// merged; a merge error is returned unchanged.
std::expected<file::ApplicationEnvValue, file::KelvFileError> merge_env_value(
    const file::ApplicationEnvValue& package_value, const config::KelvJsonWasmEnv& manifest_value) {
  return file::merge_env_value(package_value, copy_env_value(manifest_value));
}

file::V1Trigger package_trigger_from_manifest(const config::Trigger& trigger) {
  return std::visit(
      [](const auto& t) -> file::V1Trigger {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, config::GraphQl>) {
          return file::GraphQl{t.path, t.schema};
        } else if constexpr (std::is_same_v<T, config::Http>) {
          std::optional<file::V1CorsTrigger> cors;
          if (t.cors) cors = file::V1CorsTrigger{t.cors->allow_origin, t.cors->allow_headers};
          return file::Http{t.path, t.method, std::move(cors)};
        } else if constexpr (std::is_same_v<T, config::LongRunning>) {
          return file::LongRunning{t.domain};
        } else if constexpr (std::is_same_v<T, config::CronJob>) {
          return file::CronJob{t.schedule, t.timeout};
        } else {
          // A job without a timeout is stored with 0. package_trigger_matches() reads a missing
          // timeout the same way, so a job added here is found again by a later entry.
          return file::Job{t.timeout.value_or(0), t.allow_parallel};
        }
      },
      trigger.value);
}

// Decides whether a manifest trigger denotes a trigger of the package. Add uses it to detect
// duplicates, Remove and Override to pick their targets.
bool package_trigger_matches(const file::V1Trigger& p, const config::Trigger& m) {
  // Comparing indexes relies on both variants listing their kinds in the same order: GraphQl 0,
  // Http 1, LongRunning 2, CronJob 3, then Job. If one order changed alone, std::get below would
  // throw std::bad_variant_access; if both changed, the case numbers must follow.
  if (p.index() != m.value.index()) return false;
  switch (p.index()) {
    case 0: {
      const auto& a = std::get<file::GraphQl>(p);
      const auto& b = std::get<config::GraphQl>(m.value);
      return a.path == b.path && a.schema == b.schema;
    }
    case 1: {
      const auto& a = std::get<file::Http>(p);
      const auto& b = std::get<config::Http>(m.value);
      // CORS is left out of the comparison, so an Override with the same path and method can
      // replace the CORS settings.
      return a.path == b.path && a.method == b.method;
    }
    case 2:
      return std::get<file::LongRunning>(p).domain == std::get<config::LongRunning>(m.value).domain;
    case 3: {
      const auto& a = std::get<file::CronJob>(p);
      const auto& b = std::get<config::CronJob>(m.value);
      return a.schedule == b.schedule && a.timeout == b.timeout;
    }
    default: {
      const auto& a = std::get<file::Job>(p);
      const auto& b = std::get<config::Job>(m.value);
      return a.timeout == b.timeout.value_or(0) && a.allow_parallel == b.allow_parallel;
    }
  }
}

std::expected<bool, DeployRoadError> apply_manifest_entry(file::KelvApplication& package, std::string_view name,
                                                          const config::KelvJsonWasm& entry) {
  bool changed = false;
  auto& env = package.application_env_table.env;
  if (entry.env) {
    // std::map keeps the names in ascending byte order.
    for (const auto& [variable, action] : *entry.env) {
      auto it = env.find(variable);
      switch (action.action) {
        case config::KelvJsonAction::Override:
          // Override does not create a variable: an unknown name, or an action without a value, is
          // passed over without an error.
          if (it != env.end() && action.value) {
            auto merged = merge_env_value(it->second, *action.value);
            if (!merged) {
              return std::unexpected(
                  DeployRoadError(DeployRoadErrorCode::TypeMismatch, merged.error().display(), merged.error()));
            }
            it->second = std::move(*merged);
            changed = true;
            telemetry::debug(kInstallTarget,
                             fmt::format("Replaced value '{}' for internal module '{}', using value from kelv.json",
                                         variable, name));
          }
          break;
        case config::KelvJsonAction::Remove:
          if (it != env.end()) {
            env.erase(it);
            changed = true;
          }
          break;
        case config::KelvJsonAction::Add:
          // The name is tested before the value, so adding an existing variable fails even when
          // the action carries no value.
          if (it != env.end()) {
            std::string message = fmt::format(
                "Trying to add the env-value `{}` for internal module `{}`, but it already exists", variable, name);
            telemetry::error(kInstallTarget, message);
            return std::unexpected(DeployRoadError(DeployRoadErrorCode::EnvAlreadyExists, message));
          }
          if (action.value) {
            env.emplace(variable, copy_env_value(*action.value));
            changed = true;
          }
          break;
      }
    }
  }
  if (entry.triggers) {
    auto& triggers = package.triggers;
    for (const auto& t : *entry.triggers) {
      auto matches = [&](const file::Trigger& p) { return package_trigger_matches(p.trigger, t.trigger); };
      switch (t.action) {
        case config::KelvJsonAction::Remove:
          // All matches are erased, whereas Override below replaces just the first one.
          std::erase_if(triggers, matches);
          changed = true;
          break;
        case config::KelvJsonAction::Add:
          // Triggers added earlier in this loop are already in the list, so naming one trigger
          // twice with Add fails the second time. An Http trigger that differs only in CORS also
          // counts as existing.
          if (std::any_of(triggers.begin(), triggers.end(), matches)) {
            std::string message =
                fmt::format("Trying to add the trigger `{}` for internal module `{}`, but it already exists",
                            config::debug_string(t.trigger), name);
            telemetry::error(kInstallTarget, message);
            return std::unexpected(DeployRoadError(DeployRoadErrorCode::TriggerAlreadyExists, message));
          }
          triggers.emplace_back(package_trigger_from_manifest(t.trigger));
          changed = true;
          break;
        case config::KelvJsonAction::Override:
          if (auto it = std::find_if(triggers.begin(), triggers.end(), matches); it != triggers.end()) {
            it->trigger = package_trigger_from_manifest(t.trigger);
            changed = true;
          }
          break;
      }
    }
  }
  // Capabilities are replaced as a whole and not merged: the manifest's outgoing URLs supersede
  // the package's.
  if (entry.capabilities) {
    package.capabilities = file::V1Capabilities{entry.capabilities->allowed_outgoing_url};
    changed = true;
  }
  return changed;
}

}  // namespace kelv::runtime
