/*
 * Carries one deploy request from its headers to a registered application, for two endpoints that
 * share most steps. run() authorises, checks the headers, waits for a slot, reads and parses the
 * body, checks the organisation's limits, admits each application and registers them; the caching
 * endpoint also compiles and stores the packages before registration. A step reports a problem as
 * an optional Refusal, which run() passes to refuse() to be logged where asked, audited and
 * answered. What the steps gather is kept in the Road object, so later ones rely on earlier ones
 * having filled it.
 */
#include "kelv-deploy-road/road.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "kelv-file/target_triple.h"
#include "kelv-module-host/keys.h"
#include "kelv-deploy-road/admission.h"
#include "kelv-deploy-road/refusal.h"
#include "kelv-deploy-road/trigger_limits.h"
#include "kelv-file/deploy_body.h"
#include "answers.h"
#include "telemetry/log.h"
#include "telemetry/span.h"

namespace kelv::runtime::deploy {

using net::http::Request;
using net::http::Response;

// Field names and values are copied into strings of their own, so these entries do not point into
// the request. Repeated headers stay separate entries.
kelv::audit::RequestHead request_head(const Request& request) {
  kelv::audit::RequestHead head;
  head.method = request.method;
  head.target = request.target;
  for (const auto& field : request.headers)
    head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return head;
}

// An empty value comes back as an empty string. Nothing is returned when the header is absent or
// holds a byte other than tab and 0x20..0x7E, so callers treat both cases as missing.
std::optional<std::string> visible_header(const net::http::Fields& headers, std::string_view name) {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(value);
}

// Accepts digits with at most one leading plus: "+12" gives 12, while "", "+", "-1" and "1 2" give
// nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits, such as 99999999999999999999, passes the digit test but fails here as
  // out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

constexpr std::size_t kFrameBytes = 256 * 1024;

// The module key of an application build: the identifier's cleaned parts, never the raw
// metadata, so that nothing a client sends steers where a layer writes.
kelv::module_host::SharedText module_key(const kelv::runtime_conf::AppId& id, const DeploySettings& settings) {
  return kelv::module_host::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(),
                                             settings.runtime_version, settings.target_triple,
                                             id.target_wasi_version());
}

// When the configured triple does not parse, the compiled record is labelled with the host's own
// triple.
kelv::file::TargetTriple node_target_triple(const DeploySettings& settings) {
  auto parsed = kelv::file::TargetTriple::parse(settings.target_triple);
  return parsed ? *parsed : kelv::file::TargetTriple::host();
}

// Handles a single request: run() is meant to be called once per object, because it moves data out
// of the members and the request. The request, services and settings are held as references and
// must outlive it.
class Road {
 public:
  Road(Endpoint endpoint, Request& request, DeployServices& services)
      : endpoint_(endpoint),
        request_(request),
        services_(services),
        settings_(services.settings()),
        span_(telemetry::Level::Info, log_target(endpoint), span_name(endpoint)),
        head_(request_head(request)) {}

  Task<Response> run();

 private:
  Task<std::optional<Refusal>> read_body(std::string& buffer);
  Task<std::optional<Refusal>> check_organisation();
  Task<std::optional<Refusal>> admit(const kelv::file::KelvApplicationMetadata& metadata);
  Task<std::optional<Refusal>> compile_and_store(kelv::file::KelvNonCompiledApplicationData& item);
  Task<void> audit_success();

  Task<Response> refuse(Refusal refusal);
  Task<void> save(kelv::audit::AuditPostBuilder builder);
  void log_error(const std::string& message, EventFields fields);

  Endpoint endpoint_;
  Request& request_;
  DeployServices& services_;
  const DeploySettings& settings_;
  telemetry::Span span_;
  kelv::audit::RequestHead head_;
  // Empty until authorisation succeeds; refuse(), audit_success() and the checks dereference it
  // without testing.
  std::optional<AuthorizedDeployment> auth_;
  std::optional<std::string> application_name_;  // known from the body's reading on
  // Filled on the caching endpoint only; compile_and_store() moves the package out of each item it
  // handles.
  std::vector<kelv::file::KelvNonCompiledApplicationData> items_;
  // Filled by the parser on the plain endpoint and copied from `items_` on the caching one, so the
  // shared checks read one list.
  std::vector<kelv::file::KelvApplicationMetadata> metadata_;
  // Set in run() before admit(), which looks for path conflicts under it.
  std::string domain_;
};

void Road::log_error(const std::string& message, EventFields fields) {
  // The span is current only inside this ordinary function, which has no co_await, so it is not
  // left entered while a coroutine is suspended.
  auto entered = span_.enter();
  const std::string organization = auth_ ? auth_->organization_id : std::string();
  const std::string application = application_name_.value_or(std::string());
  switch (fields) {
    case EventFields::Full:
      telemetry::error(log_target(endpoint_), message,
                       {{"organization_id", organization}, {"application_name", application}});
      break;
    case EventFields::OrganizationOnly:
      telemetry::error(log_target(endpoint_), message, {{"organization_id", organization}});
      break;
    case EventFields::MessageOnly:
      telemetry::error(log_target(endpoint_), message);
      break;
  }
}

// A failed audit save is logged and goes no further, so it does not alter the answer to the
// client.
Task<void> Road::save(kelv::audit::AuditPostBuilder builder) {
  auto saved = co_await services_.save_audit(std::move(builder));
  if (!saved) log_error(fmt::format("Failed to save to audit-log `{}`.", saved.error().display()), EventFields::MessageOnly);
}

// Needs `auth_`, so it can't serve an authorisation failure, whose response arrives ready made.
// The order is event, audit entry, answer: the audit save is awaited before the response is
// returned.
Task<Response> Road::refuse(Refusal refusal) {
  if (refusal.event) log_error(*refusal.event, refusal.event_fields);
  auto builder = kelv::audit::audit_post_for_deployment_token(head_, auth_->token, application_name_);
  builder.add_context("Deployment Denied", kelv::audit::Json(refusal.entry));
  builder.status = kelv::audit::Status::Failure;
  builder.severity = kelv::audit::Severity::Info;
  co_await save(std::move(builder));
  if (refusal.unsupported_media_type) co_return unsupported_media_type_answer("application/json");
  co_return plain_answer(refusal.status, std::move(refusal.body));
}

// Fills `buffer` with the whole body, a body of exactly the limit included. Returns a refusal when
// the body is longer or the stream fails; the buffer may then hold a part of it.
Task<std::optional<Refusal>> Road::read_body(std::string& buffer) {
  const std::uint64_t limit = settings_.max_body_bytes();
  const auto too_large = [&] {
    std::string text = too_large_text(settings_.wasm_max_deploy_size);
    // The plain endpoint refuses an overlong body without an event.
    if (endpoint_ == Endpoint::Deploy) return Refusal::plain(413, text);
    return Refusal::logged(413, text, text);
  };
  // The declared length is checked against the limit before any read: the body's room is taken
  // once rather than grown (and copied) frame by frame.
  if (auto text = visible_header(request_.headers, "content-length")) {
    if (auto declared = parse_content_length(*text); declared && *declared <= limit)
      buffer.reserve(static_cast<std::size_t>(*declared));
  }
  if (!request_.body_stream) {
    // A body the server collected whole (within its own limit): one frame.
    if (request_.body.size() > limit) co_return too_large();
    buffer = std::move(request_.body);
    co_return std::nullopt;
  }
  for (;;) {
    auto frame = co_await request_.body_stream->read(kFrameBytes);
    if (!frame) {
      // The runtime lifts the server's own limit for these routes (RequestService::body_limit);
      // should a server still refuse, the body is over the endpoint's limit too.
      if (frame.error().code() == net::ErrorCode::TooLarge) co_return too_large();
      co_return Refusal::logged(400, "Can't parse the request stream.",
                                fmt::format("Can't parse the request stream. Error: {}", frame.error().display()));
    }
    if (!*frame) break;
    // The sum is tested before appending, so the buffer's content stays within the limit even when
    // the body is longer than its declared length. With a limit of 1 MiB, four full frames of 256
    // KiB fit and one further byte is refused.
    if (buffer.size() + (*frame)->size() > limit) co_return too_large();
    buffer.append(**frame);
  }
  co_return std::nullopt;
}

// Checks the request against the organisation's counts and trigger bounds. An empty application
// list is still looked up, under the header's name and as Http, so an organisation without room
// gets the count refusal before the one for a missing application.
Task<std::optional<Refusal>> Road::check_organisation() {
  // Only the applications this request names are looked up: the read stays a few records
  // whatever the number of the organisation's applications.
  std::vector<std::string> names;
  if (metadata_.empty()) names.push_back(*application_name_);
  // The lookup and can_deploy() below both use counted_name(); if they differed, an existing
  // application could look new and be refused at the limit.
  for (const auto& metadata : metadata_) names.push_back(counted_name(metadata.name));
  auto limits = co_await services_.applications_for_organization(auth_->organization_id, auth_->project_id, names);
  if (!limits) {
    co_return Refusal::logged(
        406, "Failure to verify maximum number of applications.",
        fmt::format("Failure to verify maximum number of applications. {}", limits.error().display()),
        endpoint_ == Endpoint::Deploy ? EventFields::OrganizationOnly : EventFields::Full);
  }
  const auto count_refusal = [&] {
    std::string text = application_count_text(limits->max_number_of_applications);
    if (endpoint_ == Endpoint::Deploy) return Refusal::plain(403, text);
    return Refusal::logged(403, text, text);
  };
  if (metadata_.empty()) {
    if (!limits->can_deploy(auth_->project_id, *application_name_, AppType::Http)) co_return count_refusal();
    co_return Refusal::plain(403, trigger_text(kNoApplicationProvided));
  }
  // Every application meets the limits under its own name and kind: the first alone, or the
  // header's name, would let a request carry applications the organisation may not have.
  const auto now = services_.now();
  // One instant serves all applications, so their schedule gaps are measured from the same moment.
  for (const auto& metadata : metadata_) {
    if (!limits->can_deploy(auth_->project_id, counted_name(metadata.name), application_kind(metadata.triggers)))
      co_return count_refusal();
    if (auto valid = validate_trigger_limits(metadata.triggers, *limits, now); !valid)
      co_return Refusal::plain(403, trigger_text(valid.error().display()));
  }
  co_return std::nullopt;
}

// Admits one application, going from local checks to service lookups. Trigger kinds are checked
// here for the plain endpoint alone; the caching endpoint checks them in compile_and_store(),
// together with the package's own triggers.
Task<std::optional<Refusal>> Road::admit(const kelv::file::KelvApplicationMetadata& metadata) {
  if (endpoint_ == Endpoint::Deploy) {
    if (auto refusal = check_trigger_kinds(metadata.triggers, settings_.switches)) co_return refusal;
  }
  if (auto refusal = check_regions(endpoint_, metadata.regions, auth_->regions)) co_return refusal;
  auto id = admission_identifier(settings_.region, auth_->organization_id, auth_->project_id, metadata);
  if (!id) {
    co_return Refusal::logged(500, "Failed to parse the supplied application.",
                              fmt::format("Failed to parse the supplied application. Error: {}", id.error().display()));
  }
  auto active = co_await services_.active_application_regions(*id);
  if (!active) {
    co_return Refusal::logged(500, "Failed to verify if version exists.",
                              fmt::format("Failed to verify if version exists. Error: {}", active.error().display()));
  }
  if (*active) co_return Refusal::plain(409, already_deployed_text(metadata.name, metadata.version, metadata.hash));
  auto conflict = co_await services_.find_trigger_path_conflict(domain_, *id, metadata.triggers);
  if (!conflict) {
    co_return Refusal::logged(500, "Failed to verify application routes.",
                              fmt::format("Failed to verify application routes. Error: {}", conflict.error().display()));
  }
  // An empty text means that no path conflicts; otherwise the text is quoted in the refusal.
  if (!conflict->empty()) co_return Refusal::plain(406, path_in_use_text(*conflict));
  co_return std::nullopt;
}

// Stores two records of one package under the same key: the package as sent, then the compiled
// one. The package is moved out on the way, so an item can go through here only once.
Task<std::optional<Refusal>> Road::compile_and_store(kelv::file::KelvNonCompiledApplicationData& item) {
  auto& package = item.application;
  const auto& metadata = item.appplication_metadata;
  // What is recorded and scheduled comes from the metadata, what runs from the package: the
  // node's switches hold for both.
  std::vector<kelv::file::Trigger> triggers = package.triggers;
  triggers.insert(triggers.end(), metadata.triggers.begin(), metadata.triggers.end());
  if (auto refusal = check_trigger_kinds(triggers, settings_.switches)) co_return refusal;

  auto id = admission_identifier(settings_.region, auth_->organization_id, auth_->project_id, metadata);
  if (!id) {
    co_return Refusal::logged(500, "Failed to parse the supplied application.",
                              fmt::format("Failed to parse the supplied application. Error: {}", id.error().display()));
  }
  auto key = module_key(*id, settings_);

  // The binary is shared with the compile step and not copied. The move leaves the package with an
  // empty binary, on which the cheap copy further down depends.
  auto binary = std::make_shared<std::vector<std::uint8_t>>(std::move(package.compiled_application));
  auto artefact = co_await services_.compile(binary);
  if (!artefact) {
    if (artefact.error().code() == DeployRoadErrorCode::CompilerUnavailable) {
      co_return Refusal::logged(
          500, "Failed to initialize the Wasm-compiler.",
          fmt::format("Failed to initialize the Wasm-compiler. Error: {}", artefact.error().display()));
    }
    co_return Refusal::logged(500, "Failed to compile the application.",
                              fmt::format("Failed to compile the application. Error: {}", artefact.error().display()));
  }

  // The compiled record is the package without its binary (cheap to copy); the package as sent
  // gets its binary back and is handed over whole.
  kelv::file::KelvApplication compiled = package;
  package.compiled_application = binary.use_count() == 1 ? std::move(*binary) : *binary;
  // With a use count of 1 the bytes were moved back without a copy; another remaining holder
  // forces a copy so that its bytes stay intact. Either way this share is dropped before the
  // stores begin.
  binary.reset();
  // Copied because the package is moved away on the next line, while the second store needs the
  // name too.
  std::string name = package.name;
  auto sent = co_await services_.store_module_bytes(key, name, std::move(package));
  // Failing to store the uncompiled package is logged and the deploy goes on; failing to store the
  // compiled module further down refuses it.
  if (!sent) {
    log_error(fmt::format("Failure to write the uncompiled module to the cache for organization {}. {}",
                          auth_->organization_id, sent.error().display()),
              EventFields::MessageOnly);
  }

  compiled.target_triple = node_target_triple(settings_);
  compiled.compiled_application = std::move(*artefact);
  auto stored = co_await services_.store_module(key, name, std::move(compiled));
  if (!stored) {
    Refusal refusal = Refusal::logged(
        500, "Failure to add the provided application to the cache: " + stored.error().display(),
        fmt::format("Failure to add the provided application to the cache for organisation {}. {}",
                    auth_->organization_id, stored.error().display()),
        EventFields::MessageOnly);
    // The audit entry keeps the general text, while the body and the event carry the error's
    // details.
    refusal.entry = "Failure to add the provided application to the cache.";
    co_return refusal;
  }
  co_return std::nullopt;
}

Task<void> Road::audit_success() {
  auto builder = kelv::audit::audit_post_for_deployment_token(head_, auth_->token, application_name_);
  builder.add_context("Deploy Application", kelv::audit::Json("Deployed to the cloud"));
  builder.add_context("Domain", kelv::audit::Json(auth_->domain));
  builder.add_context("Regions", kelv::audit::Json(auth_->regions));
  builder.status = kelv::audit::Status::Success;
  builder.severity = kelv::audit::Severity::Info;
  co_await save(std::move(builder));
}

Task<Response> Road::run() {
  auto authorised = co_await services_.authorize(head_);
  if (auto* answer = std::get_if<Response>(&authorised)) co_return std::move(*answer);
  auth_ = std::move(std::get<AuthorizedDeployment>(authorised));

  auto content_type = visible_header(request_.headers, "content-type");
  // The match is exact: `application/json; charset=utf-8` or another letter case is refused.
  if (!content_type || *content_type != "application/json") {
    Refusal refusal = Refusal::plain(415, "Unsupported content-type, path requires application/json");
    refusal.entry = "Invalid request, invalid content-type";
    refusal.unsupported_media_type = true;
    co_return co_await refuse(std::move(refusal));
  }
  const std::uint64_t limit = settings_.max_body_bytes();
  std::optional<std::uint64_t> declared;
  if (auto text = visible_header(request_.headers, "content-length")) declared = parse_content_length(*text);
  // A length is required even for a body that arrives in frames, so a chunked request without one
  // gets 411. A length that does not parse is treated the same way.
  if (!declared) co_return co_await refuse(Refusal::plain(411, "Content-length is not provided"));
  if (*declared > limit) co_return co_await refuse(Refusal::plain(413, too_large_text(settings_.wasm_max_deploy_size)));
  auto name = visible_header(request_.headers, "Kelv-Application-Name");
  if (!name) co_return co_await refuse(Refusal::plain(400, "The required header `Kelv-Application-Name` is missing."));
  // From here on, refusals carry the application's name in their audit entry and in the full set
  // of log fields.
  application_name_ = std::move(*name);

  // Bodies are large (hundreds of MiB at most): only a few are read and handled at once.
  auto slot = co_await services_.enter_deploy_slot();

  {
    // The enclosing block frees the body's text once it is parsed, before the compile step. The
    // slot above outlives the block and is held until run() returns.
    std::string buffer;
    if (auto refusal = co_await read_body(buffer)) co_return co_await refuse(std::move(*refusal));
    // Taken after reading has finished, since growing the buffer could invalidate the view.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    std::optional<kelv::file::JsonReadError> parse_error;
    // The task writes to `parse_error` and the members by reference, so it must have finished
    // before the await below resumes; `parse_error` is read right after it.
    std::function<void()> parse = [&] {
      if (endpoint_ == Endpoint::DeployAndCache) {
        auto parsed = kelv::file::parse_non_compiled_application_list(bytes);
        if (parsed) items_ = std::move(*parsed);
        else parse_error = std::move(parsed.error());
      } else {
        auto parsed = kelv::file::parse_application_metadata_list(bytes);
        if (parsed) metadata_ = std::move(*parsed);
        else parse_error = std::move(parsed.error());
      }
    };
    co_await services_.run_off_request_workers(std::move(parse));
    if (parse_error) {
      co_return co_await refuse(Refusal::logged(
          400, "Invalid application data is provided in the request.",
          fmt::format("Invalid application data is provided in the request. Error: {}", parse_error->display())));
    }
  }
  for (const auto& item : items_) metadata_.push_back(item.appplication_metadata);

  if (auto refusal = co_await check_organisation()) co_return co_await refuse(std::move(*refusal));

  domain_ = deployment_domain(auth_->domain, settings_.domain);
  auto prepared = co_await services_.resolve_deployment_number(auth_->organization_id, auth_->project_id, domain_,
                                                                metadata_);
  if (!prepared) {
    co_return co_await refuse(Refusal::logged(
        500, "Failed to parse the supplied application.",
        fmt::format("Failed to parse the supplied application. Error: {}", prepared.error().display())));
  }

  // Every application is admitted before the first one is compiled, so a conflict in the last
  // costs no compile work.
  for (const auto& metadata : metadata_) {
    if (auto refusal = co_await admit(metadata)) co_return co_await refuse(std::move(*refusal));
  }

  if (endpoint_ == Endpoint::DeployAndCache) {
    for (auto& item : items_) {
      if (auto refusal = co_await compile_and_store(item)) co_return co_await refuse(std::move(*refusal));
    }
    items_.clear();
  }

  // Registration comes last: on the caching endpoint the compiled modules are stored by now, so no
  // application is registered whose build failed to compile or store.
  auto saved = co_await services_.save_application(std::move(*prepared));
  if (!saved) {
    Refusal refusal = Refusal::plain(406, "Failure to register the application " + saved.error().display());
    refusal.entry = endpoint_ == Endpoint::Deploy ? "Failure to register the application."
                                                  : "Failure to register the application";
    co_return co_await refuse(std::move(refusal));
  }
  // The replaced build stays in the cache: its routes serve it until the trigger synchronisation
  // moves them to this build, which then removes it.

  if (endpoint_ == Endpoint::DeployAndCache) co_await audit_success();
  co_return plain_answer(200, "Ok");
}

}  // namespace

// The Road lives in this coroutine's frame and run() works on it through `this`, so the task is
// awaited here; handing it out unawaited would leave it with a destroyed object. The request and
// services must stay alive until then.
Task<Response> deploy_and_cache_application(Request& request, DeployServices& services) {
  Road road(Endpoint::DeployAndCache, request, services);
  co_return co_await road.run();
}

// On this endpoint the body holds metadata only, nothing is compiled, and success writes no audit
// entry.
Task<Response> deploy_application(Request& request, DeployServices& services) {
  Road road(Endpoint::Deploy, request, services);
  co_return co_await road.run();
}

}  // namespace kelv::runtime::deploy
