/*
 * Pins down the admission helpers of a deploy: which trigger kinds and regions are refused, how
 * kind, name, domain and identifier are derived, and the exact refusal texts. The checks return an
 * empty result when the deploy may go on and a refusal otherwise, so the tests assert on presence
 * before they look inside. Expected strings are compared in full, so a change of wording in the
 * helpers has to be repeated here.
 */
#include "kelv-deploy-road/admission.h"

#include <gtest/gtest.h>

namespace {

namespace deploy = kelv::runtime::deploy;
using kelv::file::Trigger;

TEST(Admission, TriggerKindSwitchesInTheirOrder) {
  const std::vector<Trigger> http = {kelv::file::Http{"/", "GET", std::nullopt}};
  const std::vector<Trigger> all = {kelv::file::CronJob{"0 * * * * *", 1}, kelv::file::Job{1, false},
                                    kelv::file::LongRunning{std::nullopt}};
  const std::vector<Trigger> job = {kelv::file::Job{1, false}};
  // The job comes first on purpose: the cron job refusal expected below then shows that the order
  // of the switches decides, not the order of the triggers.
  const std::vector<Trigger> cron_and_job = {kelv::file::Job{1, false}, kelv::file::CronJob{"0 * * * * *", 1}};
  struct Case {
    const char* name;
    std::vector<Trigger> triggers;
    // Order of the values: long-running, cron jobs, jobs. With {1, 1, 0} only jobs are off, and 0
    // refuses a kind while a positive number admits it.
    deploy::TriggerKindSwitches switches;
    std::string refusal;
  } cases[] = {
      {"http passes every switch", http, {0, 0, 0}, ""},
      {"no jobs: a job is refused", job, {1, 1, 0}, "Runtime doesn't allow job applications."},
      {"a switch above 0 lets its kind pass", job, {0, 0, 7}, ""},
      {"all off: long-running first", all, {0, 0, 0}, "Runtime doesn't allow long-running applications."},
      {"cron jobs before jobs", cron_and_job, {1, 0, 0}, "Runtime doesn't allow cronjob applications."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deploy::check_trigger_kinds(c.triggers, c.switches);
    // An empty text means that no refusal is expected; the continue keeps such a case away from
    // the dereference below.
    if (c.refusal.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, deploy::Refusal::logged(500, c.refusal, c.refusal));
  }
}

TEST(Admission, RegionsAreComparedByteForByteWithTheEndpointsWording) {
  const std::vector<std::string> authorised = {"kelv-localhost", "eu-west"};
  // Asking for no region passes even when none is authorised.
  EXPECT_FALSE(deploy::check_regions(deploy::Endpoint::Deploy, {}, {}));
  EXPECT_FALSE(deploy::check_regions(deploy::Endpoint::Deploy, {"eu-west", "kelv-localhost"}, authorised));
  // "eu-west" matches, but "Kelv-Localhost" differs from the authorised "kelv-localhost" in case,
  // so it is the one named in the answer.
  auto mixed_case = deploy::check_regions(deploy::Endpoint::DeployAndCache, {"eu-west", "Kelv-Localhost"}, authorised);
  ASSERT_TRUE(mixed_case);
  EXPECT_EQ(mixed_case->status, 406u);
  EXPECT_EQ(mixed_case->body,
            "Region `Kelv-Localhost` for the application is not allowed to be deployed to from your "
            "organization/projects");
  EXPECT_EQ(mixed_case->entry, mixed_case->body);
  EXPECT_FALSE(mixed_case->event);
  // With nothing authorised both regions fail, and the first one requested is reported. This
  // endpoint's text has "form" where the other has "from", so the two expected strings must stay
  // separate.
  auto none_authorised = deploy::check_regions(deploy::Endpoint::Deploy, {"a", "b"}, {});
  ASSERT_TRUE(none_authorised);
  EXPECT_EQ(none_authorised->body,
            "Region `a` for the application is not allowed to be deployed to form your organization/projects");
}

TEST(Admission, KindNameDomainAndIdentifier) {
  using deploy::AppType;
  // No triggers, or GraphQl alone, count as Http. In the mixed lists below, the expected kind is
  // that of the last trigger.
  EXPECT_EQ(deploy::application_kind({}), AppType::Http);
  EXPECT_EQ(deploy::application_kind({kelv::file::GraphQl{"/g", "s"}}), AppType::Http);
  EXPECT_EQ(deploy::application_kind({kelv::file::LongRunning{}, kelv::file::CronJob{"x", 1}}), AppType::CronJob);
  EXPECT_EQ(deploy::application_kind({kelv::file::CronJob{"x", 1}, kelv::file::Job{}}), AppType::Job);
  EXPECT_EQ(deploy::application_kind({kelv::file::Http{}, kelv::file::LongRunning{}}), AppType::LongRunning);

  // The space and slashes become underscores, while dots, hyphens, digits and underscores stay, so
  // ".." survives but no longer stands between path separators.
  EXPECT_EQ(deploy::counted_name("my app/../x"), "my_app_.._x");
  EXPECT_EQ(deploy::counted_name("hello-1.0_x"), "hello-1.0_x");

  // An empty domain falls back to the node's own, localhost in either casing becomes the loopback
  // address, and another name is kept.
  EXPECT_EQ(deploy::deployment_domain("", "node.example"), "node.example");
  EXPECT_EQ(deploy::deployment_domain("LocalHost", "node.example"), "127.0.0.1");
  EXPECT_EQ(deploy::deployment_domain("localhost", "node.example"), "127.0.0.1");
  EXPECT_EQ(deploy::deployment_domain("apps.example", "node.example"), "apps.example");

  kelv::file::KelvApplicationMetadata m;
  // Name and hash both hold slashes, to show that the identifier replaces them in each: "abc/.."
  // comes out as "abc_..".
  m.name = "web/../app";
  m.version = "1.2.3";
  m.hash = "abc/..";
  m.pipeline_id = "p1";
  auto id = deploy::admission_identifier("kelv-localhost", "org", "proj", m);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->organization_id(), "org");
  EXPECT_EQ(id->name(), "web_.._app");
  EXPECT_EQ(id->file_hash(), "abc_..");
  EXPECT_EQ(id->region(), "kelv-localhost");
  EXPECT_EQ(id->target_wasi_version(), kelv::file::TargetTriple::wasip2().to_string());
  // Only the version changes, so the failure can come from nothing else.
  m.version = "one";
  auto bad = deploy::admission_identifier("kelv-localhost", "org", "proj", m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Failed to parse version for AppId: `")) << bad.error().display();
}

TEST(Admission, RefusalTextsAreExact) {
  EXPECT_EQ(deploy::too_large_text(1), "Application is too large too deploy, max size for application and metadata is: 1mb");
  // The braces around the number are part of the expected text.
  EXPECT_EQ(deploy::application_count_text(5), "Maximum-number of applications reached `{5}`.");
  EXPECT_EQ(deploy::trigger_text("No application provided"), "Invalid triggers configuration: `No application provided`.");
  // The version is passed without a prefix; the text adds the "v".
  EXPECT_EQ(deploy::already_deployed_text("app", "1.0.0", "h1"),
            "Application is already deployed, if you want to override the existing application increase the "
            "version number of the application. Deployment-information: Application: `app`, version: `v1.0.0`, "
            "hash: `h1`. ");
  // The detail brings its own line end, and nothing is added after it.
  EXPECT_EQ(deploy::path_in_use_text("The trigger path: /a is being used.\n"),
            "Trigger paths is already in use: The trigger path: /a is being used.\n");
}

}  // namespace
