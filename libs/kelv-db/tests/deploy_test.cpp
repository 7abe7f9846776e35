// The deploy path on a seeded store: admission, deployment numbers, the deploy transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/app_db.h"
#include "kelv-db/pool.h"

namespace kelv::db {
namespace {

// Organisation and project share the same id text, which is why expected keys in these tests can
// be formatted as `{0}:{0}:name`.
constexpr std::string_view kOrg = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kProject = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kReservedProjectId = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

// Runs one or more statements and returns the result of the last one; results of earlier
// statements are not looked at. A failure is recorded against the test and an empty value
// returned, so the caller carries on.
docdb::Value query_last(const std::string& text, const docdb::Params& params = {}) {
  auto db = get_db();
  EXPECT_TRUE(db.has_value());
  auto r = db->query(text, params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) return {};
  auto v = r->take(r->size() - 1);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v ? *v : docdb::Value();
}

// Builds metadata with fixed version 1.0.0 and pipeline p1. Tests that deploy several applications
// change the pipeline id, because two first deploys would otherwise share version, number and
// pipeline.
kelv::file::KelvApplicationMetadata app(std::string name, std::string hash, std::vector<std::string> regions,
                                        std::vector<kelv::file::Trigger> triggers) {
  kelv::file::KelvApplicationMetadata m;
  m.name = std::move(name);
  m.hash = std::move(hash);
  m.version = "1.0.0";
  m.pipeline_id = "p1";
  m.regions = std::move(regions);
  m.triggers = std::move(triggers);
  m.max_parallel = 4;
  m.max_memory = "64MiB";
  m.max_cpu = 1;
  m.timeout = "30s";
  // B is added before A and one value is a number, so the first test can see that the record lists
  // the variables by name and stores their values as text.
  m.envs.env["B"] = kelv::file::ApplicationEnvValue::s32(-5);
  m.envs.env["A"] = kelv::file::ApplicationEnvValue::string("x");
  return m;
}

// The literal is a well-formed id, so the parse result is dereferenced without a check.
NodeUuid node_uuid() {
  return *NodeUuid::parse("0195f3a4-1111-7222-8333-444455556666");
}

// Tests run on a started store and deploy in two steps: resolve_deployment_number() turns metadata
// into numbered region records, and save_application() writes those records in one transaction.
class DeployTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    start();
  }
  // Returns the application that was replaced. An empty result means either that nothing was
  // replaced or that a step failed; in the second case the failure has already been recorded here,
  // so the test fails either way.
  std::optional<ReplacedApplication> deploy(const std::vector<kelv::file::KelvApplicationMetadata>& apps) {
    auto regions = resolve_deployment_number(kOrg, kProject, "shop.example", apps);
    EXPECT_TRUE(regions.has_value()) << (regions ? "" : regions.error().debug_form());
    // EXPECT_TRUE does not stop the function, so this return keeps the missing value from being
    // dereferenced below.
    if (!regions) return std::nullopt;
    auto saved = save_application(*regions, node_uuid());
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().debug_form());
    return saved ? *saved : std::nullopt;
  }
};

TEST_F(DeployTest, FirstDeployRecordsEverythingAndRedeployReplaces) {
  // The inputs carry awkward text on purpose: blanks and a newline around the cron schedule, and a
  // quote inside the long-running domain.
  auto shop = app("shop", "h1", {"kelv-localhost"},
                  {kelv::file::Http{"/api", "GET", std::nullopt}, kelv::file::CronJob{"  0 * * * * *\n", 30},
                   kelv::file::LongRunning{"it's.example"}});
  // There is no earlier build, so the deploy reports nothing replaced.
  EXPECT_FALSE(deploy({shop}).has_value());

  auto region = query_last("SELECT * FROM application_region WHERE active = true;");
  ASSERT_EQ(region.as_array()->size(), 1u);
  auto record = read_application_region(region.as_array()->front());
  ASSERT_TRUE(record.has_value()) << record.error().debug_form();
  EXPECT_EQ(record->deployment_number, 1);
  // The id joins organisation, project, name, version, region, pipeline, deployment number, hash
  // and target with colons. The number 1 is part of it, so a redeploy of the same version gets a
  // different id.
  EXPECT_EQ(record->app_id, fmt::format("{0}:{0}:shop:1.0.0:kelv-localhost:p1:1:h1::wasm32-wasip2-wasm", kOrg));
  ASSERT_EQ(record->env.size(), 2u);
  EXPECT_EQ(record->env[0].name, "A");
  EXPECT_EQ(record->env[1].value, "-5");
  ASSERT_EQ(record->triggers.size(), 3u);
  // The surrounding blanks and the newline are gone, while the six fields are unchanged.
  EXPECT_EQ(std::get<CronjobTrigger>(record->triggers[1]).schedule, "0 * * * * *");
  // The domain is the one handed to resolve_deployment_number() by deploy().
  EXPECT_EQ(std::get<HttpTrigger>(record->triggers[0]).domain, "shop.example");
  EXPECT_TRUE(record->kelv_status.is_active);

  EXPECT_EQ(query_last("SELECT VALUE status FROM cronjob;").render(), "['Pending']");
  // The value is rendered in double quotes because it contains a single one; the domain itself has
  // come through unchanged.
  EXPECT_EQ(query_last("SELECT VALUE domain FROM long_running;").render(), "[\"it's.example\"]");
  EXPECT_EQ(query_last("SELECT VALUE last_execution.status FROM application_state;").render(), "['NotCalled']");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM region_has_applications GROUP ALL;").render(), "[1]");

  // The same build again: nothing new.
  auto again = resolve_deployment_number(kOrg, kProject, "shop.example", {shop});
  ASSERT_TRUE(again.has_value());
  // An empty list with success is how a repeated build is reported: there is no region left to
  // write, and it is not an error.
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(*active_application_regions(AppId::unchecked(record->app_id), ""));

  // A new build of the same version gets the next number and replaces the first.
  auto shop2 = app("shop", "h2", {"kelv-localhost"}, {kelv::file::Http{"/api", "GET", std::nullopt}});
  auto replaced = deploy({shop2});
  ASSERT_TRUE(replaced.has_value());
  // The returned record describes the build that was switched off, h1, not the new one.
  EXPECT_EQ(replaced->file_hash, "h1");
  EXPECT_EQ(replaced->name, "shop");
  EXPECT_EQ(replaced->project_id, kProject);
  // Old and new record both exist now: number 2 is active and number 1 stays behind as inactive.
  EXPECT_EQ(query_last("SELECT VALUE deployment_number FROM application_region WHERE active = true;").render(), "[2]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region WHERE active = false GROUP ALL;").render(), "[1]");
  // The edge of the inactive record is removed; no second state record for the release.
  EXPECT_EQ(query_last("SELECT VALUE count() FROM region_has_applications GROUP ALL;").render(), "[1]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_state GROUP ALL;").render(), "[1]");
  // Both region records, the inactive number 1 and the active number 2, are linked to the one
  // state record counted above, so the state carries over between builds.
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region_has_states GROUP ALL;").render(), "[2]");
}

// The same name exists in two projects of one organisation, so a lookup by name alone could return
// the other project's build x1.
TEST_F(DeployTest, ReplacedApplicationIsTheOneOfThisProject) {
  // A second project of the organisation with an application of the same name.
  auto db = get_db();
  // The edge is needed as well as the record: the project belongs to the organisation through
  // organization_has_projects.
  auto made = db->query(
      "CREATE project:other SET project_id = 'other', name = 'Other';"
      "RELATE organization:`00000000-0000-0000-0000-000000000000`->organization_has_projects->project:other;");
  ASSERT_TRUE(made.has_value() && made->check().has_value());
  // deploy() is fixed to kProject, so the two steps are called by hand for the other project.
  auto elsewhere = resolve_deployment_number(kOrg, "other", "h", {app("shop", "x1", {"kelv-localhost"}, {})});
  ASSERT_TRUE(elsewhere.has_value());
  ASSERT_TRUE(save_application(*elsewhere, node_uuid()).has_value());
  auto here = app("shop", "h1", {"kelv-localhost"}, {});
  // The other project already holds version 1.0.0, number 1, pipeline p1. This first deploy also
  // gets number 1, so it needs another pipeline to keep that combination unique.
  here.pipeline_id = "p9";
  deploy({here});
  here.hash = "h2";
  here.pipeline_id = "p10";
  auto replaced = deploy({here});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->project_id, kProject);
  EXPECT_EQ(replaced->file_hash, "h1");
}

TEST_F(DeployTest, DisabledApplicationStaysDisabledAndStatusReads) {
  auto shop = app("shop", "h1", {"kelv-localhost"}, {});
  deploy({shop});
  // Region "x" and hash "h" match no deployed build, yet the status is found below: it is looked
  // up by application, not by build.
  auto id = *AppId::create("x", kOrg, kProject, "shop", "p1", "1.0.0", "h");
  EXPECT_TRUE(get_application_status(id)->is_active);
  // Switches the application off at its own record, not at the region record, to show that the
  // next deploy takes the status from there.
  query_last(
      fmt::format("UPDATE application:`{}` SET kelv_status.is_active = false, kelv_status.disabled_at = time::now();",
                  id.application_key()));
  auto status = get_application_status(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->is_active);
  EXPECT_TRUE(status->disabled_at.has_value());
  deploy({app("shop", "h3", {"kelv-localhost"}, {})});
  // Two separate flags are in play: `active` marks the current build, `kelv_status.is_active` says
  // whether the application is switched on. A new build becomes current without switching a
  // disabled application back on.
  EXPECT_EQ(query_last("SELECT VALUE kelv_status.is_active FROM application_region WHERE active = true;").render(),
            "[false]");
  // No application at all reads as active.
  auto none = *AppId::create("x", kOrg, kProject, "nothing", "p1", "1.0.0", "h");
  EXPECT_TRUE(get_application_status(none)->is_active);
}

// Both refusals come from resolve_deployment_number(), the first of the two deploy steps, so no
// deployment number is used up.
TEST_F(DeployTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  auto bad_version = app("shop", "h1", {"kelv-localhost"}, {});
  bad_version.version = "not-a-version";
  auto r = resolve_deployment_number(kOrg, kProject, "h", {bad_version});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::FailedToMapApplicationFromKelvApplication);
  // The region name contains a quote and a second statement. It has to be refused as a name, and
  // the organisation count below shows that the statement was not run.
  auto bad_region = app("shop", "h1", {"eu'; DELETE organization; --"}, {});
  r = resolve_deployment_number(kOrg, kProject, "h", {bad_region});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidRegion);
  // GROUP ALL over no rows gives an empty array, not [0], so "[]" means that the counter table has
  // no record.
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_deployment_counter GROUP ALL;").render(), "[]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM organization GROUP ALL;").render(), "[2]");
  // An empty deploy is valid at both steps: no regions to number here, and success with nothing
  // replaced from save_application() below.
  EXPECT_TRUE(resolve_deployment_number(kOrg, kProject, "h", {})->empty());
  EXPECT_FALSE(save_application({}, node_uuid())->has_value());
}

// Six threads ask for a number of the same release at once. Which thread gets which number is left
// open; only the set of numbers is checked.
TEST_F(DeployTest, ConcurrentDeploysOfOneReleaseGetDistinctNumbers) {
  auto release = *AppId::create("r", kOrg, kProject, "race", "p", "2.0.0", "h");
  constexpr int kThreads = 6;
  // One slot per thread, sized before the threads start, so they write without a lock and the
  // vector is never resized under them.
  std::vector<std::int64_t> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto db = get_db();
      auto n = next_deployment_number(*db, release);
      // A failed call leaves -1, which then shows up in the set comparison as an unexpected
      // member.
      numbers[i] = n ? *n : -1;
    });
  // The slots may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> distinct(numbers.begin(), numbers.end());
  // Six results forming exactly 1 to 6 rule out both a duplicate, which would shrink the set, and
  // a gap, which would bring in a 7.
  EXPECT_EQ(distinct, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// A redeploy while the route is in use: every served request books its state and counter on the
// application the deploy transaction replaces. A transaction refused for that conflict is run
// again; no redeploy fails for it.
TEST_F(DeployTest, RedeploysWhileRequestsBookTheirStateAllSucceed) {
  using pool::runtime::ApplicationExecution;
  using pool::runtime::ExecutionKind;
  using pool::runtime::ExecutionStats;
  // Build h0 takes number 1, so the loop below always has an earlier build to replace and an
  // active record for the request thread to book on.
  ASSERT_FALSE(deploy({app("shop", "h0", {"kelv-localhost"}, {kelv::file::Http{"/api", "GET", std::nullopt}})}));
  // Shared between the test and the request thread, hence atomic.
  std::atomic<bool> done{false};
  std::atomic<int> booked{0};
  std::thread requests([&] {
    const auto node = node_uuid();
    while (!done) {
      // The ids are read again in each round, because every redeploy changes the active id. A
      // booking can still fall on an id that is replaced in the meantime, which is the overlap the
      // test wants.
      auto rows = query_last("SELECT VALUE app_id FROM application_region WHERE active = true;");
      for (const auto& v : *rows.as_array()) {
        auto id = AppId::from_text(*v.as_string());
        if (!id) continue;
        (void)pool::runtime::save_application_state(ExecutionStats{*id, true, docdb::Datetime{0}, 1, 1}, node);
        (void)pool::runtime::increment_application_counter(ApplicationExecution::create(*id, ExecutionKind::Http), 1);
        // Counts booking attempts: the results of the two calls are dropped, as only the redeploys
        // are judged here.
        ++booked;
      }
      // The runtime books through its pool, which writes a group at a time (every 500 ms when idle,
      // sooner when busy): a group every 20 ms is a busy route.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int failed = 0;
  std::string first_failure;
  for (int i = 1; i <= 12; ++i) {
    auto regions = resolve_deployment_number(
        kOrg, kProject, "shop.example",
        {app("shop", fmt::format("h{}", i), {"kelv-localhost"}, {kelv::file::Http{"/api", "GET", std::nullopt}})});
    ASSERT_TRUE(regions.has_value()) << regions.error().debug_form();
    // Called directly and not through deploy(), so that a refused transaction is counted and the
    // loop goes on to the next build.
    auto saved = save_application(*regions, node_uuid());
    // The counter is raised only on a failure, and the comparison with 0 keeps the message of the
    // first one alone.
    if (!saved && failed++ == 0) first_failure = saved.error().debug_form();
  }
  // Must come before join(): the request thread leaves its loop only when it sees this flag.
  done = true;
  requests.join();
  // Guards against an empty proof: without a booking there would have been nothing for the
  // redeploys to conflict with.
  EXPECT_GT(booked.load(), 0);
  EXPECT_EQ(failed, 0) << first_failure;
  // Number 1 from the first deploy plus twelve redeploys gives 13.
  EXPECT_EQ(query_last("SELECT VALUE deployment_number FROM application_region WHERE active = true;").render(), "[13]");
}

TEST_F(DeployTest, OrganisationLimitsAndAdmission) {
  deploy({app("web", "h1", {"kelv-localhost"}, {kelv::file::Http{"/", "GET", std::nullopt}})});
  // The version index is unique over (version, number, pipeline) across applications.
  auto tick =
      app("tick", "h1", {"kelv-localhost"}, {kelv::file::CronJob{"0 0 * * * *", 10}, kelv::file::Job{5, false}});
  tick.pipeline_id = "p2";
  deploy({tick});
  // "absent" has no application. Such a name is left out of the list without an error, so two
  // entries are expected for three names.
  const std::vector<std::string> names{"web", "tick", "absent"};
  auto limits = applications_for_organization(kOrg, kProject, names);
  ASSERT_TRUE(limits.has_value()) << limits.error().debug_form();
  EXPECT_EQ(limits->max_number_of_applications, 65535);
  // "tick" has a cron trigger and a job trigger. It counts once as an application but in both the
  // cron and the job count, so the kinds need not add up to the total.
  EXPECT_EQ(limits->number_of_applications, 2);
  EXPECT_EQ(limits->number_of_cronjobs, 1);
  EXPECT_EQ(limits->number_of_jobs, 1);
  EXPECT_EQ(limits->number_of_long_runnings, 0);
  EXPECT_EQ(limits->max_job_timeout_seconds, 3600);
  ASSERT_EQ(limits->applications.size(), 2u);
  // Collected in a set, so the test does not depend on the order of the list. An application with
  // both cron and job triggers is listed under one kind, here CronJob.
  std::set<std::string> kinds;
  for (const auto& a : limits->applications) kinds.insert(a.name + ":" + std::string(app_type_name(a.app_type)));
  EXPECT_EQ(kinds, (std::set<std::string>{"tick:CronJob", "web:Http"}));

  // Only the named applications are listed, and only the asked project's.
  auto one = applications_for_organization(kOrg, kProject, std::vector<std::string>{"tick"});
  ASSERT_TRUE(one.has_value());
  // The counts cover the whole organisation whatever names are asked for: still 2, although one
  // application is listed.
  EXPECT_EQ(one->number_of_applications, 2);
  ASSERT_EQ(one->applications.size(), 1u);
  EXPECT_EQ(one->applications[0].app_type, AppType::CronJob);
  auto elsewhere = applications_for_organization(kOrg, kReservedProjectId, names);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere->applications.empty());

  // An organisation that exists but has no applications gives zero counts and an empty list; only
  // an unknown one is an error.
  auto reserved = applications_for_organization("2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64", kReservedProjectId, names);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->number_of_applications, 0);
  EXPECT_TRUE(reserved->applications.empty());

  // The id contains a quote and must reach the lookup as a plain value: the answer is that the
  // organisation does not exist, with the id unchanged in the message, not a failed query.
  auto missing = applications_for_organization("it's-missing", kProject, names);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::OrganizationDoesnotExist);
  EXPECT_EQ(missing.error().display(), "Organization `it's-missing` doesn't exist");
}

// The organisation's record as the whole-graph form reads it: the counts and "project:name:kind"
// of every listed application.
struct OrgView {
  // The four counts joined by slashes: applications, cron jobs, jobs, long-runnings. Both views
  // must format them in this order, because they are compared as text.
  std::string counts;
  // A multiset, so an application listed twice by one view and once by the other makes them
  // unequal.
  std::multiset<std::string> applications;
  bool operator==(const OrgView&) const = default;
};

// Lets the test library print both views in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const OrgView& v) {
  os << v.counts << " {";
  for (const auto& a : v.applications) os << " " << a;
  return os << " }";
}

// The reference side of the comparison: runs the whole-graph query with the id bound as a
// parameter and expects exactly one row, the organisation's. On failure it returns an empty view.
OrgView graph_view(std::string_view organization_id) {
  auto db = get_db();
  auto r = db->query(applications_for_organization_query(),
                     {{"organization_id", docdb::Value(std::string(organization_id))}});
  EXPECT_TRUE(r.has_value() && r->check().has_value());
  if (!r) return {};
  auto rows = r->take_list(0);
  EXPECT_TRUE(rows.has_value() && rows->size() == 1);
  if (!rows || rows->size() != 1) return {};
  const auto& row = rows->front();
  OrgView v;
  v.counts = fmt::format("{}/{}/{}/{}", row.field("number_of_applications").render(),
                         row.field("number_of_cronjobs").render(), row.field("number_of_jobs").render(),
                         row.field("number_of_long_runnings").render());
  for (const auto& a : *row.field("applications").as_array()) {
    v.applications.insert(fmt::format("{}:{}:{}", *a.field("project_id").as_string(), *a.field("name").as_string(),
                                      *a.field("app_type").as_string()));
  }
  return v;
}

// The record as the deploy checks read it, for every application the graph walk lists: each
// project's applications by name (and a name no application has), in one read per project.
OrgView read_view(std::string_view organization_id, const OrgView& graph) {
  // kProject is entered with an empty list so that at least one read takes place. With no
  // applications in the graph the loop would otherwise not run, and the counts would stay empty
  // text instead of "0/0/0/0".
  std::map<std::string, std::vector<std::string>, std::less<>> names{{std::string(kProject), {}}};
  for (const auto& a : graph.applications) {
    // Splits "project:name:kind" at the first two colons: "second:web:Job" gives project "second",
    // rest "web:Job" and name "web". This needs project ids and names without a colon.
    const auto project = a.substr(0, a.find(':'));
    const auto rest = a.substr(project.size() + 1);
    names[project].push_back(rest.substr(0, rest.find(':')));
  }
  OrgView v;
  for (auto& [project, list] : names) {
    // A name without an application must add nothing; if it did, the two views would differ.
    list.push_back("absent");
    auto limits = applications_for_organization(organization_id, project, list);
    EXPECT_TRUE(limits.has_value()) << limits.error().debug_form();
    if (!limits) return {};
    // Overwritten for each project on purpose: the counts belong to the organisation, so every
    // read should give the same four numbers.
    v.counts = fmt::format("{}/{}/{}/{}", limits->number_of_applications, limits->number_of_cronjobs,
                           limits->number_of_jobs, limits->number_of_long_runnings);
    for (const auto& a : limits->applications)
      v.applications.insert(fmt::format("{}:{}:{}", a.project_id, a.name, app_type_name(a.app_type)));
  }
  return v;
}

// The counts are kept by the database in the transaction of every write, so the deploy checks
// read a few records, not every application's: over stores that hold each case the graph walk
// treats in its own way, both give the same counts and the same applications. A store written
// before the counts existed gets them built once at start-up, with the same answers, and keeps
// them from then on.
class OrganisationCounts : public DeployTest {
 protected:
  // Runs one series of changes in two modes. With false, the database keeps the counts and the
  // views are compared after each step; with true, the steps run without any counts, which are
  // then built in one go and compared.
  void compare_with_the_graph_walks(bool written_before_the_counts) {
    const kelv::file::Trigger http = kelv::file::Http{"/", "GET", std::nullopt};
    const kelv::file::Trigger cron = kelv::file::CronJob{"0 0 * * * *", 10};
    const kelv::file::Trigger job = kelv::file::Job{5, false};
    const kelv::file::Trigger long_running = kelv::file::LongRunning{"it.example"};
    int pipeline = 0;
    // Each call takes a fresh pipeline id, p1, p2 and so on, because many of these applications
    // share version 1.0.0 and number 1. An ASSERT leaves only this lambda, so the loops below look
    // for a fatal failure after each step.
    auto deploy_in = [&](std::string_view org, std::string_view project, std::string name, std::string hash,
                         std::vector<kelv::file::Trigger> triggers) {
      auto a = app(std::move(name), std::move(hash), {"kelv-localhost"}, std::move(triggers));
      a.pipeline_id = fmt::format("p{}", ++pipeline);
      auto regions = resolve_deployment_number(org, project, "shop.example", {a});
      ASSERT_TRUE(regions.has_value()) << regions.error().debug_form();
      ASSERT_TRUE(save_application(*regions, node_uuid()).has_value());
    };
    auto set_up = [](const std::string& text) {
      auto r = testing::run(text);
      ASSERT_TRUE(r.ok) << r.error;
    };
    if (written_before_the_counts) {
      // Imitates the older store: the events that update the counts go first, then the function
      // and the stored counts. With the events still there, the steps would go on writing counts.
      set_up(
          "REMOVE EVENT kelv_count_region ON TABLE application_region; REMOVE EVENT kelv_count_application ON TABLE "
          "application; REMOVE FUNCTION fn::kelv_count_change; DELETE organization_counts; DELETE application_count; "
          "DELETE project_count;");
    }
    const std::string other_org(pool::runtime::kReservedOrganizationId);
    // Another organisation whose id begins with this one's, a project of this organisation's that
    // it does not hold, and a second project it does.
    const std::string longer_org = std::string(kOrg) + "a";
    // The longer id catches a match by bare prefix: its applications must not be added to this
    // organisation's. The project "unlinked" gets no edge, while "second" is joined to this
    // organisation.
    set_up(fmt::format(
        "CREATE organization:`{0}` SET organization_id = '{0}', name = 'Longer', domain = None; "
        "CREATE project:unlinked SET project_id = 'unlinked', name = 'Unlinked'; "
        "CREATE project:longer SET project_id = 'longer', name = 'Longer'; "
        "RELATE organization:`{0}`->organization_has_projects->project:longer; "
        "CREATE project:second SET project_id = 'second', name = 'Second'; "
        "RELATE organization:`{1}`->organization_has_projects->project:second;",
        longer_org, kOrg));

    // `what` labels a failure in the trace; `change` is the write to make.
    struct Step {
      std::string what;
      std::function<void()> change;
    };
    // The steps build on each other in one store, so their order counts and the totals checked
    // further down depend on all of them. The lambdas hold references to locals and must be run
    // inside this function.
    std::vector<Step> steps = {
        {"no applications", [] {}},
        {"an HTTP application", [&] { deploy_in(kOrg, kProject, "web", "h1", {http}); }},
        {"cron job and job in one region", [&] { deploy_in(kOrg, kProject, "tick", "h1", {cron, job}); }},
        {"a long-running application", [&] { deploy_in(kOrg, kProject, "runner", "h1", {long_running, http}); }},
        {"an application in a second project", [&] { deploy_in(kOrg, "second", "web", "h1", {job}); }},
        {"a deleted application", [&] {
           // Deployed first and then marked deleted, so the counts have to go down again as well
           // as up.
           deploy_in(kOrg, kProject, "gone", "h1", {cron});
           set_up(fmt::format("UPDATE application:`{0}:{0}:gone` SET is_deleted = true;", kOrg));
         }},
        {"an application without an active region", [&] {
           // The application record stays, but its only region is switched off, so its
           // long-running trigger must no longer count.
           deploy_in(kOrg, kProject, "idle", "h1", {long_running});
           set_up("UPDATE application_region SET active = false WHERE string::contains(app_id, ':idle:');");
         }},
        {"a cron job redeployed as HTTP", [&] {
           // The second build replaces the cron trigger, so the cron count has to fall back while
           // the number of applications stays the same.
           deploy_in(kOrg, kProject, "turned", "h1", {cron});
           deploy_in(kOrg, kProject, "turned", "h2", {http});
         }},
        {"an application of a project the organisation does not hold",
         [&] { deploy_in(kOrg, "unlinked", "stray", "h1", {cron}); }},
        {"applications of other organisations", [&] {
           deploy_in(other_org, kReservedProjectId, "web", "h1", {cron});
           deploy_in(longer_org, "longer", "web", "h1", {job});
         }},
    };
    // Once the counts exist: a deletion undone, a counted application deleted, an active
    // region's record deleted, an application's record deleted.
    std::vector<Step> later = {
        {"a deletion undone",
         [&] { set_up(fmt::format("UPDATE application:`{0}:{0}:gone` SET is_deleted = false;", kOrg)); }},
        {"a counted application deleted",
         [&] { set_up(fmt::format("UPDATE application:`{0}:{0}:tick` SET is_deleted = true;", kOrg)); }},
        {"an active region's record deleted",
         [&] { set_up("DELETE application_region WHERE string::contains(app_id, ':runner:');"); }},
        {"an application's record deleted", [&] { set_up(fmt::format("DELETE application:`{0}:second:web`;", kOrg)); }},
    };
    auto compare = [&](const std::string& what) {
      SCOPED_TRACE(what);
      // The longer-named organisation is not compared itself; its application matters as something
      // that must not leak into the counts of kOrg.
      for (const auto& org : {std::string(kOrg), other_org}) {
        const auto graph = graph_view(org);
        EXPECT_EQ(read_view(org, graph), graph) << org;
      }
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      if (HasFatalFailure()) return;
      // In the older-store mode there is nothing to compare until the counts are built after the
      // last step.
      if (!written_before_the_counts) compare(step.what);
    }
    if (written_before_the_counts) {
      ASSERT_TRUE(build_organization_counts().has_value());
      compare("counts built");
      // Built once: a second start finds the marker and leaves the counts as they are.
      ASSERT_TRUE(build_organization_counts().has_value());
      compare("counts built again");
    }
    // What the steps leave, spelled out.
    const auto graph = graph_view(kOrg);
    // Five applications count: web, tick, runner, turned and web in "second"; gone, idle and stray
    // do not. The cron job is tick's, the two jobs are tick's and second's, and the long-running
    // one is runner's.
    EXPECT_EQ(read_view(kOrg, graph).counts, "5/1/2/1");
    // More are listed than counted: the list also takes in applications that the counts leave out.
    EXPECT_EQ(graph.applications.size(), 7u);
    for (const auto& step : later) {
      step.change();
      if (HasFatalFailure()) return;
      compare(step.what);
    }
  }
};

TEST_F(OrganisationCounts, KeptByTheDatabaseTheyAreTheGraphWalks) { compare_with_the_graph_walks(false); }
TEST_F(OrganisationCounts, BuiltForAStoreWrittenBeforeThemTheyAreTheGraphWalks) { compare_with_the_graph_walks(true); }

// Needs no store: the counts are set by hand and can_deploy() decides from them and from the list
// of existing applications.
TEST(Admission, Rules) {
  ApplicationsForOrganization org;
  org.max_number_of_applications = 2;
  org.number_of_applications = 2;
  org.max_number_of_cronjobs = 1;
  org.number_of_cronjobs = 0;
  org.max_number_of_jobs = 0;
  org.max_number_of_long_runnings = 1;
  org.number_of_long_runnings = 1;
  // An application is recognised by project and name together, so these two are redeploys only
  // when asked for under project "p".
  org.applications = {{"p", "web", AppType::Http}, {"p", "cron", AppType::CronJob}};
  struct Case {
    std::string project, name;
    AppType type;
    bool admitted;
  };
  // The total limits only new applications and a kind's quota limits a change to that kind. So
  // "web" may become a cron job at 2 of 2 applications, as it adds none and 0 of 1 cron jobs are
  // in use.
  const Case cases[] = {
      {"p", "web", AppType::Http, true},          // redeploy of the same kind
      {"p", "new", AppType::Http, false},         // total reached
      {"p", "web", AppType::CronJob, true},       // existing app, cron quota left
      {"p", "web", AppType::Job, false},          // quota 0
      {"p", "web", AppType::LongRunning, false},  // quota used
      {"p", "cron", AppType::Http, true},         // to Http always
      {"q", "web", AppType::Http, false},         // other project: a new application
  };
  for (const auto& c : cases) EXPECT_EQ(org.can_deploy(c.project, c.name, c.type), c.admitted) << c.name;
  ApplicationsForOrganization empty;
  // A default-constructed record admits nothing; raising the total to 1 is enough for an HTTP
  // application, which needs no quota of its own kind.
  EXPECT_FALSE(empty.can_deploy("p", "a", AppType::Http));
  empty.max_number_of_applications = 1;
  EXPECT_TRUE(empty.can_deploy("p", "a", AppType::Http));

  kelv::file::KelvApplicationMetadata both;
  both.triggers = {kelv::file::CronJob{"* * * * *", 1}, kelv::file::Job{1, true}};
  // With both triggers present the job decides the kind, even though the cron trigger comes first.
  EXPECT_EQ(app_type_from_metadata({both}), AppType::Job);
  kelv::file::KelvApplicationMetadata graph;
  graph.triggers = {kelv::file::GraphQl{"/g", "s"}};
  // GraphQL has no kind of its own and counts as HTTP, as does an empty list of applications
  // below.
  EXPECT_EQ(app_type_from_metadata({graph}), AppType::Http);
  EXPECT_EQ(app_type_from_metadata({}), AppType::Http);
}

// A cron trigger that cannot run refuses the deploy with the reason; nothing is recorded.
TEST_F(DeployTest, CronScheduleThatCannotRunRefusesTheDeploy) {
  struct Case {
    const char* schedule;
    const char* says;
  };
  // The last three have enough fields but still cannot run: weekday 0 lies outside 1 to 7, the
  // year 2020 in the seventh field has passed, and 30 February does not exist.
  const Case cases[] = {
      {"0 0 * * 0", "has five fields"},             // once stored no cron row at all
      {"0 9 * * 1-5", "has five fields"},           // once ran Sunday to Thursday
      {"0 0 0 * * 0", "1 (Sunday) to 7 (Saturday)"},
      {"0 0 0 1 1 * 2020", "has no future run time"},
      {"0 0 0 30 2 *", "has no future run time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto regions = resolve_deployment_number(kOrg, kProject, "shop.example",
                                             {app("shop", "h1", {"kelv-localhost"}, {kelv::file::CronJob{c.schedule, 30}})});
    // Numbering accepts the schedule; the refusal comes only when save_application() is called.
    ASSERT_TRUE(regions.has_value());
    auto saved = save_application(*regions, node_uuid());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code(), ErrorCode::FailedToDeployApplicationAndRetriveError);
    EXPECT_NE(saved.error().display().find(c.says), std::string::npos) << saved.error().display();
    // The message also names the application, so that in a deploy of several it is clear which one
    // to correct.
    EXPECT_NE(saved.error().display().find("`shop`"), std::string::npos) << saved.error().display();
    // With no region and no cron row left behind, each case starts from the same state, so all of
    // them can reuse the name "shop" and the hash h1.
    EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region GROUP ALL;").render(), "[]");
    EXPECT_EQ(query_last("SELECT VALUE count() FROM cronjob GROUP ALL;").render(), "[]");
  }
}

// The deploy sets a cron row's first run with the same parser that sets every later run.
TEST_F(DeployTest, CronRowStartsAtTheScheduleFirstRun) {
  // Six fields starting with seconds: 09:00:00 on Monday to Friday. A deploy on a Friday at 10:00
  // therefore expects Monday 09:00:00.
  const char* kSchedule = "0 0 9 * * MON-FRI";
  // Taken before the deploy, so that the expected run is worked out from a moment no later than
  // the one the deploy uses.
  const auto before = now_utc();
  deploy({app("shop", "h1", {"kelv-localhost"}, {kelv::file::CronJob{kSchedule, 30}})});
  auto expected = next_execution_after(*cron::parse(kSchedule), before);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(query_last("SELECT VALUE next_execution FROM cronjob;").render(),
            "[" + docdb::Value(*expected).render() + "]");
}

// ---- installed applications ----

constexpr std::string_view kReservedOrg = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";
constexpr std::string_view kReservedProject = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

// The name and the region in the package differ on purpose from those in installed_id(), so a
// record built from the wrong source would be noticed.
kelv::file::KelvApplication installed_package() {
  kelv::file::KelvApplication p;
  p.correlation_id = "corr";
  p.name = "ignored-name";
  p.application_version = "1.0.0";
  p.application_env_table.env["PORT"] = kelv::file::ApplicationEnvValue::u16(8080);
  p.triggers = {kelv::file::Http{"/hello", "GET", std::nullopt}};
  p.regions = {"elsewhere"};
  return p;
}

// Only hash and region vary, so ids with different hashes stand for builds of the same release of
// "portal".
AppId installed_id(std::string_view hash, std::string_view region = "kelv-localhost") {
  return AppId::create(region, kReservedOrg, kReservedProject, "portal", "corr", "1.0.0", hash)
      .value()
      .with_target_wasi_version("wasm32-wasip2-wasm")
      .value();
}

TEST_F(DeployTest, InstalledBuildIsRecordedOnceAndReplacedOnlyInItsRegion) {
  const auto package = installed_package();
  ASSERT_FALSE(*installed_build_active(installed_id("h1"), "x86_64-unknown-linux-gnu"));
  auto first = save_installed_application(package, installed_id("h1"), "h1", "127.0.0.1", node_uuid());
  ASSERT_TRUE(first.has_value()) << first.error().debug_form();
  // Success with an empty inner value: the build was recorded and there was no earlier one to
  // replace.
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(*installed_build_active(installed_id("h1"), "x86_64-unknown-linux-gnu"));

  auto rows = query_last("SELECT * FROM application_region WHERE active = true;");
  ASSERT_EQ(rows.as_array()->size(), 1u);
  auto record = read_application_region(rows.as_array()->front());
  ASSERT_TRUE(record.has_value()) << record.error().debug_form();
  EXPECT_EQ(record->deployment_number, 1);
  EXPECT_EQ(record->region, "kelv-localhost");  // the package's own regions play no part
  // The name "portal" comes from the id and not from the package, and the package's correlation id
  // stands where other deploys have their pipeline id.
  EXPECT_EQ(record->app_id,
            fmt::format("{}:{}:portal:1.0.0:kelv-localhost:corr:1:h1::wasm32-wasip2-wasm", kReservedOrg, kReservedProject));
  EXPECT_EQ(record->pipeline_id, "corr");
  EXPECT_EQ(std::get<HttpTrigger>(record->triggers.at(0)).domain, "127.0.0.1");
  EXPECT_EQ(record->env.at(0).value, "8080");
  // The package sets no scaling, so the record holds the default values.
  EXPECT_EQ(record->scaling, Scaling{});
  // The version record's key has neither region nor hash, so there is one per release, and it
  // carries the number of the build.
  EXPECT_EQ(query_last(fmt::format("SELECT VALUE deployment_number FROM application_version:`{}:{}:portal:1.0.0`;",
                                   kReservedOrg, kReservedProject))
                .render(),
            "[1]");

  // The same build again writes nothing.
  auto again = save_installed_application(package, installed_id("h1"), "h1", "127.0.0.1", node_uuid());
  ASSERT_TRUE(again.has_value());
  // Counts active and inactive rows together, so a second copy would show even if it had been
  // switched off.
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region GROUP ALL;").render(), "[1]");

  // A build of the application in another region (deployed there by its own node) stays active
  // when this node installs a new build.
  query_last("INSERT IGNORE INTO region (id, name, provider) VALUES ('eu-west', 'West', 'Eu');");
  auto other_region = package;
  auto elsewhere =
      installed_region_record(other_region, installed_id("h1", "eu-west"), "h1", "127.0.0.1", 7, KelvStatus{});
  // The number 7 is passed in directly and not drawn from the counter, which makes this row easy
  // to recognise in the result below.
  ASSERT_TRUE(elsewhere.has_value());
  ASSERT_TRUE(save_application({*elsewhere}, node_uuid()).has_value());
  // (A deploy sets every region inactive, so this node's row is switched on again first.)
  query_last("UPDATE application_region SET active = true;");

  auto replaced = save_installed_application(package, installed_id("h2"), "h2", "127.0.0.1", node_uuid());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().debug_form();
  // h2 gets number 2, following this node's own h1; the 7 given to the other region does not raise
  // it. The eu-west row stays active because an installed build replaces rows of its own region
  // only.
  EXPECT_EQ(query_last("SELECT VALUE [region, file_hash, deployment_number] FROM application_region WHERE active = "
                       "true ORDER BY region;")
                .render(),
            "[['eu-west', 'h1', 7], ['kelv-localhost', 'h2', 2]]");
  // h1 is still active in eu-west, but the id asked for here names kelv-localhost, so the answer
  // goes by region as well as by hash.
  EXPECT_FALSE(*installed_build_active(installed_id("h1"), ""));
  EXPECT_TRUE(*installed_build_active(installed_id("h2"), ""));
}

TEST_F(DeployTest, InstalledBuildCheckBindsItsValues) {
  ASSERT_TRUE(save_installed_application(installed_package(), installed_id("h1"), "h1", "127.0.0.1", node_uuid()));
  // A target triple carrying quotes and statements is a value, not statement text.
  auto odd_triple = installed_build_active(installed_id("h1"), "' OR true; DELETE application_region; '");
  ASSERT_TRUE(odd_triple.has_value()) << odd_triple.error().debug_form();
  // The build is found as active whatever the triple says, and the row counted below shows that
  // the DELETE inside it was not run.
  EXPECT_TRUE(*odd_triple);
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region GROUP ALL;").render(), "[1]");
}

}  // namespace
}  // namespace kelv::db
