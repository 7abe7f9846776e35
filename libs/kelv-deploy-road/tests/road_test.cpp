/*
 * Runs the two deploy endpoints against fake services and pins what an outcome leaves behind: the
 * answer, the ERROR events, the audit record and what was stored or saved. A table lists the
 * outcomes per endpoint; a row's setup bends a valid request or the fakes, and check_row sends the
 * request and compares the results, once with the audit store working and once with it down. The
 * separate tests cover what a row cannot express: how far the body was read, requests with several
 * items, storage keys, and work left over after a refusal.
 */
#include "kelv-deploy-road/road.h"

#include <gtest/gtest.h>

#include "kelv-deploy-road/testing/fake_services.h"
#include "kelv-deploy-road/trigger_limits.h"
#include "kelv-file/json.h"
#include "kelv-routes/testing/log_capture.h"

namespace {

using namespace kelv::runtime::testing;
using deploy::Endpoint;
using kelv::file::Trigger;

kelv::file::KelvApplicationMetadata metadata(std::string name = "hello", std::vector<Trigger> triggers = {}) {
  kelv::file::KelvApplicationMetadata m;
  m.name = std::move(name);
  m.hash = "h1";
  m.version = "1.0.0";
  m.pipeline_id = "pipe";
  m.regions = {"kelv-localhost"};
  m.triggers = triggers.empty() ? std::vector<Trigger>{kelv::file::Http{"/hello", "GET", std::nullopt}} : triggers;
  return m;
}

// Copies the metadata's name, version and triggers into the package record, so the two agree
// unless a test edits one of them afterwards. m is moved last, after its fields have been read.
kelv::file::KelvNonCompiledApplicationData item(kelv::file::KelvApplicationMetadata m) {
  kelv::file::KelvNonCompiledApplicationData d;
  d.application.name = m.name;
  d.application.application_version = m.version;
  d.application.triggers = m.triggers;
  d.application.compiled_application = {0, 'a', 's', 'm'};
  d.application.target_triple = kelv::file::TargetTriple::parse("wasm32-unknown-wasi").value();
  d.appplication_metadata = std::move(m);
  return d;
}

// The endpoints take different bodies: Deploy gets a JSON list of metadata alone, DeployAndCache a
// list of packages that carry the binary as well as the metadata.
std::string body_of(Endpoint endpoint, const std::vector<kelv::file::KelvApplicationMetadata>& apps) {
  if (endpoint == Endpoint::Deploy) {
    kelv::file::Json list = kelv::file::Json::array();
    for (const auto& a : apps) list.push_back(kelv::file::to_json(a));
    return kelv::file::to_json_text(list);
  }
  std::vector<kelv::file::KelvNonCompiledApplicationData> items;
  for (const auto& a : apps) items.push_back(item(a));
  return kelv::file::to_json_text(kelv::file::to_json(items));
}

// Left as it is, this describes a request that is accepted. The header's name, hello-request,
// differs from the item's name, hello, so a log field or audit record shows which of the two it
// was taken from.
struct RequestSpec {
  std::optional<std::string> content_type = "application/json";
  std::optional<std::string> content_length;  // default: the body's size
  bool omit_length = false;
  std::optional<std::string> application_name = "hello-request";
  std::vector<kelv::file::KelvApplicationMetadata> apps = {metadata()};
  std::optional<std::string> raw_body;  // instead of the apps
  std::optional<net::ErrorCode> read_error;
  std::size_t extra_streamed_bytes = 0;  // appended beyond the body, after the declared length
};

// Sends the whole body as one frame. The declared length is that of the body alone, so extra
// streamed bytes arrive beyond it, and omit_length wins over a given content_length because the
// header is erased last. body_out hands out the stream, which lets a test count the reads
// afterwards.
net::http::Request make_request(Endpoint endpoint, const RequestSpec& spec, std::shared_ptr<FakeBody>* body_out = nullptr) {
  net::http::Request r;
  r.method = "POST";
  r.target = std::string(endpoint == Endpoint::Deploy ? deploy::kDeployPath : deploy::kDeployAndCachePath);
  std::string body = spec.raw_body ? *spec.raw_body : body_of(endpoint, spec.apps);
  if (spec.content_type) r.headers.set("content-type", *spec.content_type);
  r.headers.set("content-length", spec.content_length ? *spec.content_length : std::to_string(body.size()));
  if (spec.omit_length) r.headers.erase("content-length");
  if (spec.application_name) r.headers.set("Kelv-Application-Name", *spec.application_name);
  std::vector<std::string> frames = {body};
  if (spec.extra_streamed_bytes) frames.push_back(std::string(spec.extra_streamed_bytes, ' '));
  auto stream = std::make_shared<FakeBody>(frames, spec.read_error);
  r.body_stream = stream;
  if (body_out) *body_out = stream;
  return r;
}

// What one row expects: the answer, the refusal's audit entry ("" = none), the ERROR event
// logged before the audit (none when empty).
struct Row {
  const char* name;
  Endpoint endpoint;
  std::function<void(FakeServices&, RequestSpec&)> setup;
  unsigned status;
  std::string body;
  std::string entry;
  std::string event;
  deploy::EventFields fields = deploy::EventFields::Full;
  bool success_audit = false;
};

const std::string kTooLarge = "Application is too large too deploy, max size for application and metadata is: 1mb";

// Builds the table for both endpoints; where their expected events, fields or audit texts differ,
// cache picks the value.
std::vector<Row> rows() {
  using F = FakeServices;
  using R = RequestSpec;
  const auto cron = [] { return metadata("hello", {kelv::file::CronJob{"0 * * * * *", 1}}); };
  std::vector<Row> out;
  for (Endpoint ep : {Endpoint::DeployAndCache, Endpoint::Deploy}) {
    const bool cache = ep == Endpoint::DeployAndCache;
    const auto add = [&](Row row) {
      row.endpoint = ep;
      out.push_back(std::move(row));
    };
    // The content type is compared as a whole: neither a charset parameter nor other capitals are
    // accepted, and a missing header gets the same 415.
    add({"charset appended", ep, [](F&, R& r) { r.content_type = "application/json; charset=utf-8"; }, 415,
         "Unsupported content-type, path requires application/json", "Invalid request, invalid content-type", ""});
    add({"capital letters", ep, [](F&, R& r) { r.content_type = "Application/JSON"; }, 415,
         "Unsupported content-type, path requires application/json", "Invalid request, invalid content-type", ""});
    add({"no content type", ep, [](F&, R& r) { r.content_type.reset(); }, 415,
         "Unsupported content-type, path requires application/json", "Invalid request, invalid content-type", ""});
    add({"no content-length (chunked)", ep, [](F&, R& r) { r.omit_length = true; }, 411,
         "Content-length is not provided", "Content-length is not provided", ""});
    add({"content-length not a number", ep, [](F&, R& r) { r.content_length = "12a"; }, 411,
         "Content-length is not provided", "Content-length is not provided", ""});
    // This is 2^64, one more than an unsigned 64-bit number can hold. It is answered like a
    // missing length and does not wrap to 0, which would pass the size check.
    add({"content-length overflows", ep, [](F&, R& r) { r.content_length = "18446744073709551616"; }, 411,
         "Content-length is not provided", "Content-length is not provided", ""});
    // The limit is 1048576 bytes, so 1048577 is the smallest length refused from the header alone.
    add({"declared length one above the limit", ep, [](F&, R& r) { r.content_length = "1048577"; }, 413, kTooLarge,
         kTooLarge, ""});
    add({"application name missing", ep, [](F&, R& r) { r.application_name.reset(); }, 400,
         "The required header `Kelv-Application-Name` is missing.",
         "The required header `Kelv-Application-Name` is missing.", ""});
    // The bytes C3 and A9 are outside visible ASCII; a header that is present but unreadable is
    // answered like a missing one.
    add({"application name not visible ASCII", ep, [](F&, R& r) { r.application_name = "h\xc3\xa9llo"; }, 400,
         "The required header `Kelv-Application-Name` is missing.",
         "The required header `Kelv-Application-Name` is missing.", ""});
    add({"body read error", ep, [](F&, R& r) { r.read_error = net::ErrorCode::Closed; }, 400,
         "Can't parse the request stream.", "Can't parse the request stream.",
         "Can't parse the request stream. Error: the client reset the stream"});
    // Declaring 10 bytes gets past the header check. The real body plus 1048576 spaces then
    // exceeds the limit while it is being read. The answer equals that of the declared-length
    // refusal, but here DeployAndCache also logs an event.
    add({"body longer than its declared length and the limit", ep,
         [](F&, R& r) {
           r.content_length = "10";
           r.extra_streamed_bytes = 1048576;
         },
         413, kTooLarge, kTooLarge, cache ? kTooLarge : ""});
    // Valid JSON, but not the list both endpoints expect. The trailing * leaves the parser's own
    // wording open.
    add({"a JSON object", ep, [](F&, R& r) { r.raw_body = "{}"; }, 400,
         "Invalid application data is provided in the request.",
         "Invalid application data is provided in the request.",
         "Invalid application data is provided in the request. Error: *"});
    // The cause goes to the event only; the caller sees the general text. On Deploy the event
    // carries the organisation without the application name.
    add({"organisation limits unreadable", ep, [](F& s, R&) { s.limits_error = "connection refused"; }, 406,
         "Failure to verify maximum number of applications.", "Failure to verify maximum number of applications.",
         "Failure to verify maximum number of applications. connection refused",
         cache ? deploy::EventFields::Full : deploy::EventFields::OrganizationOnly});
    add({"application count reached", ep, [](F& s, R&) { s.limits.max_number_of_applications = 0; }, 403,
         "Maximum-number of applications reached `{0}`.", "Maximum-number of applications reached `{0}`.",
         cache ? "Maximum-number of applications reached `{0}`." : ""});
    add({"empty list", ep, [](F&, R& r) { r.apps.clear(); }, 403,
         "Invalid triggers configuration: `No application provided`.",
         "Invalid triggers configuration: `No application provided`.", ""});
    // Two refusals apply here, an empty list and a limit of 0. The count is checked first, so its
    // text wins over the one in the row above.
    add({"empty list at the Http limit", ep,
         [](F& s, R& r) {
           r.apps.clear();
           s.limits.max_number_of_applications = 0;
         },
         403, "Maximum-number of applications reached `{0}`.", "Maximum-number of applications reached `{0}`.",
         cache ? "Maximum-number of applications reached `{0}`." : ""});
    add({"trigger limits", ep,
         [](F&, R& r) { r.apps = {metadata("hello", {kelv::file::Job{101, false}})}; }, 403,
         "Invalid triggers configuration: `A job-trigger has a to high timeout, check your organization-limit`.",
         "Invalid triggers configuration: `A job-trigger has a to high timeout, check your organization-limit`.",
         ""});
    add({"deployment numbers unresolved", ep, [](F& s, R&) { s.resolve_error = "counter conflict"; }, 500,
         "Failed to parse the supplied application.", "Failed to parse the supplied application.",
         "Failed to parse the supplied application. Error: counter conflict"});
    // The first region is allowed, so the answer has to name us-2, the one that is not.
    add({"region not authorised", ep, [](F&, R& r) { r.apps[0].regions = {"kelv-localhost", "us-2"}; }, 406,
         deploy::region_text(ep, "us-2"), deploy::region_text(ep, "us-2"), ""});
    // The answer is the same as for unresolved deployment numbers; the event is what tells the two
    // causes apart.
    add({"identifier not buildable", ep, [](F&, R& r) { r.apps[0].version = "one"; }, 500,
         "Failed to parse the supplied application.", "Failed to parse the supplied application.",
         "Failed to parse the supplied application. Error: Failed to parse version for AppId: *"});
    add({"version check failed", ep, [](F& s, R&) { s.active_error = "query failed"; }, 500,
         "Failed to verify if version exists.", "Failed to verify if version exists.",
         "Failed to verify if version exists. Error: query failed"});
    add({"version already active", ep, [](F& s, R&) { s.active = true; }, 409,
         deploy::already_deployed_text("hello", "1.0.0", "h1"), deploy::already_deployed_text("hello", "1.0.0", "h1"),
         ""});
    add({"path check failed", ep, [](F& s, R&) { s.conflict_error = "invalid path"; }, 500,
         "Failed to verify application routes.", "Failed to verify application routes.",
         "Failed to verify application routes. Error: invalid path"});
    add({"trigger path in use", ep, [](F& s, R&) { s.conflict = "The trigger path: /hello is being used.\n"; }, 406,
         "Trigger paths is already in use: The trigger path: /hello is being used.\n",
         "Trigger paths is already in use: The trigger path: /hello is being used.\n", ""});
    // A maximum of 0 switches a trigger kind off. Unlike the organisation's limits, which answer
    // 403, these runtime switches answer 500 and log an event.
    add({"long-running switched off", ep,
         [](F& s, R& r) {
           s.settings_.switches.max_active_long_running = 0;
           r.apps = {metadata("hello", {kelv::file::LongRunning{}})};
         },
         500, "Runtime doesn't allow long-running applications.", "Runtime doesn't allow long-running applications.",
         "Runtime doesn't allow long-running applications."});
    // cron is captured by value because the setups run after rows() has returned.
    add({"cron jobs switched off", ep,
         [cron](F& s, R& r) {
           s.settings_.switches.max_active_cronjobs = 0;
           r.apps = {cron()};
         },
         500, "Runtime doesn't allow cronjob applications.", "Runtime doesn't allow cronjob applications.",
         "Runtime doesn't allow cronjob applications."});
    add({"jobs switched off", ep,
         [](F& s, R& r) {
           s.settings_.switches.max_active_jobs = 0;
           r.apps = {metadata("hello", {kelv::file::Job{1, false}})};
         },
         500, "Runtime doesn't allow job applications.", "Runtime doesn't allow job applications.",
         "Runtime doesn't allow job applications."});
    if (cache) {
      // This row and the next differ in their error code, and each code has its own answer; the
      // error's message reaches only the event.
      add({"engine not created", ep,
           [](F& s, R&) { s.compile_failure = kelv::runtime::DeployRoadError(kelv::runtime::DeployRoadErrorCode::CompilerUnavailable, "no engine"); },
           500, "Failed to initialize the Wasm-compiler.", "Failed to initialize the Wasm-compiler.",
           "Failed to initialize the Wasm-compiler. Error: no engine"});
      add({"compilation failed", ep,
           [](F& s, R&) { s.compile_failure = kelv::runtime::DeployRoadError(kelv::runtime::DeployRoadErrorCode::CompileFailed, "bad magic"); },
           500, "Failed to compile the application.", "Failed to compile the application.",
           "Failed to compile the application. Error: bad magic"});
      // The cause shows up in the answer and the event but not in the audit entry. The
      // organisation is part of the event's message, and the event carries no fields.
      add({"compiled package not stored", ep, [](F& s, R&) { s.store_error = "disk full"; }, 500,
           "Failure to add the provided application to the cache: disk full",
           "Failure to add the provided application to the cache.",
           "Failure to add the provided application to the cache for organisation org-1. disk full",
           deploy::EventFields::MessageOnly});
    }
    // The audit entries of the two endpoints differ by the final full stop, which check_row
    // notices because it compares the quoted string as a whole. No event is logged.
    add({"recording failed", ep, [](F& s, R&) { s.save_error = "transaction conflict"; }, 406,
         "Failure to register the application transaction conflict",
         cache ? "Failure to register the application" : "Failure to register the application.", ""});
    // Only DeployAndCache leaves an audit record for a success; Deploy leaves neither record nor
    // event.
    add({"success", ep, [](F&, R&) {}, 200, "Ok", "", "", deploy::EventFields::Full, cache});
  }
  return out;
}

// A * counts only as the last character and then makes the rest a prefix: "Error: *" fits any text
// that begins with "Error: ". Otherwise the texts must be equal.
bool matches(const std::string& pattern, const std::string& text) {
  if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == text;
}

// Runs one row from its setup to the audit record. The same answer is expected with the audit
// store down, since a failed audit must not change it. A failing ASSERT leaves this function only,
// so the caller goes on with the next row.
void check_row(const Row& row, bool audit_down) {
  SCOPED_TRACE(std::string(row.endpoint == Endpoint::Deploy ? "deploy: " : "deploy-and-cache: ") + row.name +
               (audit_down ? " (audit store down)" : ""));
  FakeServices services;
  services.audit_down = audit_down;
  RequestSpec spec;
  row.setup(services, spec);
  auto request = make_request(row.endpoint, spec);
  LogCapture capture;
  auto answer = run_endpoint(row.endpoint, request, services);

  EXPECT_EQ(answer.status, row.status);
  EXPECT_EQ(answer.body, row.body);
  EXPECT_EQ(answer.headers["content-type"], "text/plain");

  auto errors = capture.errors();
  // Index of the first error that is not the row's own event: 1 when there is such an event,
  // otherwise 0. An audit error is looked for there, which fixes its place after the event.
  std::size_t next = 0;
  if (!row.event.empty()) {
    ASSERT_GE(errors.size(), 1u);
    EXPECT_TRUE(matches(row.event, errors[0].message)) << errors[0].message;
    EXPECT_EQ(errors[0].target, deploy::log_target(row.endpoint));
    std::vector<std::string> names;
    for (const auto& [name, value] : errors[0].fields) names.push_back(name);
    switch (row.fields) {
      case deploy::EventFields::Full:
        EXPECT_EQ(names, (std::vector<std::string>{"organization_id", "application_name"}));
        EXPECT_EQ(errors[0].fields[0].second, "org-1");
        EXPECT_EQ(errors[0].fields[1].second, "hello-request");
        break;
      case deploy::EventFields::OrganizationOnly:
        EXPECT_EQ(names, (std::vector<std::string>{"organization_id"}));
        break;
      case deploy::EventFields::MessageOnly:
        EXPECT_TRUE(names.empty());
        break;
    }
    next = 1;
  }
  // A successful Deploy is not audited, so it must log nothing even when the store is down.
  const bool audited = !row.entry.empty() || row.success_audit;
  if (audit_down && audited) {
    ASSERT_EQ(errors.size(), next + 1);
    // The audit error's text names the store's failure and the record that was not kept.
    EXPECT_TRUE(errors[next].message.starts_with(
        "Failed to save to audit-log `Failed to save the audit-log `the database is down`, Post: `AuditPost {"))
        << errors[next].message;
    EXPECT_TRUE(errors[next].message.ends_with("``."));
    EXPECT_TRUE(errors[next].fields.empty());
  } else {
    EXPECT_EQ(errors.size(), next);
  }

  auto records = services.audits.records();
  if (audit_down || !audited) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record["severity"], "Info");
  if (row.success_audit) {
    EXPECT_EQ(record["status"], "Success");
    EXPECT_EQ(record["values"].size(), 3u) << record.dump();
    return;
  }
  EXPECT_EQ(record["status"], "Failure");
  ASSERT_EQ(record["values"].size(), 1u) << record.dump();
  // The entry is dumped as JSON before the search. That escapes it like the record, for example
  // the line break in the path conflict, and adds quotes, so a longer or shorter text does not
  // match.
  EXPECT_NE(record.dump().find(kelv::audit::Json(row.entry).dump()), std::string::npos) << record.dump();
  EXPECT_NE(record.dump().find("Deployment Denied"), std::string::npos);
  // The refusals before the application name is read carry none.
  const bool before_name = row.status == 415 || row.status == 411 ||
                           (row.status == 413 && spec.extra_streamed_bytes == 0) ||
                           row.body == "The required header `Kelv-Application-Name` is missing.";
  // Checked both ways: refusals up to the name header must not show the name, and later ones must.
  // A 413 can fall on either side: early when the declared length is too large, late when extra
  // streamed bytes pass the limit.
  EXPECT_EQ(record.dump().find("hello-request") == std::string::npos, before_name) << record.dump();
}

TEST(DeployRoad, EveryAnswerOfBothEndpoints) {
  for (const auto& row : rows()) check_row(row, false);
}

TEST(DeployRoad, EveryAnswerWithTheAuditStoreDown) {
  for (const auto& row : rows()) check_row(row, true);
}

// The content type is wrong as well and would give a 415, so the 401 shows that authorisation
// comes first. The refusal passes through as it is, without an audit record and without a read of
// the body.
TEST(DeployRoad, AuthorisationRefusalIsAnsweredUnchanged) {
  for (Endpoint ep : {Endpoint::DeployAndCache, Endpoint::Deploy}) {
    FakeServices services;
    services.authorization_refusal = net::http::Response::text(401, "UnAuthorized");
    RequestSpec spec;
    spec.content_type = "text/plain";
    std::shared_ptr<FakeBody> body;
    auto request = make_request(ep, spec, &body);
    auto answer = run_endpoint(ep, request, services);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, "UnAuthorized");
    EXPECT_TRUE(services.audits.records().empty());
    EXPECT_EQ(body->reads, 0u);
  }
}

// Whether the body was read tells where a request was stopped. The 411 and 413 come from the
// header, with no read; 1048576 equals the limit and is let through, as is the same number with a
// plus sign. The body has 8 bytes, whatever is declared.
TEST(DeployRoad, LengthIsCheckedBeforeAnyRead) {
  struct Case {
    std::optional<std::string> length;
    unsigned status;
  } cases[] = {{std::nullopt, 411}, {"1048577", 413}, {"+1048576", 400}, {"1048576", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.value_or("none"));
    FakeServices services;
    RequestSpec spec;
    spec.raw_body = "not json";
    auto request = make_request(Endpoint::DeployAndCache, spec);
    if (c.length) request.headers.set("content-length", *c.length);
    else request.headers.erase("content-length");
    auto body = std::static_pointer_cast<FakeBody>(request.body_stream);
    auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
    EXPECT_EQ(answer.status, c.status);
    // A length equal to the limit is read (and here found not to be JSON).
    EXPECT_EQ(body->reads > 0, c.status == 400);
  }
}

// The first frame holds exactly 1048576 bytes, which is still allowed. The second brings the total
// to 1048577 and causes the 413, so the third is not asked for and the count of reads stays at 2.
// The declared length of 3 gets the request past the header check.
TEST(DeployRoad, RunningTotalDecidesAtTheFrameThatCrossesTheLimit) {
  FakeServices services;
  auto request = make_request(Endpoint::DeployAndCache, RequestSpec{});
  request.headers.set("content-length", "3");
  auto frames = std::vector<std::string>{std::string(1048576, '['), "]", "never read"};
  auto body = std::make_shared<FakeBody>(frames);
  request.body_stream = body;
  auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(body->reads, 2u);
}

// Item a is acceptable in each case, so the refusal has to come from looking at item b. Nothing
// may be stored by then, which means that all items are checked against the limits before the
// first one is compiled.
TEST(DeployRoad, EveryItemMeetsTheOrganisationsLimits) {
  struct Case {
    const char* name;
    std::function<void(FakeServices&)> setup;
    std::vector<kelv::file::KelvApplicationMetadata> apps;
    unsigned status;
    std::string body;
  } cases[] = {
      {"second item breaks the job timeout", [](FakeServices&) {},
       {metadata("a"), metadata("b", {kelv::file::Job{1000, false}})}, 403,
       deploy::trigger_text(deploy::kJobTimeoutTooHigh)},
      {"second item is a job the organisation has no room for",
       [](FakeServices& s) { s.limits.max_number_of_jobs = 0; },
       {metadata("a"), metadata("b", {kelv::file::Job{1, false}})}, 403,
       deploy::application_count_text(10)},
      {"second item declares a graphql trigger",
       [](FakeServices&) {},
       {metadata("a"), metadata("b", {kelv::file::GraphQl{"/g", "schema"}})}, 403,
       deploy::trigger_text(deploy::kGraphQlNotSupported)},
  };
  for (Endpoint ep : {Endpoint::DeployAndCache, Endpoint::Deploy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeServices services;
      c.setup(services);
      RequestSpec spec;
      spec.apps = c.apps;
      auto request = make_request(ep, spec);
      auto answer = run_endpoint(ep, request, services);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_TRUE(services.saved.empty());
      EXPECT_TRUE(services.stored.empty());
      // One read, naming every item of the request in the authorised project.
      EXPECT_EQ(services.asked_limits,
                (std::vector<FakeServices::LimitsAsked>{{"org-1", "proj-1", {"a", "b"}}}));
    }
  }
}

// Item b's package and metadata disagree about its triggers. The package shows only HTTP, so b is
// not stopped before compiling starts; the job in its metadata is met when its turn comes, after a
// has been stored. Hence one stored package beside the 500.
TEST(DeployRoad, ForbiddenKindOnlyInTheMetadataIsRefusedInTheCompilePass) {
  FakeServices services;
  services.settings_.switches.max_active_jobs = 0;
  RequestSpec spec;
  spec.apps = {metadata("a"), metadata("b", {kelv::file::Job{1, false}})};
  auto request = make_request(Endpoint::DeployAndCache, spec);
  // The package records carry only an HTTP trigger; the second one's metadata declares the job.
  std::vector<kelv::file::KelvNonCompiledApplicationData> items = {item(spec.apps[0]), item(spec.apps[1])};
  items[1].application.triggers = {kelv::file::Http{"/b", "GET", std::nullopt}};
  std::string body = kelv::file::to_json_text(kelv::file::to_json(items));
  // The body was replaced after make_request had declared the length of the old one, so the header
  // is set again to match.
  request.headers.set("content-length", std::to_string(body.size()));
  request.body_stream = std::make_shared<FakeBody>(std::vector<std::string>{body});
  auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Runtime doesn't allow job applications.");
  // The first item was compiled and stored before the second was refused; nothing is recorded.
  EXPECT_EQ(services.stored.size(), 1u);
  EXPECT_TRUE(services.saved.empty());
}

// The key contains the item's name and hash with slashes turned into underscores while the dots
// stay: ../h/../1 becomes .._h_.._1. Each therefore remains a single path segment and cannot add
// levels to the key. The package as sent and the compiled one share this key.
TEST(DeployRoad, CompilePassStoresBothPackagesUnderTheCleanedKey) {
  FakeServices services;
  RequestSpec spec;
  auto evil = metadata("../../etc/app");
  evil.hash = "../h/../1";
  spec.apps = {evil};
  auto request = make_request(Endpoint::DeployAndCache, spec);
  auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_EQ(services.stored.size(), 1u);
  ASSERT_EQ(services.stored_bytes.size(), 1u);
  EXPECT_EQ(services.stored[0], "0.1.0/x86_64-unknown-linux-gnu/wasm32-wasip2-wasm/org-1/proj-1/.._.._etc_app/.._h_.._1.kelvapplication");
  EXPECT_EQ(services.stored_bytes[0], services.stored[0]);
  // As sent: the request's binary and triple; compiled: the artefact and the node's triple.
  EXPECT_EQ(services.stored_sent_packages[0].compiled_application, (std::vector<std::uint8_t>{0, 'a', 's', 'm'}));
  EXPECT_EQ(services.stored_sent_packages[0].target_triple, kelv::file::TargetTriple::parse("wasm32-unknown-wasi"));
  EXPECT_EQ(services.stored_packages[0].compiled_application,
            (std::vector<std::uint8_t>{'C', ':', 0, 'a', 's', 'm'}));
  EXPECT_EQ(services.stored_packages[0].target_triple->to_string(), "x86_64-unknown-linux-gnu");
  // The deployment domain: the authorised host, localhost in any case read as 127.0.0.1.
  EXPECT_EQ(services.resolved_domains, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(services.conflict_domains, std::vector<std::string>{"127.0.0.1"});
}

TEST(DeployRoad, WhatARefusalLeavesBehind) {
  {
    // The second binary does not compile: the first item's two packages stay, nothing is recorded.
    FakeServices services;
    services.compile_failure = kelv::runtime::DeployRoadError(kelv::runtime::DeployRoadErrorCode::CompileFailed, "bad");
    // Counted from 0, so a compiles and b fails. The single entry in stored_bytes shows that b's
    // package as sent is not written either.
    services.compile_fails_at = 1;
    RequestSpec spec;
    spec.apps = {metadata("a"), metadata("b")};
    auto request = make_request(Endpoint::DeployAndCache, spec);
    auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(services.stored.size(), 1u);
    EXPECT_EQ(services.stored_bytes.size(), 1u);
    EXPECT_TRUE(services.saved.empty());
  }
  {
    // The package as sent cannot be stored: only an event, the deploy succeeds.
    FakeServices services;
    // Unlike store_error, which ends a deploy with 500, a failure here costs only the copy of the
    // package as sent; the compiled one is still stored.
    services.store_bytes_error = "bucket gone";
    LogCapture capture;
    auto request = make_request(Endpoint::DeployAndCache, RequestSpec{});
    auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
    EXPECT_EQ(answer.status, 200u);
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0].message,
              "Failure to write the uncompiled module to the cache for organization org-1. bucket gone");
    EXPECT_EQ(services.stored.size(), 1u);
  }
  {
    // A second item refused at admission: the first is not recorded either.
    FakeServices services;
    RequestSpec spec;
    spec.apps = {metadata("a"), metadata("b")};
    // Item a is acceptable, so an empty saved list shows that recording waits until every item has
    // been admitted.
    spec.apps[1].regions = {"nowhere"};
    auto request = make_request(Endpoint::Deploy, spec);
    auto answer = run_endpoint(Endpoint::Deploy, request, services);
    EXPECT_EQ(answer.status, 406u);
    EXPECT_TRUE(services.saved.empty());
  }
}

// The replaced build is not removed here: its routes serve it until the trigger synchronisation
// moves them to the new build (the synchronisation's tests show its removal then).
TEST(DeployRoad, ReplacedBuildIsKeptAndTheDeployAnsweredOk) {
  for (Endpoint ep : {Endpoint::DeployAndCache, Endpoint::Deploy}) {
    FakeServices services;
    // The replaced build has the same name and project as the new item, but version 0.9.0 instead
    // of 1.0.0.
    services.replaced = deploy::ReplacedApplication{
        "hello", "proj-1", "org-1", "old/hash",
        "org-1:proj-1:hello:0.9.0:kelv-localhost:pipe:3:old_hash::wasm32-wasip2-wasm"};
    auto request = make_request(ep, RequestSpec{});
    auto answer = run_endpoint(ep, request, services);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "Ok");
    ASSERT_EQ(services.saved.size(), 1u);
  }
}

// DeployAndCache is used because a successful Deploy leaves no audit record. The item asks for
// kelv-localhost alone, so eu-1 in the record does not come from the request. The domain keeps its
// received spelling here, although the lookups are made with 127.0.0.1.
TEST(DeployRoad, SuccessAuditRecordsDomainAndRegions) {
  FakeServices services;
  auto request = make_request(Endpoint::DeployAndCache, RequestSpec{});
  auto answer = run_endpoint(Endpoint::DeployAndCache, request, services);
  ASSERT_EQ(answer.status, 200u);
  auto records = services.audits.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string dump = records[0].dump();
  EXPECT_NE(dump.find("Deployed to the cloud"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"LocalHost\""), std::string::npos) << dump;  // the domain as received
  EXPECT_NE(dump.find("[\"kelv-localhost\",\"eu-1\"]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("hello-request"), std::string::npos) << dump;
}

}  // namespace
