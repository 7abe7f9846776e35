#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/debug_text.h"
#include "support/process.h"
#include "support/semver.h"

namespace {

using support::semver::Version;

TEST(Semver, ParsesAndPrintsBack) {
  for (const char* text : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--"}) {
    auto v = Version::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = Version::parse("1.4.0-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
}

TEST(Semver, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x",
                           "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
  EXPECT_EQ(Version::parse("v1.2.3").error().display(), "invalid semver version 'v1.2.3'");
}

TEST(Semver, PrecedenceFollowsTheStandardsExampleChain) {
  // The chain every implementation must order this way, build metadata aside.
  std::vector<std::string> chain = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                    "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                    "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    auto a = *Version::parse(chain[i]);
    auto b = *Version::parse(chain[i + 1]);
    EXPECT_LT(a, b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(b, a);
  }
  auto x = *Version::parse("1.0.0+a");
  auto y = *Version::parse("1.0.0+b");
  EXPECT_EQ(x, y);
  EXPECT_FALSE(x.same_text(y));
  std::vector<Version> versions;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) versions.push_back(*Version::parse(*it));
  EXPECT_EQ(std::max_element(versions.begin(), versions.end())->to_string(), "2.0.0");
}

}  // namespace

namespace {

using support::semver::VersionReq;

TEST(SemverRequirement, MatchesLikeTheUsualRules) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  } cases[] = {
      {">=18", "20.11.1", true},           {">=21", "20.11.1", false},
      {">=1.85", "1.92.0", true},          {">=1.85", "1.84.9", false},
      {">=10.0.100-alpha.1", "10.0.100-rc.2", true},  // same numbers, both pre-releases
      {">=9.0.0", "10.0.100-rc.2", false},            // a pre-release needs a comparator of its own numbers
      {">=1.0.0-rc.1", "1.0.0-rc.2", true},            {">=1.0.0-rc.1", "1.1.0-rc.1", false},
      {"18.0.0", "18.5.0", true},          {"18.0.0", "19.0.0", false},
      {"^0.2.3", "0.2.9", true},           {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},           {"^0.0.3", "0.0.4", false},
      {"^1.2", "1.9.0", true},             {"^0.0", "0.0.7", true},  {"^0.0", "0.1.0", false},
      {"~1.2.3", "1.2.9", true},           {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},             {"~1.2", "1.3.0", false},
      {"~1", "1.9.0", true},               {"~1", "2.0.0", false},
      {"=1.2", "1.2.7", true},             {"=1.2.3", "1.2.4", false},
      {"<2", "1.9.9", true},               {"<2", "2.0.0", false},
      {"<=1.2", "1.2.9", true},            {"<=1.2", "1.3.0", false},
      {">1.2", "1.2.9", false},            {">1.2", "1.3.0", true},
      {">1", "1.9.0", false},              {">1", "2.0.0", true},
      {"1.*", "1.5.0", true},              {"1.*", "2.0.0", false},
      {"1.2.x", "1.2.5", true},            {"1.2.x", "1.3.0", false},
      {"*", "0.0.1", true},                {"*", "1.0.0-alpha", false},
      {">=1.0.0, <2.0.0", "1.5.0", true},  {">=1.0.0, <2.0.0", "2.0.0", false},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req) << c.req << ": " << req.error().display();
    auto v = Version::parse(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(req->matches(*v), c.matches) << c.req << " against " << c.version;
  }
}

// The same table judged by node-semver (tests/tools): commas become blanks, a bare version gets
// the "^" that it means here.
TEST(SemverRequirement, AgreesWithNodeSemver) {
  const std::string module = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/semver";
  ASSERT_TRUE(std::filesystem::exists(module + "/package.json")) << "node-semver is missing: run scripts/setup";
  const char* reqs[] = {">=18", ">=1.85", ">=10.0.100-alpha.1", ">=9.0.0", ">=1.0.0-rc.1", "18.0.0", "^0.2.3",
                        "^0.0.3", "^1.2", "~1.2.3", "~1.2", "~1", "=1.2", "<2", "<=1.2", ">1.2", ">1", "1.*",
                        "1.2.x", "*", ">=1.0.0, <2.0.0", ">=0.9, <1.0.0-rc.2"};
  const char* versions[] = {"0.0.3", "0.2.9", "0.3.0", "1.0.0-rc.2", "1.0.0", "1.1.0-rc.1", "1.2.0", "1.2.9",
                            "1.3.0", "1.84.9", "1.92.0", "2.0.0", "10.0.100-rc.2", "18.5.0", "19.0.0", "20.11.1"};
  std::string script = "const s = require(" + support::debug_quoted(module) + "); const out = [];";
  for (const char* r : reqs) {
    std::string node_req;
    std::string_view rest = r;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string part(rest.substr(0, comma));
      part.erase(0, part.find_first_not_of(' '));
      if (!part.empty() && part[0] >= '0' && part[0] <= '9' && part.find('*') == std::string::npos &&
          part.find('x') == std::string::npos)
        part = "^" + part;
      node_req += (node_req.empty() ? "" : " ") + part;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    for (const char* v : versions)
      script += "out.push(s.satisfies(" + support::debug_quoted(v) + ", " + support::debug_quoted(node_req) + ") ? 1 : 0);";
  }
  script += "console.log(out.join(''));";
  const std::string out_file = std::filesystem::temp_directory_path() / ("semver-oracle-" + std::to_string(::getpid()));
  support::process::SpawnOptions o{.program = "node", .args = {"-e", script}};
  o.out = support::process::Stream::to_file(out_file, false);
  auto status = support::process::run(o);
  ASSERT_TRUE(status && status->success()) << "node could not run node-semver";
  std::ifstream f(out_file);
  std::string answers;
  std::getline(f, answers);
  std::filesystem::remove(out_file);
  std::size_t i = 0;
  for (const char* r : reqs) {
    auto req = VersionReq::parse(r);
    ASSERT_TRUE(req) << r;
    for (const char* v : versions) {
      ASSERT_LT(i, answers.size());
      EXPECT_EQ(req->matches(*Version::parse(v)), answers[i] == '1') << r << " against " << v;
      ++i;
    }
  }
}

TEST(SemverRequirement, PrintsBackAndRefuses) {
  struct Case {
    const char* req;
    const char* printed;
  } cases[] = {{"18.0.0", "^18.0.0"}, {">=1.85", ">=1.85"}, {">=1.0.0,<2", ">=1.0.0, <2"}, {"1.*", "1.*"},
               {"*", "*"},           {"~ 1.2", "~1.2"},    {"=1.2.3-rc.1", "=1.2.3-rc.1"}};
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req) << c.req;
    EXPECT_EQ(req->to_string(), c.printed);
  }
  for (const char* bad : {"", "abc", ">=", "1.2.3.4", ">=1.2-rc.1", "1.*.3", "01.2", ">=x", "1.2.3,"}) {
    EXPECT_FALSE(VersionReq::parse(bad)) << bad;
  }
}

}  // namespace
