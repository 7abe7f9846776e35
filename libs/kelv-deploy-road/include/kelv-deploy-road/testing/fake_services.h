// A stand-in for the runtime behind the deploy road: every outside operation answers as the
// test sets it up and records what the road handed it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelv-audit/store.h"
#include "kelv-file/json.h"
#include "kelv-deploy-road/road.h"
#include "kelv-deploy-road/services.h"

namespace kelv::runtime::testing {

namespace deploy = kelv::runtime::deploy;

// The regions the fake prepares: one identifier per application, its metadata's name.
struct FakeRegions final : deploy::PreparedRegions {
  // Filled in the order of the applications given to `resolve_deployment_number` and read back by
  // `save_application`.
  std::vector<std::string> app_ids;
};

// The default organisation matches the one in `FakeServices::authorised`. Subject and session
// differ in their last digit, so a test can tell which of the two ended up in a record.
inline kelv::oauth2::VerifiedToken test_token(std::string organization_id = "org-1") {
  kelv::oauth2::VerifiedToken token;
  token.organization.organization_id = std::move(organization_id);
  token.organization.host = {"localhost", 80};
  token.subject = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1d").value();
  token.session_id = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1e").value();
  return token;
}

// Calls that ask or compute (limits, deployment numbers, path conflicts, compiles) are recorded
// before their configured failure is returned, while stores and saves are recorded only when they
// succeed. The deploy slot and off-worker hooks keep their base versions, so a request never waits
// for a slot and the work runs in place.
class FakeServices final : public deploy::DeployServices {
 public:
  FakeServices() {
    // In MiB, against a default of 500, so a small test body can exceed the limit.
    settings_.wasm_max_deploy_size = 1;
    // In the order long-running, cron jobs, jobs; a test sets one to 0 to switch that kind off.
    settings_.switches = {10, 10, 10};
    settings_.region = "kelv-localhost";
    settings_.domain = "node.example";
    settings_.target_triple = "x86_64-unknown-linux-gnu";
    settings_.runtime_version = "0.1.0";
    // The matching counts stay 0 and the application list stays empty, so there is room for ten of
    // each kind until a test changes a count or a bound.
    limits.max_number_of_applications = 10;
    limits.max_number_of_cronjobs = 10;
    limits.max_number_of_jobs = 10;
    limits.max_number_of_long_runnings = 10;
    limits.max_cron_job_timeout_seconds = 100;
    limits.min_cron_job_delay_seconds = 60;
    limits.max_job_timeout_seconds = 100;
  }

  // ---- set-up ----
  deploy::DeploySettings settings_;
  std::optional<net::http::Response> authorization_refusal;
  deploy::AuthorizedDeployment authorised{test_token(), "org-1", "proj-1", "LocalHost", {"kelv-localhost", "eu-1"}};
  std::optional<std::string> limits_error;
  deploy::ApplicationsForOrganization limits;
  // Each read of the limits: the organisation, the project and the application names asked for.
  struct LimitsAsked {
    std::string organization_id;
    std::string project_id;
    std::vector<std::string> names;
    bool operator==(const LimitsAsked&) const = default;
  };
  std::vector<LimitsAsked> asked_limits;
  std::optional<std::string> resolve_error;
  std::optional<std::string> active_error;
  bool active = false;
  std::optional<std::string> conflict_error;
  std::string conflict;
  std::optional<DeployRoadError> compile_failure;  // CompilerUnavailable or CompileFailed
  // Has no effect unless `compile_failure` is set. With 1, the first compile succeeds, the second
  // fails and a third would succeed again.
  std::size_t compile_fails_at = 0;  // index of the compile call that fails (0 = first)
  std::optional<std::string> store_bytes_error;
  std::optional<std::string> store_error;
  std::optional<std::string> save_error;
  std::optional<deploy::ReplacedApplication> replaced;
  bool audit_down = false;

  // ---- what the road left behind ----
  std::vector<std::string> resolved_domains;
  std::vector<std::string> conflict_domains;
  // Runs parallel to `stored_sent_packages`: the same index is the same call. `stored` and
  // `stored_packages` pair up likewise.
  std::vector<std::string> stored_bytes;  // keys
  std::vector<std::string> stored;        // keys
  std::vector<kelv::file::KelvApplication> stored_packages;
  std::vector<kelv::file::KelvApplication> stored_sent_packages;
  std::vector<std::vector<std::string>> saved;  // the identifiers of each recorded deploy
  // Counts the failing call too, so a failure at index 1 leaves this at 2.
  std::size_t compiles = 0;
  kelv::audit::MemoryAuditStore audits;

  const deploy::DeploySettings& settings() const override { return settings_; }
  // A fixed instant, 10:02 UTC, so checks of trigger schedules give the same result whenever the
  // tests run.
  std::chrono::system_clock::time_point now() const override {
    using namespace std::chrono;
    return sys_days{year{2026} / December / 18} + hours(10) + minutes(2);
  }

  deploy::Task<std::variant<deploy::AuthorizedDeployment, net::http::Response>> authorize(
      const kelv::audit::RequestHead&) override {
    // The refusal is handed back without a record in `audits`, although the real interface audits
    // it first; records found there come from `save_audit`.
    if (authorization_refusal) co_return *authorization_refusal;
    co_return authorised;
  }
  deploy::Task<deploy::Outcome<deploy::ApplicationsForOrganization>> applications_for_organization(
      std::string organization_id, std::string project_id, std::vector<std::string> names) override {
    // Recorded before the error is looked at, so a test can check what was asked even when the
    // read fails. The answer is `limits` whole, not narrowed to the project or names.
    asked_limits.push_back({std::move(organization_id), std::move(project_id), std::move(names)});
    if (limits_error) co_return std::unexpected(deploy::service_failure(*limits_error));
    co_return limits;
  }
  deploy::Task<deploy::Outcome<deploy::PreparedRegionsPtr>> resolve_deployment_number(
      std::string, std::string, std::string domain,
      const std::vector<kelv::file::KelvApplicationMetadata>& applications) override {
    resolved_domains.push_back(domain);
    if (resolve_error) co_return std::unexpected(deploy::service_failure(*resolve_error));
    auto out = std::make_shared<FakeRegions>();
    for (const auto& a : applications) out->app_ids.push_back(a.name);
    co_return out;
  }
  // The identifier is ignored, so every application of a request gets the same answer.
  deploy::Task<deploy::Outcome<bool>> active_application_regions(kelv::runtime_conf::AppId) override {
    if (active_error) co_return std::unexpected(deploy::service_failure(*active_error));
    co_return active;
  }
  deploy::Task<deploy::Outcome<std::string>> find_trigger_path_conflict(
      std::string domain, kelv::runtime_conf::AppId, const std::vector<kelv::file::Trigger>&) override {
    conflict_domains.push_back(domain);
    if (conflict_error) co_return std::unexpected(deploy::service_failure(*conflict_error));
    co_return conflict;
  }
  deploy::Task<deploy::Outcome<std::vector<std::uint8_t>>> compile(
      std::shared_ptr<const std::vector<std::uint8_t>> binary) override {
    // The index is taken before the increment, which makes it zero-based like `compile_fails_at`.
    const std::size_t index = compiles++;
    if (compile_failure && index == compile_fails_at) co_return std::unexpected(*compile_failure);
    // The prefix tells compiled bytes from sent ones: a binary "abc" comes back as "C:abc".
    std::vector<std::uint8_t> out = {'C', ':'};
    out.insert(out.end(), binary->begin(), binary->end());
    co_return out;
  }
  deploy::Task<deploy::Outcome<void>> store_module_bytes(kelv::module_host::SharedText key, std::string,
                                                         kelv::file::KelvApplication package) override {
    // Checked before anything is pushed, so a failed store leaves both lists as they were and
    // their indexes aligned.
    if (store_bytes_error) co_return std::unexpected(deploy::service_failure(*store_bytes_error));
    stored_bytes.push_back(*key);
    stored_sent_packages.push_back(std::move(package));
    co_return deploy::Outcome<void>{};
  }
  deploy::Task<deploy::Outcome<void>> store_module(kelv::module_host::SharedText key, std::string,
                                                   kelv::file::KelvApplication package) override {
    if (store_error) co_return std::unexpected(deploy::service_failure(*store_error));
    stored.push_back(*key);
    stored_packages.push_back(std::move(package));
    co_return deploy::Outcome<void>{};
  }
  deploy::Task<deploy::Outcome<std::optional<deploy::ReplacedApplication>>> save_application(
      deploy::PreparedRegionsPtr regions) override {
    if (save_error) co_return std::unexpected(deploy::service_failure(*save_error));
    // The unchecked cast holds only for a non-null pointer made by this fake's
    // `resolve_deployment_number`; any other `PreparedRegions` would be undefined behaviour.
    saved.push_back(static_cast<const FakeRegions&>(*regions).app_ids);
    co_return replaced;
  }
  deploy::Task<std::expected<void, kelv::audit::AuditError>> save_audit(kelv::audit::AuditPostBuilder builder) override {
    // Armed again on each call, just before the write, so the failure applies for as long as the
    // flag is set and not just once.
    if (audit_down) audits.fail_next_with({kelv::audit::AuditErrorCode::Unavailable, "the database is down", ""});
    co_return kelv::audit::save_audit_post(builder, audits);
  }
};

// A streamed body handed over in the given frames, optionally ending in a read error.
class FakeBody final : public net::http::RequestBody {
 public:
  FakeBody(std::vector<std::string> frames, std::optional<net::ErrorCode> error = std::nullopt)
      : frames_(std::move(frames)), error_(error) {}
  // The size argument is ignored: a frame is returned whole, however large.
  boost::asio::awaitable<net::Result<std::optional<std::string>>> read(std::size_t) override {
    // Counts the call that reports the end or the error as well, so reading two frames to the end
    // makes three reads.
    ++reads;
    if (next_ < frames_.size()) co_return std::optional<std::string>(frames_[next_++]);
    if (error_) co_return std::unexpected(net::Error(*error_, "the client reset the stream"));
    // An empty optional marks the end of the body, whereas an empty string among the frames is
    // still a frame.
    co_return std::optional<std::string>();
  }
  // With no length reported here, a test can make the road find an oversized body by counting what
  // it reads.
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }
  std::size_t buffered() const override { return 0; }
  void cancel() override {}
  std::size_t reads = 0;

 private:
  std::vector<std::string> frames_;
  std::optional<net::ErrorCode> error_;
  std::size_t next_ = 0;
};

// Runs the endpoint to completion on the calling thread. The coroutine holds `request` and
// `services` by reference, which is sound because both outlive `io.run()`.
inline net::http::Response run_endpoint(deploy::Endpoint endpoint, net::http::Request& request,
                                        deploy::DeployServices& services) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io,
                                      endpoint == deploy::Endpoint::DeployAndCache
                                          ? deploy::deploy_and_cache_application(request, services)
                                          : deploy::deploy_application(request, services),
                                      boost::asio::use_future);
  // Must come before `get()`: no other thread drives the context, so waiting on the future first
  // would block forever. An exception from the endpoint is rethrown by `get()`.
  io.run();
  return future.get();
}

}  // namespace kelv::runtime::testing
