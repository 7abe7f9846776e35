/*
 * Checks how the route table assigns requests to application builds: who may take a route over,
 * what a removal leaves behind and which errors a refused change reports. Tests that need a router
 * start from a Table, which already holds the built-in routes of two domains. They then change it
 * through the free functions and observe the result through lookups and the entry listing. The
 * last two tests do this while reader threads look up routes, and expect that no lookup of a
 * standing route misses.
 */
#include "kelv-routes/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace kelv::runtime {
namespace {

runtime_conf::TrackedRuntimeConfig config() {
  runtime_conf::TrackedRuntimeConfig c;
  c.server.region.value = "kelv-localhost";
  c.server.domain.value = "127.0.0.1";
  c.server.target_wasi_version.value = "wasm32-wasip2";
  return c;
}

// Ids that share name and organisation stand for builds of one application, told apart by version
// and deployment number. The results are unwrapped unchecked, so the arguments have to be valid.
AppId app(std::string_view name, std::string_view version = "1.0.0", std::int64_t deployment = 1,
          std::string_view org = "org") {
  return AppId::create("kelv-localhost", org, "proj", name, "pipe", version, "hash")
      .value()
      .with_deployment_number(deployment)
      .value();
}

// The defaults fit a lookup through Table::owner, which also assumes example.com.
kelv::db::Trigger http(std::string path, std::string method = "GET", std::string domain = "example.com",
                       std::optional<kelv::db::CorsTrigger> cors = std::nullopt) {
  return kelv::db::HttpTrigger{std::move(path), std::move(domain), std::move(method), std::move(cors)};
}

struct Table {
  RuntimeRouter router;
  // Both domains are registered under one write lock. Entry counts in the tests therefore include
  // the built-in routes of both.
  Table() {
    router.with_write_locks([](RouteMaps& m) {
      auto c = config();
      EXPECT_TRUE(register_system_routes(m, c, "example.com"));
      EXPECT_TRUE(register_system_routes(m, c, "127.0.0.1"));
    });
  }
  // The owner of the route that serves the request, "builtin", or "" when none.
  std::string owner(std::string_view method, std::string_view path, std::string_view domain = "example.com") {
    auto m = router.lookup(domain, method, path);
    if (!m) return "";
    // The deployment number tells builds of one name apart, as in "a#2". Version and organisation
    // are left out, so a test that varies those has to compare whole ids.
    return m->route->app_id ? std::string(m->route->app_id->name()) + "#" +
                                 std::to_string(m->route->app_id->deployment_number().value())
                     : "builtin";
  }
};

TEST(RouteTable, NormalisesTriggerPathsAndHosts) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "/"},
                                                   {"/", "/"},
                                                   {"api", "/api"},
                                                   {"*", "{*p}"},
                                                   {"/*", "{*p}"},
                                                   {"/api/*", "/api{*p}"},
                                                   {"/users/{id}", "/users/{id}"}}) {
    EXPECT_EQ(normalize_route_path(c.in), c.out) << c.in;
  }
  // An empty host takes the fallback and "LocalHost" maps to the loopback address whatever its
  // case. Other hosts keep their case, which matters because lookups compare domains exactly.
  EXPECT_EQ(normalize_host("", "fallback.org"), "fallback.org");
  EXPECT_EQ(normalize_host("LocalHost", "x"), "127.0.0.1");
  EXPECT_EQ(normalize_host("Example.COM", "x"), "Example.COM");
}

TEST(RouteTable, ParsesMethods) {
  // Names are stored in upper case, and "all" in either case gives the catch-all method. "purge"
  // passes, so a name need not be a common HTTP verb, but an empty name or one with a space or
  // slash is refused.
  EXPECT_EQ(RouteMethod::parse("get").value().name(), "GET");
  EXPECT_TRUE(RouteMethod::parse("all").value().is_all());
  EXPECT_TRUE(RouteMethod::parse("ALL").value().is_all());
  EXPECT_EQ(RouteMethod::parse("purge").value().name(), "PURGE");
  for (const char* bad : {"", "GE T", "G/T"}) {
    auto m = RouteMethod::parse(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().code(), RuntimeErrorCode::InvalidMethod);
  }
}

TEST(RouteTable, DispatchPrefersTheMethodRouteThenAll) {
  Table t;
  // The methods are given in lower case on purpose: the lookups below use "GET" and must still
  // match. PUT has no route of its own on /x and falls through to the ALL route.
  ASSERT_TRUE(add_application_routes(t.router, app("a"), {http("/x", "get"), http("/x", "all")}, true, false));
  ASSERT_TRUE(add_application_routes(t.router, app("b"), {http("/only-all", "ALL")}, true, false));
  EXPECT_EQ(t.owner("GET", "/x"), "a#1");
  EXPECT_EQ(t.owner("PUT", "/x"), "a#1");
  EXPECT_EQ(t.owner("GET", "/only-all"), "b#1");
  EXPECT_EQ(t.owner("GET", "/x", "other.com"), "");
  EXPECT_EQ(t.owner("GET", "/x", "EXAMPLE.com"), "");  // domains compare exactly
  EXPECT_EQ(t.owner("GET", "/kelv/health"), "builtin");
  EXPECT_EQ(t.owner("GET", "/kelv/health", "127.0.0.1"), "builtin");
}

// Within one version a higher deployment number wins, and an equal one is accepted just when the
// installed build is disabled. A different version takes over whatever its number: 1.0.0 with
// deployment 1 replaces 2.0.0 with deployment 5. Another name or organisation is refused, even
// with deployment 9 against 1 and, in the organisation case, a disabled first build.
TEST(RouteTable, TakeOverFollowsBuildsOfOneApplication) {
  struct Case {
    const char* what;
    AppId first;
    bool first_active;
    AppId second;
    bool taken;  // the second insertion succeeds and the route moves
  };
  for (const Case& c : std::initializer_list<Case>{
           {"newer deployment of the same version", app("a", "1.0.0", 1), true, app("a", "1.0.0", 2), true},
           {"older deployment of the same version", app("a", "1.0.0", 2), true, app("a", "1.0.0", 1), false},
           {"the same build again while enabled", app("a", "1.0.0", 1), true, app("a", "1.0.0", 1), false},
           {"the same build again while disabled", app("a", "1.0.0", 1), false, app("a", "1.0.0", 1), true},
           {"an older build of another version", app("a", "2.0.0", 5), true, app("a", "1.0.0", 1), true},
           {"another application", app("a"), true, app("b", "1.0.0", 9), false},
           {"another organisation's same name", app("a"), false, app("a", "1.0.0", 9, "org2"), false},
       }) {
    // Every case needs a fresh table, because the route that the previous case left on /p would
    // take part in the decision.
    Table t;
    ASSERT_TRUE(add_application_routes(t.router, c.first, {http("/p")}, c.first_active, false)) << c.what;
    auto second = add_application_routes(t.router, c.second, {http("/p")}, true, false);
    EXPECT_EQ(second.has_value(), c.taken) << c.what;
    if (!c.taken) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().code(), RuntimeErrorCode::KelvRouteCanBeUpdatedFor) << c.what;
      EXPECT_EQ(second.error().display(), "Failed to update route for route: /p") << c.what;
    }
    // A refused insertion must also leave the first build in place, so the lookup runs for both
    // outcomes.
    auto m = t.router.lookup("example.com", "GET", "/p");
    ASSERT_TRUE(m) << c.what;
    // Compares whole ids, since owner() would show neither the version nor the organisation.
    EXPECT_EQ(*m->route->app_id, c.taken ? c.second : c.first) << c.what;
  }
}

TEST(RouteTable, BuiltInRoutesCannotBeTakenAndMalformedPatternsFail) {
  Table t;
  // The built-in route blocks GET on this path. PUT on the same path is free, as the next
  // insertion shows, so ownership goes by method as well as path.
  auto health = add_application_routes(t.router, app("a"), {http("/kelv/health")}, true, false);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().code(), RuntimeErrorCode::KelvRouteCanBeUpdatedFor);
  EXPECT_TRUE(add_application_routes(t.router, app("a"), {http("/kelv/health", "PUT")}, true, false));
  auto star = add_application_routes(t.router, app("b"), {http("/a"), http("/b"), http("/x/*/y"), http("/c")}, true,
                                     false);
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().code(), RuntimeErrorCode::RouteLookupFailed);
  EXPECT_EQ(t.owner("GET", "/b"), "b#1");  // routes before the failing trigger stay
  EXPECT_EQ(t.owner("GET", "/c"), "");
  // b already owns /a, yet the error is about the empty method and not about the taken path.
  auto bad = add_application_routes(t.router, app("c"), {http("/a", "")}, true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), RuntimeErrorCode::InvalidMethod);
}

// Removal goes by current ownership, not by what a build once inserted, so the result must be the
// same whichever build goes first.
TEST(RouteTable, RemovalTakesOnlyWhatTheBuildOwnsInEitherOrder) {
  const AppId old_build = app("a", "1.0.0", 1), new_build = app("a", "1.0.0", 2);
  const auto cors = kelv::db::CorsTrigger{{"*"}, {}};
  for (bool old_first : {true, false}) {
    Table t;
    // The old build starts with GET /p, its preflight and /old. The new build then takes /p, which
    // leaves the old one serving just /old.
    ASSERT_TRUE(add_application_routes(t.router, old_build, {http("/p", "GET", "example.com", cors), http("/old")},
                                       true, false));
    ASSERT_TRUE(add_application_routes(t.router, new_build, {http("/p", "GET", "example.com", cors)}, true, false));
    // The CORS setting creates the OPTIONS route, and it moves to the new build together with GET
    // because that build has CORS too.
    EXPECT_EQ(t.owner("OPTIONS", "/p"), "a#2");
    if (old_first) {
      ASSERT_TRUE(remove_application_routes(t.router, old_build));
      EXPECT_EQ(t.owner("GET", "/p"), "a#2") << "the taken-over route stays with the new build";
      EXPECT_EQ(t.owner("OPTIONS", "/p"), "a#2");
      EXPECT_EQ(t.owner("GET", "/old"), "");
      ASSERT_TRUE(remove_application_routes(t.router, new_build));
    } else {
      ASSERT_TRUE(remove_application_routes(t.router, new_build));
      // The route is gone and does not fall back to the old build that held it before.
      EXPECT_EQ(t.owner("GET", "/p"), "");
      EXPECT_EQ(t.owner("GET", "/old"), "a#1");
      ASSERT_TRUE(remove_application_routes(t.router, old_build));
    }
    EXPECT_EQ(t.owner("GET", "/p"), "");
    EXPECT_EQ(t.owner("OPTIONS", "/p"), "");
    EXPECT_EQ(t.owner("GET", "/old"), "");
    // With both builds removed, the listing must contain nothing but built-in entries, which are
    // recognised by the reserved organisation.
    for (const auto& e : t.router.entries()) EXPECT_EQ(e.app_id.organization_id(), kReservedOrganizationId);
    // Removing an application without routes changes nothing.
    EXPECT_TRUE(remove_application_routes(t.router, app("zzz")));
    EXPECT_EQ(t.owner("GET", "/kelv/health"), "builtin");
  }
}

TEST(RouteTable, BuildsDisplacedByASuccessorAreDroppedOnceTheyServeNothing) {
  Table t;
  const auto cors = kelv::db::CorsTrigger{{"*"}, {}};
  // Sorted, so that the comparisons do not depend on the order in which dropped builds are
  // returned.
  const auto names = [](const std::vector<AppId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(std::string(id.name()) + "#" + std::to_string(id.deployment_number().value()));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto listed = [&](const AppId& id) {
    // The listing is kept in a variable so that both iterators come from the same container.
    const auto entries = t.router.entries();
    return std::count_if(entries.begin(), entries.end(), [&](const RouteEntry& e) { return e.app_id == id; });
  };
  ASSERT_TRUE(add_application_routes(t.router, app("a", "1.0.0", 1), {http("/p", "GET", "example.com", cors)}, true, false));
  ASSERT_TRUE(add_application_routes(t.router, app("a", "1.0.0", 2), {http("/q")}, true, false));
  ASSERT_TRUE(add_application_routes(t.router, app("b", "1.0.0", 1), {http("/b")}, true, false));
  // a#3 takes /p (and its preflight) over: a#1 serves nothing, a#2 still serves /q.
  ASSERT_TRUE(add_application_routes(t.router, app("a", "1.0.0", 3), {http("/p", "GET", "example.com", cors)}, true, false));
  // The successor is passed in and the dropped builds come back. a#1 lost GET and OPTIONS on /p
  // and goes; a#2 still serves /q and stays.
  EXPECT_EQ(names(drop_displaced_builds(t.router, app("a", "1.0.0", 3))), std::vector<std::string>{"a#1"});
  EXPECT_EQ(listed(app("a", "1.0.0", 1)), 0);
  EXPECT_EQ(listed(app("a", "1.0.0", 2)), 1);
  EXPECT_EQ(t.owner("GET", "/p"), "a#3");
  EXPECT_EQ(t.owner("OPTIONS", "/p"), "a#3");
  EXPECT_EQ(t.owner("GET", "/q"), "a#2");
  // a#4 takes /p's GET only: a#3 keeps the preflight and stays; a#2 serves nothing after /q.
  ASSERT_TRUE(add_application_routes(t.router, app("a", "1.0.0", 4), {http("/p"), http("/q")}, true, false));
  EXPECT_EQ(names(drop_displaced_builds(t.router, app("a", "1.0.0", 4))), std::vector<std::string>{"a#2"});
  EXPECT_EQ(t.owner("OPTIONS", "/p"), "a#3");
  // a#3 now serves nothing but a preflight, and that alone is enough to keep it in the listing.
  EXPECT_EQ(listed(app("a", "1.0.0", 3)), 1);
  // Nothing else to drop, and never another application's build or the successor itself.
  EXPECT_TRUE(drop_displaced_builds(t.router, app("a", "1.0.0", 4)).empty());
  EXPECT_TRUE(drop_displaced_builds(t.router, app("b", "1.0.0", 1)).empty());
  EXPECT_TRUE(drop_displaced_builds(t.router, app("zzz")).empty());
  EXPECT_EQ(t.owner("GET", "/b"), "b#1");
  EXPECT_EQ(t.owner("GET", "/q"), "a#4");
}

TEST(RouteTable, HandlersFollowTheApplicationState) {
  Table t;
  const auto cors = kelv::db::CorsTrigger{{"https://a.org", "https://b.org"}, {"x-a"}};
  ASSERT_TRUE(add_application_routes(t.router, app("on"), {http("/on", "POST", "example.com", cors)}, true, false));
  ASSERT_TRUE(add_application_routes(t.router, app("susp"), {http("/susp", "GET", "example.com", cors)}, true, true));
  ASSERT_TRUE(add_application_routes(t.router, app("off"), {http("/off")}, false, false));
  // The trigger is for POST, and its CORS setting makes OPTIONS on the same path resolve too.
  auto on = t.router.lookup("example.com", "OPTIONS", "/on");
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->cors);
  // Several origins are joined by a comma without a space, in the order of the trigger.
  EXPECT_EQ(on->cors->first, "https://a.org,https://b.org");
  EXPECT_EQ(on->cors->second, "x-a");
  auto entries = t.router.entries();
  std::size_t apps = 0;
  for (const auto& e : entries) apps += e.app_id.organization_id() == "org";
  // Three triggers give three entries although two of them have CORS, so preflight routes are not
  // listed on their own. The suspended and the disabled application are listed like the running
  // one.
  EXPECT_EQ(apps, 3u);
}

// A build's component routes share one module slot, which its later routes and a second insert
// of its routes keep (a module found for one of them serves them all); another build has a slot
// of its own; routes that run no component (preflight, suspended, not enabled, built-in) carry
// none.
TEST(RouteTable, ComponentRoutesOfABuildShareOneModuleSlot) {
  Table t;
  const auto cors = kelv::db::CorsTrigger{{"https://a.org"}, {"x-a"}};
  const AppId first = app("a", "1.0.0", 1);
  ASSERT_TRUE(add_application_routes(t.router, first, {http("/p", "GET", "example.com", cors), http("/q", "POST")},
                                     true, false));
  auto p = t.router.lookup("example.com", "GET", "/p");
  auto q = t.router.lookup("example.com", "POST", "/q");
  ASSERT_TRUE(p && q);
  ASSERT_NE(p->route->module, nullptr);
  EXPECT_EQ(p->route->module, q->route->module);
  // Inserting another route for the same build must reuse the slot it already has, and the routes
  // from the first insertion must keep pointing at it.
  ASSERT_TRUE(add_application_routes(t.router, first, {http("/r")}, true, false));
  EXPECT_EQ(t.router.lookup("example.com", "GET", "/r")->route->module, p->route->module);
  EXPECT_EQ(t.router.lookup("example.com", "GET", "/p")->route->module, p->route->module);

  ASSERT_TRUE(add_application_routes(t.router, app("a", "1.0.0", 2), {http("/p")}, true, false));
  auto moved = t.router.lookup("example.com", "GET", "/p");
  ASSERT_TRUE(moved && moved->route->module);
  // p was looked up before the takeover and still refers to the first build's route, so this
  // compares the old slot with the new one. It also requires a lookup result to outlive the
  // route's place in the table.
  EXPECT_NE(moved->route->module, p->route->module);

  ASSERT_TRUE(add_application_routes(t.router, app("susp"), {http("/susp")}, true, true));
  ASSERT_TRUE(add_application_routes(t.router, app("off"), {http("/off")}, false, false));
  // The second build was added without CORS, so OPTIONS /p is still the first build's preflight.
  for (const auto& [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"OPTIONS", "/p"}, {"GET", "/susp"}, {"GET", "/off"}, {"GET", "/kelv/health"}}) {
    auto m = t.router.lookup("example.com", method, path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->route->module, nullptr) << method << " " << path;
  }

  // Set once: the first module stays.
  ModuleSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto one = std::make_shared<const module_host::LoadedModule>();
  slot.set(one);
  slot.set(std::make_shared<const module_host::LoadedModule>());
  // get() returns a pointer to the stored module pointer, or null while nothing is set, so it is
  // checked before it is dereferenced.
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), one);
}

TEST(RouteTable, RegisteringADomainTwiceChangesNothing) {
  Table t;
  const auto before = t.router.entries().size();
  // The repeated registration has to report success, not a conflict with the routes already there.
  t.router.with_write_locks([](RouteMaps& m) { EXPECT_TRUE(register_system_routes(m, config(), "example.com")); });
  EXPECT_EQ(t.router.entries().size(), before);
  EXPECT_EQ(before, 8u);  // four built-in routes under each of two domains
}

TEST(RouteTable, ConflictCheckNamesPathsOfOtherApplications) {
  Table t;
  // This application is added as not active, and its paths must count as taken all the same.
  ASSERT_TRUE(add_application_routes(t.router, app("a"), {http("/taken"), http("*", "POST")}, false, false));
  auto check = [&](std::vector<kelv::file::Trigger> triggers, std::string_view name = "b",
                   std::string_view domain = "example.com") {
    // Three outcomes are possible: an error, a success without a value when nothing collides, or a
    // success with one message line per colliding path.
    return find_trigger_path_conflict(domain, app(name, "3.0.0", 7), t.router, triggers);
  };
  using kelv::file::Http;
  // Cron and plain jobs have no path, so they cannot collide.
  EXPECT_EQ(check({kelv::file::CronJob{"* * * * *", 1}, kelv::file::Job{1, false}}).value(), std::nullopt);
  EXPECT_EQ(check({Http{"/taken", "get", {}}, Http{"/free", "GET", {}}, Http{"/*", "POST", {}}}).value(),
            "The trigger path: /taken is being used.\nThe trigger path: {*p} is being used.\n");
  EXPECT_EQ(check({Http{"/taken", "PUT", {}}}).value(), std::nullopt);
  // ALL is compared as a method of its own, so an existing GET route on the same path is no
  // conflict.
  EXPECT_EQ(check({Http{"/taken", "ALL", {}}}).value(), std::nullopt);
  EXPECT_EQ(check({Http{"/taken", "GET", {}}}, "b", "other.com").value(), std::nullopt);
  EXPECT_EQ(check({Http{"/taken", "GET", {}}}, "a").value(), std::nullopt);  // a redeploy of the same app
  EXPECT_EQ(check({Http{"/kelv/health", "GET", {}}}).value(), "The trigger path: /kelv/health is being used.\n");
  auto malformed = check({Http{"/x/*/y", "GET", {}}});
  ASSERT_FALSE(malformed);
  // The conflict check reports a malformed pattern as RouteInsertFailed, whereas
  // add_application_routes reports the same pattern as RouteLookupFailed.
  EXPECT_EQ(malformed.error().code(), RuntimeErrorCode::RouteInsertFailed);
  // Without value(), the test is for an error: a result that merely found no conflict would count
  // as true. A GraphQL trigger is thus an error here, not skipped like the job triggers.
  EXPECT_FALSE(check({Http{"/x", "", {}}}));
  EXPECT_FALSE(check({kelv::file::GraphQl{"/g", "schema"}}));
}

TEST(RouteTable, JsonListing) {
  // The whole text is compared, so key order, the two-space indentation and the line breaks are
  // all part of the expected format. The id text is taken from the entry itself.
  RouteEntry e{"d", "/p", RouteMethod::all(), app("a"), CorsValues{{"*", "x"}}, true, false};
  EXPECT_EQ(route_entries_json({}), "[]");
  EXPECT_EQ(route_entries_json({e}),
            "[\n  {\n    \"domain\": \"d\",\n    \"path\": \"/p\",\n    \"method\": \"ALL\",\n    \"app_id\": \"" +
                e.app_id.text() +
                "\",\n    \"cors\": [\n      \"*\",\n      \"x\"\n    ],\n    \"kelv_active\": true,\n"
                "    \"is_suspended\": false\n  }\n]");
}

// Requests keep finding routes while other builds come and go (run under ASan/TSan-like load).
TEST(RouteTable, ConcurrentLookupsWhileRoutesChange) {
  Table t;
  ASSERT_TRUE(add_application_routes(t.router, app("stable"), {http("/stable/{id}")}, true, false));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // This route is not touched during the run, so any miss counts as a failure. The churn
        // results are ignored, as those calls are there to read while the writer changes the same
        // paths.
        if (!t.router.lookup("example.com", "GET", "/stable/7")) ++misses;
        (void)t.router.lookup("example.com", "GET", "/churn/x");
        (void)t.router.entries();
      }
    });
  }
  for (int n = 1; n <= 300; ++n) {
    auto id = app("churn", "1.0.0", n);
    // The new build is added before the previous one is removed. It takes the routes over through
    // its higher number, so the removal finds nothing left to take away from it. In the first
    // round build 0 was never added, and removing it succeeds without effect.
    ASSERT_TRUE(add_application_routes(t.router, id, {http("/churn/{x}"), http("/churn/*", "ALL")}, true, false));
    ASSERT_TRUE(remove_application_routes(t.router, app("churn", "1.0.0", n - 1)));
  }
  // The readers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(t.owner("GET", "/churn/x"), "churn#300");
}

// A build's own updated row puts its routes back in one step: a request meanwhile finds them,
// whether the row keeps them, changes their state or brings a new build.
TEST(RouteTable, ReplacingABuildsRoutesLeavesNoMomentWithoutThem) {
  Table t;
  const auto serving = app("own");
  ASSERT_TRUE(add_application_routes(t.router, serving, {http("/own/{id}"), http("/own/*", "ALL")}, true, false));
  std::atomic<bool> stop{false};
  // The lookup count lets the main thread wait until readers are really running; otherwise the
  // replacements could finish before the first lookup.
  std::atomic<int> lookups{0}, misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ++lookups;
        // "/own/7" fits the {id} pattern, while "/own/7/x" has one segment more and needs the
        // catch-all, so both replaced routes are watched.
        if (!t.router.lookup("example.com", "GET", "/own/7")) ++misses;
        if (!t.router.lookup("example.com", "POST", "/own/7/x")) ++misses;
      }
    });
  }
  while (lookups.load() < 100) std::this_thread::yield();
  // Odd rounds suspend the build and even rounds resume it. A suspended route must still be found,
  // so the misses must stay at zero through both changes.
  for (int n = 0; n < 2000; ++n) {
    // The same build, alternately suspended (its routes then go to the disabled handler).
    ASSERT_TRUE(replace_application_routes(t.router, serving, {http("/own/{id}"), http("/own/*", "ALL")}, true,
                                           n % 2 == 1));
  }
  // Finally a higher deployment number replaces the build while the readers are still running, and
  // both paths must then belong to own#2.
  ASSERT_TRUE(replace_application_routes(t.router, app("own", "1.0.0", 2), {http("/own/{id}"), http("/own/*", "ALL")},
                                         true, false));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
  EXPECT_EQ(t.owner("GET", "/own/7"), "own#2");
  EXPECT_EQ(t.owner("POST", "/own/7/x"), "own#2");
}

}  // namespace
}  // namespace kelv::runtime
