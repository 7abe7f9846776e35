// A DeployServices that records every call in one ordered journal and answers from settings the
// test makes, so a test reads the deploy road's order and arguments without an account, a
// registry on disk or a runtime.
#pragma once

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelv-command-deploy/deploy_services.h"

namespace kelv::deploy::testing {

// A neighbour's failure under the variant of the neighbour it stands for (by default the command
// library's module checks).
inline ServiceError service_error(std::string name, std::string text,
                                  DeployErrorCode code = DeployErrorCode::KelvCliCommandLibError) {
  // The code defaults to the module-check variant. A caller standing in for another neighbour
  // passes its own, as find_registry_component does with the registry code.
  return ServiceError(code, std::move(name), std::move(text));
}

// Declared ahead because the pipeline holds a reference to the services, while the services build
// pipelines; one of the two has to be named before it is defined.
class RecordingServices;

// A pipeline whose run is recorded and answers with `fail` when set.
class RecordingPipeline : public DeployPipeline {
 public:
  // `fail` is settled here, when the pipeline is built. Changing pipeline_failures afterwards does
  // not alter a pipeline that already exists.
  RecordingPipeline(RecordingServices& owner, std::string name, std::string id, DeployContextInputs inputs,
                    std::optional<ServiceError> fail)
      : owner_(owner), name_(std::move(name)), id_(std::move(id)), inputs_(std::move(inputs)), fail_(std::move(fail)) {}
  std::string name() const override { return name_; }
  std::string id() const override { return id_; }
  // Only declared here: the body calls note() on the owner, which needs the complete
  // RecordingServices, so it follows that class.
  boost::asio::awaitable<ServiceResult<void>> run() override;

 private:
  // Not owned. The services object must outlive the pipelines it hands out, since run() writes to
  // its journal.
  RecordingServices& owner_;
  std::string name_;
  std::string id_;
  // The pipeline's own copy of the inputs. run() reads the application name and the token from it,
  // so the journal shows the token this pipeline was built with and not one minted later.
  DeployContextInputs inputs_;
  std::optional<ServiceError> fail_;
};

class RecordingServices : public DeployServices {
 public:
  // --- what the test sets ---
  bool local = true;
  // Error settings are copied when they are returned, so a set error fails each later call too
  // until the test resets it. The call is journaled before its error is looked at.
  std::optional<ServiceError> sign_in_error;
  // Setting this to nullopt makes sign_in succeed without a target, which is a different answer
  // from sign_in_error.
  std::optional<DeployTarget> target = DeployTarget{.organization_id = "org-1",
                                                    .project_id = "proj-1",
                                                    .regions = {"kelv-localhost"},
                                                    .deploy_url = "http://127.0.0.1:3000/kelv/deployandcache/application",
                                                    .token = "token-at-sign-in",
                                                    .server_url = "http://127.0.0.1:3000",
                                                    .localhost_mode = true};
  // A clock of the test's own: seconds since an arbitrary start. Tokens carry the time they were
  // made ("local-token@<seconds>").
  std::int64_t clock = 0;
  std::optional<ServiceError> embed_error;
  std::optional<ServiceError> store_error;
  // Modules of the registry by "owner/name:version"; a stored module lands under
  // "<org>/<stored_name>:<stored_version>".
  std::map<std::string, config::Bytes> registry;
  // Stored modules are kept under "<org>/<name of the last embedded component>:0.1.0".
  std::string last_embedded;
  // Marks embedded modules with text instead of a custom section (for modules that are not wasm).
  bool raw_embed = false;
  // Given for whichever module is asked about; the bytes passed to list_component_exports are not
  // looked at.
  std::vector<std::string> exports = {"wasi:http/incoming-handler@0.2.0"};
  std::optional<ServiceError> exports_error;
  std::optional<ServiceError> cron_error;
  std::optional<ServiceError> trigger_error;
  // A DeployError and not a ServiceError, because resolve_config answers with a DeployResult.
  std::optional<DeployError> resolve_error;
  // Fails the building of a pipeline, of either kind, whereas pipeline_failures lets the build
  // succeed and fails its run().
  std::optional<ServiceError> constructor_error;
  // Pipelines fail by application name.
  std::map<std::string, ServiceError> pipeline_failures;
  // Called after each journal entry (a build can move the clock, for example).
  std::function<void(const std::string&)> on_call;

  // --- what the test reads ---
  std::vector<std::string> journal;
  // The inputs of successfully built pipelines in build order: contexts[0] belongs to
  // "pipeline-1". A build refused by constructor_error leaves no entry.
  std::vector<DeployContextInputs> contexts;

  // The entry is already in the journal when on_call runs, and the calling method has not yet
  // worked out its answer. A callback can therefore still change that answer by changing a
  // setting.
  void note(std::string entry) {
    journal.push_back(entry);
    if (on_call) on_call(journal.back());
  }

  bool localhost_mode() const override { return local; }
  // An asio awaitable starts suspended, so "sign_in" enters the journal when the caller awaits the
  // result, not when it makes the call.
  boost::asio::awaitable<ServiceResult<std::optional<DeployTarget>>> sign_in() override {
    note("sign_in");
    if (sign_in_error) co_return std::unexpected(*sign_in_error);
    co_return target;
  }
  ServiceResult<std::string> mint_local_token(const DeployTarget& t) override {
    note(fmt::format("mint_local_token {}", t.server_url));
    // The clock is read after note(), so a callback that sets it to 90 on this very entry yields
    // "local-token@90".
    return fmt::format("local-token@{}", clock);
  }
  // Works on its own copy of the module and returns it extended at the end. A refused embed leaves
  // last_embedded at the previous component's name.
  ServiceResult<config::Bytes> embed_component_inputs(config::Bytes module, const config::RawComponent& c) override {
    note(fmt::format("embed {}", c.name));
    if (embed_error) return std::unexpected(*embed_error);
    last_embedded = c.name;
    if (!raw_embed) {
      // A custom section "inputs:<name>" keeps a real module valid.
      std::string name = "inputs:" + c.name;
      // Section layout: id 0, one size byte, one name-length byte, then the name with no payload.
      // The size counts the length byte as well, hence the +1. For component "api" the name
      // "inputs:api" has 10 characters, giving the bytes 0, 11, 10 and the text. One size byte
      // reaches 127 in wasm's number encoding, so component names may have up to 119 characters.
      module.push_back(0);
      module.push_back(static_cast<std::uint8_t>(name.size() + 1));
      module.push_back(static_cast<std::uint8_t>(name.size()));
      module.insert(module.end(), name.begin(), name.end());
    } else {
      std::string mark = "+inputs:" + c.name;
      module.insert(module.end(), mark.begin(), mark.end());
    }
    return module;
  }
  // Cuts at the first colon and then at the first slash before it. "acme/web:1.2.0" gives acme,
  // web and 1.2.0; "web:1.2.0" takes default_owner as its owner. A target without a colon is
  // refused, but an empty version after the colon is accepted.
  ServiceResult<ComponentPath> split_component_path(std::string_view component_target,
                                                    std::string_view default_owner) override {
    note(fmt::format("split {} {}", component_target, default_owner));
    std::string t(component_target);
    auto colon = t.find(':');
    if (colon == std::string::npos) {
      return std::unexpected(service_error(
          "InvalidComponentTarget",
          fmt::format("Invalid component_target path '{}'. Expected format: organization/component:version.", t)));
    }
    std::string path = t.substr(0, colon);
    auto slash = path.find('/');
    ComponentPath out;
    out.owner = slash == std::string::npos ? std::string(default_owner) : path.substr(0, slash);
    out.name = slash == std::string::npos ? path : path.substr(slash + 1);
    out.version = t.substr(colon + 1);
    return out;
  }
  ServiceResult<std::vector<std::string>> list_component_exports(const config::Bytes&) override {
    note("list_exports");
    if (exports_error) return std::unexpected(*exports_error);
    return exports;
  }
  ServiceResult<void> validate_cron_schedules(const config::AppDefinition& app) override {
    note("validate_cron " + app.name);
    if (cron_error) return std::unexpected(*cron_error);
    return {};
  }
  ServiceResult<void> check_trigger_exports(const config::AppDefinition& app,
                                            const config::ComponentMetadata& m) override {
    // The export names go into the entry, so a test can see which metadata reached this check.
    note(fmt::format("check_exports {} [{}]", app.name, fmt::join(m.exports, ",")));
    if (trigger_error) return std::unexpected(*trigger_error);
    return {};
  }
  ServiceResult<StoredComponent> store_component_in_registry(std::string_view org, const config::Bytes& m) override {
    // With raw_embed the journal holds the stored bytes as text, which shows whether the
    // "+inputs:" mark was added before storing. Real modules are binary, so their size stands in.
    note(raw_embed ? fmt::format("store {} {}", org, std::string(m.begin(), m.end()))
                   : fmt::format("store {} {} bytes", org, m.size()));
    if (store_error) return std::unexpected(*store_error);
    // The name comes from the last embed and not from the module, so an embed has to come before
    // the store for the key to make sense. Storing the same name again replaces the earlier
    // module.
    registry[fmt::format("{}/{}:0.1.0", org, last_embedded)] = m;
    return StoredComponent{"hash-1", "/registry/" + std::string(org) + "/" + last_embedded};
  }
  // An exact match on all three parts: there is no search for a nearby version, and a miss carries
  // the registry's error code.
  ServiceResult<config::Bytes> find_registry_component(std::string_view owner, std::string_view name,
                                                       std::string_view version) override {
    std::string key = fmt::format("{}/{}:{}", owner, name, version);
    note("find " + key);
    auto it = registry.find(key);
    if (it == registry.end()) {
      return std::unexpected(service_error("KelvRegistryError", "No wasm file was found in the registry for " + key,
                                           DeployErrorCode::KelvCliCommandRegistryError));
    }
    return it->second;
  }
  DeployResult<ResolvedConfigValue> resolve_config(const std::vector<std::string>& regions,
                                                   const std::filesystem::path& folder, const config::EnvValues* c_env,
                                                   const config::AppEnvValues* a_env,
                                                   const std::vector<std::pair<std::string, std::string>>& envs,
                                                   bool verbose) override {
    // The two tables are noted as present or absent, the extra values as a count. The folder is
    // cut to its last path element, so entries do not depend on where the test's directory lies.
    note(fmt::format("resolve [{}] {} component_env={} app_env={} envs={} verbose={}", fmt::join(regions, ","),
                     folder.filename().string(), c_env != nullptr, a_env != nullptr, envs.size(), verbose));
    if (resolve_error) return std::unexpected(*resolve_error);
    return ResolvedConfigValue(std::string("config of " + folder.filename().string()));
  }
  void print_resolved_config(const ResolvedConfigValue& v) override {
    // Expects the std::string that resolve_config put in; a value holding another type makes
    // any_cast throw.
    note("print_config " + std::any_cast<std::string>(v));
  }
  void print_deploy_result(const config::AppDefinition& app, const DeployTarget& t) override {
    note(fmt::format("print_result {} {}", app.name, t.project_id));
  }
  void report_target_folder_deploy(const config::AppDefinition& app, std::string_view folder) override {
    note(fmt::format("report_target_folder {} {}", app.name, folder));
  }
  ServiceResult<std::unique_ptr<DeployPipeline>> build_deploy_pipeline(DeployContextInputs inputs) override {
    return make("Deploy application", std::move(inputs));
  }
  ServiceResult<std::unique_ptr<DeployPipeline>> build_target_folder_pipeline(DeployContextInputs inputs) override {
    return make("Deploy application to target-folder", std::move(inputs));
  }

 private:
  // Shared by both builders, which differ only in the name they pass. The order inside matters:
  // the attempt is noted before constructor_error can end it, and `inputs` is read for the last
  // time before it is moved into the pipeline.
  ServiceResult<std::unique_ptr<DeployPipeline>> make(std::string name, DeployContextInputs inputs) {
    note(fmt::format("build_pipeline '{}' {}", name, inputs.app.name));
    if (constructor_error) return std::unexpected(*constructor_error);
    // Copied, not moved, since the pipeline still needs the inputs below.
    contexts.push_back(inputs);
    std::optional<ServiceError> fail;
    if (auto it = pipeline_failures.find(inputs.app.name); it != pipeline_failures.end()) fail = it->second;
    // Counted after the push, so numbering starts at 1.
    std::string id = fmt::format("pipeline-{}", contexts.size());
    return std::make_unique<RecordingPipeline>(*this, std::move(name), std::move(id), std::move(inputs),
                                               std::move(fail));
  }
};

// The run is noted before the failure is returned, so a failing pipeline also shows up in the
// journal. It is inline because the body sits in a header.
inline boost::asio::awaitable<ServiceResult<void>> RecordingPipeline::run() {
  owner_.note(fmt::format("run '{}' {} token={}", name_, inputs_.app.name, inputs_.token));
  if (fail_) co_return std::unexpected(*fail_);
  co_return ServiceResult<void>{};
}

// Runs an awaitable to its end on a context of its own.
template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  // co_spawn only queues the operation; io.run() does the work on this thread and returns when
  // nothing is left. Calling get() before run() would wait forever. An exception thrown inside the
  // coroutine comes out of get().
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace kelv::deploy::testing
