// `kelv ci-token` through the program: the account stand-in (tests/tools/account-standin.cjs),
// headless chromium as the browser, TLS with a throw-away certificate authority.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace kelv::command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSource = KELV_SOURCE_DIR;
const std::string kModules = kSource + "/tests/tools/node_modules";

// A file that does not exist yet reads as empty, so the waiting loops can call this before the
// other process has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelv-signin-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so it needs a buffer it may change.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw when a file cannot be removed, as a
    // destructor must not.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The account service as a node process. All exchange with it goes through files in `dir`: the
// configuration goes in, the port comes out on its stdout, and each request is recorded as one
// line of JSON. A port of 0 means that it did not start, so tests check the port first.
class StandIn {
 public:
  StandIn(const fs::path& dir, json config) : dir_(dir) {
    config["record"] = (dir / "requests.jsonl").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node starts.
    std::ofstream(dir / "standin.json") << config.dump();
    support::process::SpawnOptions o;
    o.program = "node";
    o.args = {kSource + "/tests/tools/account-standin.cjs", (dir / "standin.json").string()};
    o.env_add = {{"NODE_PATH", kModules}};
    o.out = support::process::Stream::to_file(dir / "standin.out");
    o.err = support::process::Stream::to_file(dir / "standin.err");
    auto child = support::process::spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    // 200 tries with 50 ms between them, about 10 s at most.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string out = slurp(dir / "standin.out");
      // The newline must be there too: without that check a half-written "PORT 80" of "PORT 8080"
      // would be taken as port 80.
      if (auto at = out.find("PORT "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
      else std::this_thread::sleep_for(50ms);
    }
  }
  ~StandIn() { (void)child_.terminate(2s); }
  std::uint16_t port() const { return port_; }
  // Reads the file afresh at each call, so the list grows with the requests made so far and keeps
  // their order.
  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(slurp(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The values recorded under `minted`. The TLS test looks for each of them in the program's
  // output to show that none was logged.
  std::vector<std::string> minted() const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.contains("minted")) out.push_back(r["minted"]);
    return out;
  }
  // Matches the beginning of the URL, so a query behind the path does no harm.
  // "/kelv/api/v1/account/ci-token" does not match the refresh path, which goes on with "login/"
  // after "account/".
  std::vector<json> requests(std::string_view path) const {
    std::vector<json> out;
    for (const auto& r : records())
      if (r.contains("url") && r["url"].get<std::string>().starts_with(path)) out.push_back(r);
    return out;
  }

 private:
  fs::path dir_;
  support::process::Child child_;
  std::uint16_t port_ = 0;
};

struct Run {
  // Stays -1 when the program could not be run or ended without an exit code, so it equals neither
  // 0 nor 1 as the tests expect.
  int status = -1;
  std::string out, err;
};

// Runs the program to its end and then reads its output back from files. A second run with the
// same `dir` uses the same home directory.
Run run_kelv(const fs::path& dir, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  support::process::SpawnOptions o;
  o.program = KELV_CLI_BIN;
  o.args = std::move(args);
  env.emplace_back("KELV_HOME", (dir / "home").string());
  o.env_add = std::move(env);
  // Settings from the developer's shell must not steer the run. Tests pass KELV_CI_TOKEN and
  // BROWSER in `env`, so this counts on the additions winning over the removals.
  o.env_remove = {"KELV_CI_TOKEN", "KELV_RUNTIME_HOST", "KELV_RUNTIME_PORT", "BROWSER", "KELV_CLOUD_ENDPOINT"};
  // Without a terminal on stdin no question can be asked, which NoPromptWithoutATerminal depends
  // on.
  o.in = support::process::Stream::null();
  o.out = support::process::Stream::to_file(dir / "kelv.out", false);
  o.err = support::process::Stream::to_file(dir / "kelv.err", false);
  Run r;
  auto status = support::process::run(o);
  if (status && status->code()) r.status = *status->code();
  r.out = slurp(dir / "kelv.out");
  r.err = slurp(dir / "kelv.err");
  return r;
}

// Steps on by one character, so overlapping hits count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The end of stdout after a successful run. The case with the +02:00 offset expects this same
// line, so the time must be printed in UTC whatever offset the answer used.
const std::string kCiLine = "Valid until: 2031-02-03T04:05:06Z\nstandin-ci-token-0123456789\n";

TEST(CliSignInTest, BrowserSignInThroughHeadlessChromium) {
  ASSERT_EQ(std::system("chromium --version > /dev/null 2>&1"), 0) << "chromium missing (scripts/setup installs it)";
  ASSERT_TRUE(fs::exists(kModules + "/jsonwebtoken")) << "npm jsonwebtoken missing (scripts/setup)";
  struct Case {
    std::string authorize;
    int status;
    std::string page;     // text of the page's heading as the DOM holds it
    std::string printed;  // in the program's output
  };
  const Case cases[] = {
      {"ok", 0, "Successfully authenticated! You can now close this window.", kCiLine},
      {"wrong-state", 1, "Error invalid oauth state provided",
       "Unable to process the oauth2 login-request: `Error invalid oauth state provided`"},
      {"error", 1, "OAuth error: access_denied - &lt;b&gt;x&lt;/b&gt;",
       "Unable to process the oauth2 login-request: `OAuth error: access_denied - <b>x</b>`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorize);
    TempDir dir;
    StandIn standin(dir.path, json{{"authorize", c.authorize}});
    ASSERT_NE(standin.port(), 0) << slurp(dir.path / "standin.err");
    const fs::path dom = dir.path / "page.html";
    auto r = run_kelv(dir.path, {"--host", "127.0.0.1", "--port", std::to_string(standin.port()), "ci-token"},
                      {{"BROWSER", kSource + "/tests/tools/headless-browser.sh"},
                       {"KELV_OAUTH_AUTHORIZE_URL",
                        "http://127.0.0.1:" + std::to_string(standin.port()) + "/login/oauth/authorize"},
                       {"KELV_TEST_DOM_FILE", dom.string()}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("Browser is open please login......\n"), std::string::npos) << r.out;
    // Both streams are searched together, as the token goes to stdout and a failure need not.
    EXPECT_NE((r.out + r.err).find(c.printed), std::string::npos) << r.out << r.err;
    // The browser can outlive the program, so its page file is waited for, up to 300 times 100 ms
    // (30 s).
    for (int i = 0; i < 300 && !fs::exists(dom); ++i) std::this_thread::sleep_for(100ms);
    std::string page = slurp(dom);
    EXPECT_NE(page.find(c.page + "</h1>"), std::string::npos) << page;
    // The description's markup may appear in the page only in escaped form, while the terminal
    // shows it as plain text.
    EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
    auto exchanges = standin.requests("/kelv/api/v1/account/login/deploy");
    // Only an accepted callback leads to a code exchange; a wrong state or a provider error must
    // end the sign-in before any request to this path.
    if (c.authorize == "ok") {
      ASSERT_EQ(exchanges.size(), 1u);
      EXPECT_EQ(exchanges[0]["body"], R"({"provider":"github","code":"standin-code"})");
      EXPECT_EQ(exchanges[0]["headers"]["user-agent"], "Kelv Cli v1.3.2");
      // The code in the body is the only credential here, as exchange_oauth_code passes no bearer
      // token.
      EXPECT_FALSE(exchanges[0]["headers"].contains("authorization"));
      EXPECT_EQ(count(r.out, "standin-ci-token-0123456789"), 1u);
    } else {
      EXPECT_TRUE(exchanges.empty());
    }
  }
}

// The first refresh of the CI token against answers of several shapes. Extra keys, the array form
// and another offset must be read; a missing field, text after the JSON and a failure status must
// end the run with 1.
TEST(CliSignInTest, CiTokenExchangeOverTls) {
  ASSERT_TRUE(fs::exists(kModules + "/jsonwebtoken")) << "npm jsonwebtoken missing (scripts/setup)";
  TempDir certs;
  ASSERT_EQ(std::system(("sh '" + kSource + "/tests/certs/make-test-certs.sh' '" + certs.path.string() + "'").c_str()), 0);
  struct Case {
    std::string name;
    json config;
    bool ok;
    std::string logged;  // expected in the output
  };
  // A braced list made up of pairs that begin with a string becomes a JSON object, so {{"shape",
  // "extra"}} is {"shape":"extra"}. The 204 case counts as a success by its status and fails only
  // when its empty body is read as JSON.
  const Case cases[] = {
      {"extra keys", {{"shape", "extra"}}, true, ""},
      {"array form", {{"shape", "array"}}, true, ""},
      {"offset +02:00", {{"shape", "offset"}}, true, ""},
      {"no expires_at", {{"shape", "no-expires"}}, false, ""},
      {"trailing garbage", {{"shape", "garbage"}}, false, ""},
      {"401 denied",
       {{"answers", {{"/kelv/api/v1/account/login/refresh-ci-token",
                      {{"status", 401}, {"body", "denied"}, {"contentType", "text/plain"}}}}}},
       false,
       "Failure response from auth-server: Code: `401 Unauthorized`, Error: `denied` "},
      {"204 empty", {{"answers", {{"/kelv/api/v1/account/login/refresh-ci-token", {{"status", 204}, {"body", ""}}}}}},
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json config = c.config;
    config["tls"] = {{"cert", (certs.path / "server.pem").string()}, {"key", (certs.path / "server.key").string()}};
    StandIn standin(dir.path, config);
    ASSERT_NE(standin.port(), 0) << slurp(dir.path / "standin.err");
    const std::string endpoint = "https://localhost:" + std::to_string(standin.port());
    auto r = run_kelv(dir.path, {"--cloud", "ci-token"},
                      {{"KELV_CLOUD_ENDPOINT", endpoint},
                       {"KELV_CI_TOKEN", "ci-secret-from-env"},
                       {"SSL_CERT_FILE", (certs.path / "ca.pem").string()},
                       {"KELV_LOG", "trace"}});
    const std::string all = r.out + r.err;
    auto refreshes = standin.requests("/kelv/api/v1/account/login/refresh-ci-token");
    // At least one, because a successful run refreshes a second time for the chosen organisation.
    ASSERT_GE(refreshes.size(), 1u) << all;
    EXPECT_EQ(refreshes[0]["headers"]["authorization"], "Bearer ci-secret-from-env");
    // The sign-in comes before any organisation is known, so both ids are sent empty.
    EXPECT_EQ(refreshes[0]["body"], R"({"organization_id":"","project_id":""})");
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << all;
      // The `min` keeps the subtraction from wrapping when the output is shorter than the expected
      // line: 10 characters give substr(0), which then simply fails the comparison.
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), kCiLine.size())), kCiLine) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << all;
      // Whatever went wrong with the answer, the user gets the same message with host and port;
      // details are left to the log.
      EXPECT_NE(all.find("Unable to connect to authorization-server, host: `https://localhost` port: `" +
                         std::to_string(standin.port()) + "`"),
                std::string::npos)
          << all;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(all.find(c.logged), std::string::npos) << all;
    }
    // At the most detailed log level no credential shows, apart from the one printed CI token.
    EXPECT_EQ(all.find("ci-secret-from-env"), std::string::npos);
    EXPECT_EQ(all.find("--ci-token"), std::string::npos) << "no WARN for a token from the environment";
    for (const auto& token : standin.minted()) EXPECT_EQ(all.find(token), std::string::npos) << token;
    // One in a successful run, none in a failed one.
    EXPECT_LE(count(all, "standin-ci-token-0123456789"), 1u);
  }
}

TEST(CliSignInTest, CommandLineTokenWarnsAndRemotePlainHttpIsRefused) {
  TempDir dir;
  // A host under .invalid can never be reached: the refusal comes before any connection.
  auto r = run_kelv(dir.path, {"--host", "auth.invalid", "--port", "8080", "--ci-token", "secret-on-cli", "ci-token"}, {});
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 1) << all;
  EXPECT_NE(all.find("The CI token was given with --ci-token"), std::string::npos) << all;
  // The host has no scheme and the port is not 443, so build_server_url makes an http address, and
  // the host is not a loopback one.
  EXPECT_NE(all.find("Unable to connect to authorization-server, url: `http://auth.invalid:8080`"), std::string::npos)
      << all;
  // From the logged hint of check_credential_target, which tells the user how to write the host to
  // get TLS.
  EXPECT_NE(all.find("https://auth.invalid"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-on-cli"), std::string::npos);
}

// Several organisations and no terminal: the choice cannot be asked, so nothing is exchanged.
TEST(CliSignInTest, NoPromptWithoutATerminal) {
  ASSERT_TRUE(fs::exists(kModules + "/jsonwebtoken")) << "npm jsonwebtoken missing (scripts/setup)";
  TempDir dir;
  StandIn standin(dir.path, json{{"orgs", 2}});
  ASSERT_NE(standin.port(), 0) << slurp(dir.path / "standin.err");
  auto r = run_kelv(dir.path, {"--host", "127.0.0.1", "--port", std::to_string(standin.port()), "ci-token"},
                    {{"KELV_CI_TOKEN", "t"}});
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 1) << all;
  EXPECT_NE(all.find("We can't deploy the application without a defined project, in either profile or by the "
                     "--project argument."),
            std::string::npos)
      << all;
  EXPECT_EQ(standin.requests("/kelv/api/v1/account/login/refresh-ci-token").size(), 1u);  // the sign-in only
  EXPECT_TRUE(standin.requests("/kelv/api/v1/account/ci-token").empty());

  // Naming the organisation needs no prompt: the deployment token is exchanged for it.
  auto named = run_kelv(dir.path,
                        {"--host", "127.0.0.1", "--port", std::to_string(standin.port()), "--organization",
                         "Standin Org-2", "ci-token"},
                        {{"KELV_CI_TOKEN", "t"}});
  EXPECT_EQ(named.status, 0) << named.out << named.err;
  auto exchanges = standin.requests("/kelv/api/v1/account/login/refresh-ci-token");
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[2]["body"], R"({"organization_id":"org-standin-2","project_id":"project-standin-2"})");
  EXPECT_EQ(named.out.substr(named.out.size() - std::min(named.out.size(), kCiLine.size())), kCiLine);
}

// A tmux server of the test's own (-L): the shared default server exits when another test ends its
// last session, and a session being created on it at that moment never starts.
void tmux(const std::string& server, const std::vector<std::string>& args) {
  // `-f /dev/null` keeps the user's tmux configuration out. The result of the command is ignored;
  // a tmux that did not start shows up as a wait that runs out.
  std::vector<std::string> all = {"-L", server, "-f", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  support::process::SpawnOptions o{.program = "tmux", .args = std::move(all)};
  o.out = support::process::Stream::null();
  o.err = support::process::Stream::null();
  (void)support::process::run(o);
}

// On a terminal the organisation is asked for; the answer picks the second by its position.
TEST(CliSignInTest, OrganizationPromptOnATerminal) {
  ASSERT_EQ(std::system("tmux -V > /dev/null 2>&1"), 0) << "tmux missing (scripts/setup installs it)";
  TempDir dir;
  StandIn standin(dir.path, json{{"orgs", 2}});
  ASSERT_NE(standin.port(), 0) << slurp(dir.path / "standin.err");
  // The process id keeps test programs that run at the same time on separate servers.
  const std::string session = "kelv-signin-" + std::to_string(::getpid());
  const fs::path pane = dir.path / "pane";
  const fs::path status = dir.path / "status";
  // `read _go` holds the program back until the pane is being recorded, or its first output would
  // be lost. The exit status goes to a file because tmux does not hand it on, and the sleep keeps
  // the session alive while the last output is collected.
  std::string script = "unset NO_COLOR CLICOLOR CLICOLOR_FORCE KELV_LOG KELV_RUNTIME_HOST KELV_RUNTIME_PORT; "
                       "export KELV_HOME='" + (dir.path / "home").string() + "' KELV_CI_TOKEN=t; read _go; '" +
                       std::string(KELV_CLI_BIN) + "' --host 127.0.0.1 --port " + std::to_string(standin.port()) +
                       " ci-token; echo \"__status=$?\" > '" + status.string() + "'; sleep 30";
  // 200 columns, so that the texts looked for are not broken over two lines.
  tmux(session, {"new-session", "-d", "-s", session, "-x", "200", "-y", "50", "sh", "-c", script});
  tmux(session, {"pipe-pane", "-t", session, "-o", "cat >> '" + pane.string() + "'"});
  // Releases the `read` in the script, so it must come after pipe-pane.
  tmux(session, {"send-keys", "-t", session, "Enter"});
  // Polls a file for up to 900 times 100 ms (90 s).
  auto wait_for = [&](const fs::path& file, std::string_view text) {
    for (int i = 0; i < 900; ++i) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  bool asked = wait_for(pane, "Select Organization:");
  EXPECT_TRUE(asked) << slurp(pane);
  if (asked) {
    // The prompt's text can appear a moment before the program reads keys.
    std::this_thread::sleep_for(300ms);
    tmux(session, {"send-keys", "-t", session, "2", "Enter"});
  }
  EXPECT_TRUE(wait_for(status, "__status=0")) << slurp(pane);
  // Lets the pipe write out the last of the pane before the server is ended.
  std::this_thread::sleep_for(200ms);
  tmux(session, {"kill-server"});
  std::string shown = slurp(pane);
  EXPECT_NE(shown.find("Standin Org-2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("standin-ci-token-0123456789"), std::string::npos) << shown;
  auto exchanges = standin.requests("/kelv/api/v1/account/login/refresh-ci-token");
  // The sign-in with empty ids, then the exchange for the organisation that was picked.
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1]["body"], R"({"organization_id":"org-standin-2","project_id":"project-standin-2"})");
}

}  // namespace
}  // namespace kelv::command
