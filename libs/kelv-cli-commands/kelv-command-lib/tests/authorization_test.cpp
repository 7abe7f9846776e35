/*
 * Follows settings from the plan of how to sign in, through the sign-in itself, to the
 * organization, project and server a deployment goes to. The first tests give settings to
 * plan_authorization and authorize, with a local HTTP server as the account service or a lambda as
 * the browser login. The later ones pass a session, hand-built or from a local sign-in, to
 * select_organization_and_project, with a scripted prompt in place of a terminal. Coroutines run
 * through block_on, so recorded requests and prompts can be checked right after it returns.
 * Environment variables are shared by the whole process, so tests that set one unset it again.
 */
#include <gtest/gtest.h>

#include "kelv-command-lib/authorization.h"
#include "kelv-command-lib/run.h"
#include "kelv-command-lib/token_claims.h"
#include "kelv-oauth2/token.h"
#include "test_support.h"

namespace kelv::command {
namespace {

using namespace std::chrono_literals;
using testing::AccountService;
using testing::CapturedLog;
using testing::json_answer;

// Local mode is derived rather than passed in: it holds when there is neither a host nor the cloud
// flag. A port or a CI token alone does not leave it, so settings({}, 4000, {}) is local while
// settings("h", {}, {}) is not.
AuthSettings settings(std::optional<std::string> host, std::optional<std::uint16_t> port,
                      std::optional<std::string> ci, bool cloud = false, std::optional<std::string> client = {}) {
  AuthSettings s;
  s.host = std::move(host);
  s.port = port;
  s.ci_token = std::move(ci);
  s.github_client_id = std::move(client);
  s.localhost_mode = !s.host && !cloud;
  return s;
}

TEST(PlanAuthorizationTest, TableOfWays) {
  ::unsetenv("KELV_CLOUD_ENDPOINT");
  // The variable is cleared before this point because a value inherited from the shell would take
  // the place of kDefaultCloudEndpoint and break the cloud rows.
  const std::string cloud(kDefaultCloudEndpoint);
  struct Case {
    std::string name;
    AuthSettings s;
    AuthWay way;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> client;
  };
  // Host and port count as a pair. With both, the plan goes to that server, by token if there is
  // one and otherwise by browser. With just one of them outside local mode, the plan falls back to
  // the browser at the cloud on 443 and the token is not used. The client id reaches the plan in
  // the host-and-port browser row, while --cloud drops it.
  const Case cases[] = {
      {"nothing: local", settings({}, {}, {}), AuthWay::Local, "127.0.0.1", 3000, {}},
      {"--ci-token alone stays local", settings({}, {}, "t"), AuthWay::Local, "127.0.0.1", 3000, {}},
      {"local with a port keeps it", settings({}, 4000, {}), AuthWay::Local, "127.0.0.1", 4000, {}},
      {"--cloud --ci-token", settings({}, {}, "t", true), AuthWay::CiToken, cloud, 443, {}},
      {"host, port, ci token", settings("h", 8443, "t"), AuthWay::CiToken, "h", 8443, {}},
      {"host, port: browser with client id", settings("h", 8443, {}, false, "cid"), AuthWay::Browser, "h", 8443,
       "cid"},
      {"host, port: browser, built-in id", settings("h", 8443, {}), AuthWay::Browser, "h", 8443, {}},
      {"--cloud alone ignores --github-client-id", settings({}, {}, {}, true, "cid"), AuthWay::Browser, cloud, 443, {}},
      {"host without port: cloud, token unused", settings("h", {}, "t"), AuthWay::Browser, cloud, 443, {}},
      {"--cloud --port --ci-token: browser at cloud", settings({}, 8443, "t", true), AuthWay::Browser, cloud, 443, {}},
  };
  // EXPECT lets the loop go on after a mismatch, and the row's name in the message tells which
  // case failed.
  for (const auto& c : cases) {
    auto plan = plan_authorization(c.s);
    EXPECT_EQ(plan.way, c.way) << c.name;
    EXPECT_EQ(plan.host, c.host) << c.name;
    EXPECT_EQ(plan.port, c.port) << c.name;
    EXPECT_EQ(plan.client_id, c.client) << c.name;
  }
  ::setenv("KELV_CLOUD_ENDPOINT", "cloud.example.test", 1);
  // The variable is read on each call, not once at start-up: the same process has already planned
  // with the built-in endpoint above.
  EXPECT_EQ(plan_authorization(settings({}, {}, "t", true)).host, "cloud.example.test");
  ::unsetenv("KELV_CLOUD_ENDPOINT");
  struct Endpoint {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  for (const auto& e : {Endpoint{"cloud.example.test", "cloud.example.test", 443},
                        Endpoint{"https://localhost:8443/", "https://localhost", 8443},
                        Endpoint{"10.0.0.5:99999", "10.0.0.5:99999", 443}, Endpoint{"::1", "::1", 443}}) {
    auto parsed = parse_cloud_endpoint(e.text);
    EXPECT_EQ(parsed.host, e.host) << e.text;
    EXPECT_EQ(parsed.port, e.port) << e.text;
  }
}

TEST(AuthorizeTest, LocalModeSendsNothingAndHoldsTheLocalOrganization) {
  bool browser_called = false;
  // The lambda captures by reference and its body is a coroutine, so the BrowserLogin object and
  // the flag must both outlive block_on. Returning an error as well as setting the flag means a
  // wrong call also shows up as a failed sign-in.
  BrowserLogin browser = [&](std::string, std::uint16_t, std::optional<std::string>)
      -> boost::asio::awaitable<AuthResult<AccessToken>> {
    browser_called = true;
    co_return std::unexpected(AuthorizationError::unauthorized());
  };
  // A CI token is given on purpose: local mode must not act on it, yet must keep it in the
  // session's settings, as the last check of this block shows.
  auto s = block_on([&] { return authorize(settings({}, {}, "unused"), browser); });
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_FALSE(browser_called);
  EXPECT_TRUE(s->localhost_mode);
  EXPECT_EQ(s->subject, kNilUuid);
  EXPECT_TRUE(s->refresh_token.empty());
  ASSERT_EQ(s->organizations.size(), 1u);
  EXPECT_EQ(s->organizations[0].host, (oauth2::Host{"127.0.0.1", 3000}));
  // Local mode has to produce a token that the deployment decoder accepts, since no server is
  // there to issue one.
  EXPECT_TRUE(oauth2::decode_deployment_token(s->access_token).has_value());
  EXPECT_EQ(s->settings.ci_token, "unused");

  ::setenv("JWT_DECODING_KEY", "", 1);
  auto refused = block_on([&] { return authorize(settings({}, {}, {}), browser); });
  ::unsetenv("JWT_DECODING_KEY");
  // The variable is unset before this check because a failed ASSERT returns from the test at once,
  // which would leave the setting in place for later tests.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), "UnableToCreateDeploymentToken");
}

// Makes an encoded token whose audience, expiry and organizations the caller picks. Organization
// ids come from the names, so "from-access" gets the id "from-access-id", and a test can tell from
// the session which token's claims were read.
std::string token_for(std::string aud, std::chrono::system_clock::time_point exp, std::vector<std::string> orgs) {
  oauth2::Claims c;
  c.aud = std::move(aud);
  c.exp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count());
  // Issue time follows the expiry, not the clock. A token that expires in one hour therefore
  // carries an issue time 59 minutes ahead, and the sign-in tests rely on that being accepted.
  c.iat = c.exp - 60;
  // Written in upper case so that the CI token test can show the session's subject comes out in
  // lower case.
  c.sub = *oauth2::Uuid::parse("6F1C2A4E-8B3D-4C5E-9F70-1A2B3C4D5E6F");
  for (auto& name : orgs) {
    oauth2::Organization o;
    o.host = {"org.example.test", 443};
    o.organization_id = name + "-id";
    o.name = name;
    c.organizations.push_back(o);
  }
  return oauth2::encode_token(c, "account-service-key").value();
}

// Builds the account service's JSON answer. Doubled braces are fmt's way to write literal ones.
// The tokens are pasted in without JSON escaping, so callers must pass text without quotes or
// backslashes. The expiry fields are the same in every answer, so the expired case differs just in
// the token's own exp claim.
std::string access_answer(const std::string& access, const std::string& refresh) {
  return fmt::format(
      R"({{"access_token":"{}","refresh_token":"{}","refresh_token_expires_at":"2030-01-01T00:00:00Z","expires_at":"2030-01-01T00:00:00Z"}})",
      access, refresh);
}

TEST(AuthorizeTest, CiTokenExchangeReadsTheAccessTokensClaims) {
  const auto later = std::chrono::system_clock::now() + 1h;
  // The two tokens name different organizations so the result reveals the source: the CI way takes
  // claims from the access token, the browser way from the refresh token.
  std::string access = token_for("deployment", later, {"from-access"});
  std::string refresh = token_for("refresh", later, {"from-refresh"});
  // The handler refers to access and refresh by reference. They are declared before the server, so
  // they are destroyed after it and stay valid while it can still answer.
  auto service = std::make_shared<AccountService>([&](const auto&) { return json_answer(200, access_answer(access, refresh)); });
  testing_net::LocalServer server(service);
  ASSERT_TRUE(server.ok());
  // No browser login is passed, since host, port and token together select the CI token way.
  auto s = block_on([&] { return authorize(settings("127.0.0.1", server.port(), "ci-secret")); });
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_FALSE(s->localhost_mode);
  EXPECT_EQ(s->subject, "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f");
  ASSERT_EQ(s->organizations.size(), 1u);
  EXPECT_EQ(s->organizations[0].name, "from-access");
  EXPECT_EQ(s->refresh_token, refresh);
  // Sign-in must take exactly one request, with the CI token itself as the bearer.
  auto seen = service->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer ci-secret");
  EXPECT_EQ(seen[0].body, R"({"organization_id":"","project_id":""})");
}

TEST(AuthorizeTest, BrowserSignInReadsTheRefreshTokensClaims) {
  const auto later = std::chrono::system_clock::now() + 1h;
  std::string access = token_for("access", later, {"from-access"});
  std::string refresh = token_for("refresh", later, {"from-refresh"});
  std::string asked_host;
  std::optional<std::string> asked_client;
  BrowserLogin browser = [&](std::string host, std::uint16_t, std::optional<std::string> client)
      -> boost::asio::awaitable<AuthResult<AccessToken>> {
    asked_host = host;
    asked_client = client;
    // The fake login parses the same JSON the server would send, so the AccessToken has the same
    // form as in a real exchange. A parse failure would make value() throw.
    co_return read_access_token(access_answer(access, refresh)).value();
  };
  // No server runs on 9999, because the lambda supplies the answer. The loopback address matters:
  // a remote name on a port other than 443 is refused before the browser is asked.
  auto s = block_on([&] { return authorize(settings("127.0.0.1", 9999, {}, false, "cid"), browser); });
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(asked_host, "127.0.0.1");
  EXPECT_EQ(asked_client, "cid");
  EXPECT_EQ(s->organizations[0].name, "from-refresh");
  EXPECT_EQ(s->access_token, access);
}

TEST(AuthorizeTest, ExpiredOrWrongAudienceAnswerIsUnauthorized) {
  const auto now = std::chrono::system_clock::now();
  // Each pair breaks one condition. The first has the audience the CI way accepts but ran out five
  // minutes ago, and the second is valid for an hour but carries the audience "access".
  for (auto [aud, exp] : {std::pair{std::string("deployment"), now - 5min}, std::pair{std::string("access"), now + 1h}}) {
    std::string access = token_for(aud, exp, {"o"});
    // The same token fills both places in the answer, so the refusal does not depend on which of
    // the two is read.
    auto service =
        std::make_shared<AccountService>([&](const auto&) { return json_answer(200, access_answer(access, access)); });
    testing_net::LocalServer server(service);
    ASSERT_TRUE(server.ok());
    auto s = block_on([&] { return authorize(settings("127.0.0.1", server.port(), "t")); });
    ASSERT_FALSE(s.has_value()) << aud;
    EXPECT_EQ(s.error().debug(), "UnAuthorized");
  }
}

TEST(AuthorizeTest, RemotePlainHttpRefusedBeforeAnySignIn) {
  bool browser_called = false;
  BrowserLogin browser = [&](std::string, std::uint16_t, std::optional<std::string>)
      -> boost::asio::awaitable<AuthResult<AccessToken>> {
    browser_called = true;
    co_return std::unexpected(AuthorizationError::unauthorized());
  };
  CapturedLog log;
  // With a token the plan is the CI way and without one it is the browser, so both ways must pass
  // through the URL check.
  for (auto ci : {std::optional<std::string>("t"), std::optional<std::string>()}) {
    auto s = block_on([&] { return authorize(settings("auth.invalid", 8080, ci), browser); });
    ASSERT_FALSE(s.has_value());
    // The .invalid domain is reserved and does not resolve, so an attempt to connect would end in
    // a connection error. This variant shows the address was turned down before that.
    EXPECT_EQ(s.error().debug(), "InvalidAuthorizationForUrl");
  }
  EXPECT_FALSE(browser_called);
}

// ---------------------------------------------------------------------------------------------
// Selection

oauth2::Organization org(std::string id, std::string name, std::vector<std::pair<std::string, std::string>> projects,
                         oauth2::Host host = {"org.example.test", 443}) {
  oauth2::Organization o;
  o.organization_id = std::move(id);
  o.name = std::move(name);
  o.host = std::move(host);
  for (auto& [pid, pname] : projects) {
    oauth2::Project p;
    p.project_id = pid;
    p.name = pname;
    // Regions follow from the project id, so "p1" gets "r-p1" and a target can be traced back to
    // its project.
    p.regions = {"r-" + pid};
    o.projects.push_back(p);
  }
  return o;
}

// Scripted prompt that records what it was asked and replies from a queue. Answers are indexes
// into the offered list, taken in order: {0, 1} picks the first organization and then the second
// project.
struct Prompts {
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> items;
  std::vector<std::size_t> answers;
  Selector selector() {
    // The selector keeps a pointer to this object, so Prompts must stay alive and in place while
    // the selector is in use. Titles and items are copied because the view and span refer to the
    // caller's storage.
    return [this](std::string_view title, std::span<const std::string> list) -> std::optional<std::size_t> {
      titles.emplace_back(title);
      items.emplace_back(list.begin(), list.end());
      if (answers.empty()) return std::nullopt;  // not a terminal
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

TEST(SelectTest, OneOrganizationOneProjectNeedsNoPromptNorRequest) {
  AuthSession session;
  session.organizations = {org("o1", "Acme", {{"p1", "Shop"}})};
  session.access_token = "session-access";
  session.settings = settings("http://127.0.0.1", 1, {});  // nothing listens: a request would fail
  Prompts prompts;
  auto t = block_on([&] { return select_organization_and_project(session, session.settings, prompts.selector()); });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->has_value());
  EXPECT_TRUE(prompts.titles.empty());
  EXPECT_EQ((*t)->token, "session-access");
  // The two URLs have different sources. The deploy URL is built from the host and port in the
  // settings and keeps the scheme written there, while the server URL comes from the
  // organization's own host.
  EXPECT_EQ((*t)->deploy_url, "http://127.0.0.1:1/kelv/deployandcache/application");
  EXPECT_EQ((*t)->server_url, "https://org.example.test:443");
  EXPECT_EQ((*t)->regions, std::vector<std::string>{"r-p1"});
}

TEST(SelectTest, PromptsAndLookupsTable) {
  const std::string later = token_for("deployment", std::chrono::system_clock::now() + 1h, {"x"});
  // Every exchange answers with "dep", which differs from the session's "acc", so finding "dep" in
  // the target proves that the exchanged token was used.
  auto service = std::make_shared<AccountService>([&](const auto&) { return json_answer(200, access_answer("dep", "r")); });
  testing_net::LocalServer server(service);
  ASSERT_TRUE(server.ok());
  AuthSession base;
  base.refresh_token = "refresh-bearer";
  base.access_token = "acc";
  // The third organization's id equals the second one's name. Looking up "Beta" must therefore
  // stop at the first match in list order, whether by name or by id, and give "o2".
  base.organizations = {org("o1", "Acme", {{"p1", "Shop"}, {"p2", "Blog"}}), org("o2", "Beta", {{"p3", "Api"}}),
                        org("Beta", "Gamma", {{"p4", "Web"}})};
  struct Case {
    std::string name;
    std::vector<oauth2::Organization> orgs;
    std::optional<std::string> o, p;
    std::vector<std::size_t> answers;
    std::vector<std::string> titles;           // prompts shown
    std::string error;                          // expected error variant, or empty
    std::string org_id, project_id;             // chosen
  };
  // A lone organization is still prompted for when its project is open. An organization with one
  // project, such as "o2", needs no project prompt. Project names are matched with case and just
  // inside the chosen organization: answer 2 picks "Gamma", which has no "Shop". With no
  // organizations the prompt is still shown, and getting no answer is the error.
  const Case cases[] = {
      {"one org, two projects: both prompts", {base.organizations[0]}, {}, {}, {0, 1},
       {"Select Organization:", "Select Project:"}, "", "o1", "p2"},
      {"--organization matches the second by name before the third by id", base.organizations, "Beta", {}, {}, {}, "",
       "o2", "p3"},
      {"--organization by id", base.organizations, "o1", "p1", {}, {}, "", "o1", "p1"},
      {"--project with several orgs: org prompt first, project in it", base.organizations, {}, "Api", {1},
       {"Select Organization:"}, "", "o2", "p3"},
      {"--project by id", {base.organizations[0]}, {}, "p2", {}, {}, "", "o1", "p2"},
      {"--project differs in case", {base.organizations[0]}, {}, "shop", {}, {}, "UnknownProjectedDeclared", "", ""},
      {"--project not in the chosen org", base.organizations, {}, "Shop", {2}, {"Select Organization:"},
       "UnknownProjectedDeclared", "", ""},
      {"unknown organization", base.organizations, "Nope", {}, {}, {}, "UnknownOrganizationDeclared", "", ""},
      {"no terminal", base.organizations, {}, {}, {}, {"Select Organization:"}, "CantDeployWithoutDefinedProject", "",
       ""},
      {"no organizations", {}, {}, {}, {}, {"Select Organization:"}, "CantDeployWithoutDefinedProject", "", ""},
  };
  for (const auto& c : cases) {
    AuthSession s = base;
    s.organizations = c.orgs;
    s.settings = settings("127.0.0.1", server.port(), {});
    AuthSettings opts = s.settings;
    opts.organization = c.o;
    opts.project = c.p;
    Prompts prompts;
    prompts.answers = c.answers;
    // The server keeps its request list across rows, so the count is taken before the call and
    // compared with one more afterwards.
    auto before = service->seen().size();
    auto t = block_on([&] { return select_organization_and_project(s, opts, prompts.selector()); });
    // Prompts are compared before the error branch, so failing rows must also have asked exactly
    // the listed questions.
    EXPECT_EQ(prompts.titles, c.titles) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_EQ(t.error().debug(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().display();
    ASSERT_TRUE(t->has_value()) << c.name;
    EXPECT_EQ((*t)->organization_id, c.org_id) << c.name;
    EXPECT_EQ((*t)->project_id, c.project_id) << c.name;
    EXPECT_EQ((*t)->token, "dep") << c.name;
    auto seen = service->seen();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    // The exchange is authorized by the refresh token, not by the session's access token.
    EXPECT_EQ(seen.back().authorization, "Bearer refresh-bearer");
    EXPECT_EQ(seen.back().body, fmt::format(R"({{"organization_id":"{}","project_id":"{}"}})", c.org_id, c.project_id));
  }
}

TEST(SelectTest, ServerChoice) {
  ::unsetenv("KELV_CLOUD_ENDPOINT");
  auto o = org("o1", "Acme", {{"p1", "Shop"}}, {"127.0.0.1", 3000});
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool local;
    std::string deploy_url;
  };
  const Case cases[] = {
      {"h", 443, false, "https://h:443/kelv/deployandcache/application"},
      {"h", 8080, false, "http://h:8080/kelv/deployandcache/application"},
      {{}, {}, true, "http://127.0.0.1:3000/kelv/deployandcache/application"},
      {"h", {}, false, fmt::format("https://{}:443/kelv/deployandcache/application", kDefaultCloudEndpoint)},
  };
  for (const auto& c : cases) {
    AuthSession s;
    s.settings.host = c.host;
    s.settings.port = c.port;
    s.localhost_mode = c.local;
    auto [host, port] = choose_server(s, o);
    EXPECT_EQ(build_server_url(host, port, kDeployPath), c.deploy_url);
  }
}

TEST(SelectTest, LocalSessionFastPathAndFailedExchange) {
  auto session = block_on([] { return authorize(settings({}, {}, {})); }).value();
  Prompts prompts;
  auto t = block_on([&] { return select_organization_and_project(session, session.settings, prompts.selector()); });
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ((*t)->deploy_url, "http://127.0.0.1:3000/kelv/deployandcache/application");
  EXPECT_EQ((*t)->server_url, "http://127.0.0.1:3000");
  EXPECT_EQ((*t)->token, session.access_token);
  EXPECT_TRUE((*t)->localhost_mode);
  EXPECT_EQ((*t)->organization_id, kNilUuid);

  // Naming the project skips the fast path: the exchange goes to the organisation's host with
  // the empty refresh token. Here nothing answers, so there is no target and one ERROR record.
  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port. Closing the acceptor leaves nothing
  // listening there, so the connection fails quickly.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto free_port = a.local_endpoint().port();
  a.close();
  session.organizations[0].host.port = free_port;
  AuthSettings opts = session.settings;
  opts.project = "Localhost";
  // Capture has to begin before the call, as the failure is reported through the log and not
  // through the returned error.
  CapturedLog log;
  auto none = block_on([&] { return select_organization_and_project(session, opts, prompts.selector()); });
  // The result has three outcomes: an error, no target, or a target. A failed exchange is the
  // middle one, so the outer value is present and the inner one empty.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  bool found = false;
  for (const auto& r : log.records())
    found |= r.message == fmt::format("Failure response from refresh-deployment token. Error: `Unable to connect to "
                                      "authorization-server, host: `127.0.0.1` port: `{}`` ",
                                      free_port);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kelv::command
