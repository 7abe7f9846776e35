/*
 * Brings the applications listed in the installed kelv.json into the module cache and the database
 * before the server listens. Each entry's package is read from disk, checked against its recorded
 * hash and adjusted by the manifest entry. It is then given an identifier, and stored and saved
 * unless that build is already active. Entries are handled one after another, and nearly every
 * failure ends the start, leaving the earlier applications in place.
 */
#include "kelv-runtime/install.h"

#include <fmt/format.h>

#include "kelv-config/dirs.h"
#include "kelv-config/kelv_json.h"
#include "kelv-db/app_db.h"
#include "kelv-file/content_hash.h"
#include "kelv-module-host/keys.h"
#include "kelv-deploy-road/installed_apps.h"
#include "kelv-routes/router.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace {

constexpr std::string_view kHttpTarget = "Http runtime";

template <class Cause>
StartError failure(std::string text, const Cause& cause) {
  return StartError(StartErrorCode::Failed, std::move(text), cause);
}

// A module name becomes a file name inside KELV_HOME/wasm: it must not name another folder.
bool is_file_name(std::string_view name) {
  // Refuses "..", "a/b" and the empty name, while "shop.v2" passes. A zero byte is refused because
  // system calls would end the path there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<StartResult> install_local_applications(SharedStatePtr state) {
  telemetry::debug(kHttpTarget, "Init kelv modules");
  auto manifest = kelv::config::read_installed_kelv_json();
  if (!manifest) co_return std::unexpected(failure("Failure in reading kelv.json", manifest.error()));
  // A reference into the configuration, valid across the awaits below because the coroutine holds
  // `state` by value.
  const auto& server = state->config->server;
  const std::string domain = normalize_host(server.domain.value, server.domain.value);

  for (const auto& [name, entry] : manifest->wasm) {
    auto home = kelv::config::kelv_home_dir();
    if (!home) co_return std::unexpected(failure("Failure in getting Kelv installation-directory", home.error()));
    if (!is_file_name(name)) {
      co_return std::unexpected(failure("Failure in reading installed Kelv-application",
                                        support::ForeignError{"InvalidModuleName",
                                                              fmt::format("the module name `{}` in kelv.json is not "
                                                                          "a file name",
                                                                          name)}));
    }
    const auto path = *home / "wasm" / (name + ".kelvapplication");
    auto package = kelv::file::KelvApplication::from_file(path);
    if (!package) co_return std::unexpected(failure("Failure in reading installed Kelv-application", package.error()));
    // The package must be the one kelv.json was written for: a package replaced or damaged after
    // the deploy would otherwise run under the recorded hash of another.
    const std::string content_hash = kelv::file::application_content_hash(*package);
    // Must come before apply_manifest_entry, which may change the package and with it the content
    // that was hashed.
    if (content_hash != entry.hash) {
      co_return std::unexpected(failure(
          "Failure in reading installed Kelv-application",
          support::ForeignError{"HashMismatch", fmt::format("the content hash `{}` of `{}` is not its hash `{}` in "
                                                            "kelv.json",
                                                            content_hash, path.string(), entry.hash)}));
    }

    // An entry that changes nothing keeps the recorded hash. Otherwise the environment, triggers
    // and capabilities are mixed in, so the same package with other settings counts as another
    // build, with its own identifier and cache key.
    std::string file_hash = entry.hash;
    auto changed = apply_manifest_entry(*package, name, entry);
    if (!changed) co_return std::unexpected(failure(changed.error().display(), changed.error()));
    if (*changed) {
      file_hash = kelv::file::combine_fingerprints(
          file_hash, kelv::file::fingerprint_env(package->application_env_table),
          kelv::file::fingerprint_triggers(package->triggers), kelv::file::fingerprint_capabilities(package->capabilities));
    }

    // The reserved organisation marks the application as installed on the node;
    // RequestService::answered books no executions for it.
    auto created = AppId::create(server.region.value, kReservedOrganizationId, kReservedProjectId, name,
                                 package->correlation_id, package->application_version, file_hash);
    if (!created) co_return std::unexpected(failure(created.error().display(), created.error()));
    auto id = created->with_target_wasi_version(package->target_wasi_version.to_string());
    if (!id) co_return std::unexpected(failure(id.error().display(), id.error()));

    auto installed = kelv::db::installed_build_active(*id, server.target_triple.value);
    if (!installed) co_return std::unexpected(failure(installed.error().display(), installed.error()));
    // A build already active for this target triple is neither stored nor saved again, so a
    // restart with an unchanged manifest skips it.
    if (*installed) continue;

    telemetry::debug(kHttpTarget, "Deploying " + name);
    // The key is made of the identifier's cleaned parts, as every lookup and removal makes it.
    auto key = module_host::module_cache_key(id->name(), id->file_hash(), id->organization_id(), id->project_id(),
                                             server.runtime_version.value, server.target_triple.value,
                                             id->target_wasi_version());
    // Held until the end of this round, so it covers both storing the module and saving the
    // record.
    auto guard = co_await state->module_cache->lock.lock_shared();
    std::string module_name(id->name());
    // The store takes over its package, and save_installed_application still needs the original
    // afterwards.
    kelv::file::KelvApplication cached = *package;
    auto store = state->module_cache->cache.store_module(key, std::move(module_name), std::move(cached),
                                                         server.deploy_layer.value);
    auto stored = co_await std::move(store);
    if (!stored) co_return std::unexpected(failure(stored.error().display(), stored.error()));
    // Saved only after the module is stored, so a record is not written for a module that failed
    // to store. A failed save is only logged, and the loop goes on with the next entry.
    auto saved = kelv::db::save_installed_application(*package, *id, file_hash, domain, server.node_id.value);
    if (!saved) telemetry::debug(kHttpTarget, "Deploy Error => " + saved.error().pretty_debug_form());
  }
  co_return StartResult{};
}

}  // namespace kelv::runtime
