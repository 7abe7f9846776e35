// `kelv cache` over a registry tree in a temporary home, prompts answered through tmux.
#include <gtest/gtest.h>

#include <regex>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

// ~/.kelv/registry/<org>/<component>/<version>/<hash>.wasm plus the two JSON files.
struct Registry {
  // The versions are added out of order, and 1.10.0 sorts before 1.2.0 as text, so only a numeric
  // comparison gives the expected newest-first listing. The name "api" occurs in three components
  // of two organizations, and empty-component has no version at all.
  Registry() {
    add("acme", "api", "1.0.0");
    add("acme", "api", "1.10.0");
    add("acme", "api", "1.2.0");
    add("acme", "api-worker", "0.1.0");
    add("acme", "billing", "2.0.0");
    fs::create_directories(root() / "acme" / "empty-component");
    add("zeta", "api-gateway", "3.0.0");
    add("00000000-0000-0000-0000-000000000000", "local", "0.0.1");
  }
  fs::path root() const { return home.path / ".kelv" / "registry"; }
  void add(const std::string& org, const std::string& name, const std::string& version) const {
    fs::path dir = root() / org / name / version;
    // The length is given because the literal starts with a zero byte; without it the string would
    // end there and the file would be empty.
    write_file(dir / "0123abcd.wasm", std::string("\0asm\x01\0\0\0", 8));
    write_file(dir / "registry_metadata.json", "{}");
    write_file(dir / "kelv_metadata.json", "{}");
  }
  RunResult kelv(const std::vector<std::string>& args) const { return run_kelv(args, home.path); }
  // Owns the whole tree. Its destructor deletes the directory, so no test sees what another one
  // left in the registry.
  TempDir home;
};

// The listing with the time stamps replaced by "T".
std::string untimed(const std::string& text) {
  // The pattern takes in the space before the bracket and the replacement puts it back. A time in
  // any other layout is left as it is and makes the comparison fail.
  return std::regex_replace(text, std::regex(R"( \([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\))"), " (T)");
}

// Compares whole listings, so order, indentation and missing entries count too. In "--limits
// 1,2,1" the numbers bound organizations, components and versions: acme alone, then api and
// api-worker without billing, then just 1.10.0 of api. A single "1" bounds only the organizations.
TEST(CacheCommand, ListingLinesFiltersAndLimits) {
  Registry r;
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"cache", "list"},
       "Components for organization '00000000-0000-0000-0000-000000000000'\n  Component local\n    Version 0.0.1 (T)\n"
       "Components for organization 'acme'\n  Component api\n    Version 1.10.0 (T)\n    Version 1.2.0 (T)\n"
       "    Version 1.0.0 (T)\n  Component api-worker\n    Version 0.1.0 (T)\n  Component billing\n    Version 2.0.0 (T)\n"
       "  Component empty-component\n"
       "Components for organization 'zeta'\n  Component api-gateway\n    Version 3.0.0 (T)\n"},
      {{"cache", "list", "api", "-o", "acme"},
       "Components for organization 'acme'\n  Component api\n    Version 1.10.0 (T)\n    Version 1.2.0 (T)\n"
       "    Version 1.0.0 (T)\n  Component api-worker\n    Version 0.1.0 (T)\n"},
      {{"--org", "zeta", "cache", "list"},
       "Components for organization 'zeta'\n  Component api-gateway\n    Version 3.0.0 (T)\n"},
      {{"cache", "list", "--no-versions"}, "Components for organization 'acme'\n  Component empty-component\n"},
      {{"cache", "list", "--has-versions", "-o", "acme", "--limits", "1,2,1"},
       "Components for organization 'acme'\n  Component api\n    Version 1.10.0 (T)\n  Component api-worker\n"
       "    Version 0.1.0 (T)\n"},
      {{"cache", "list", "--limits", "1"},
       "Components for organization '00000000-0000-0000-0000-000000000000'\n  Component local\n    Version 0.0.1 (T)\n"},
      {{"cache", "list", "nothing-like-this"}, "Registry is empty\n"},
      {{"cache", "list", "-o", "nobody"}, "Registry is empty\n"},
  };
  for (const auto& c : cases) {
    // A filter that matches nothing is no failure: those rows expect status 0 as well, with the
    // "Registry is empty" line.
    RunResult out = r.kelv(c.args);
    EXPECT_EQ(out.status, 0) << c.args.back();
    EXPECT_EQ(untimed(out.out), c.expected) << c.args.back();
  }
  // The time is the .wasm's modification time, local.
  fs::last_write_time(r.root() / "zeta" / "api-gateway" / "3.0.0" / "0123abcd.wasm",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  std::string zeta = r.kelv({"cache", "list", "-o", "zeta"}).out;
  std::smatch m;
  // The match results point into the searched string, so it has to be a named variable that
  // outlives them. The assertion ends the test before an unmatched group could be read.
  ASSERT_TRUE(std::regex_search(zeta, m, std::regex(R"(\(([0-9]{4})-)"))) << zeta;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The file was set back 400 days, more than the 366 of a leap year, so the printed year is lower
  // on whatever day the test runs. tm_year counts from 1900.
  EXPECT_LT(std::stoi(m[1]), tm.tm_year + 1900);

  // This home has no .kelv directory at all; a registry that does not exist reads the same as an
  // empty one.
  TempDir empty;
  EXPECT_EQ(run_kelv({"cache", "list"}, empty.path).out, "Registry is empty\n");
}

TEST(CacheCommand, MetadataOfOneVersion) {
  Registry r;
  RunResult ok = r.kelv({"cache", "metadata", "acme", "api", "1.0.0"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(ok.out.starts_with("Viewing metadata for: acme/api:1.0.0\n\n")) << ok.out;

  // Three broken cases next to the good one: a version with two .wasm files, a version directory
  // without any, and 9.9.9, which does not exist.
  r.add("acme", "two", "1.0.0");
  write_file(r.root() / "acme" / "two" / "1.0.0" / "second.wasm", "x");
  fs::create_directories(r.root() / "acme" / "none" / "1.0.0");
  std::string root = r.root().string();
  // For ".." the path would lead out of the registry to a place that does not exist either.
  // Expecting "Invalid argument" and not "No such file or directory" shows that the name itself is
  // refused, before any lookup.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"cache", "metadata", "acme", "two", "1.0.0"}, "Found more than one .wasm file at path '" + root + "/acme/two/1.0.0'"},
      {{"cache", "metadata", "acme", "none", "1.0.0"}, "Found no .wasm file at path '" + root + "/acme/none/1.0.0'"},
      {{"cache", "metadata", "acme", "api", "9.9.9"}, "Failed to read file: No such file or directory"},
      {{"cache", "metadata", "..", "acme", "api"}, "Failed to read file: Invalid argument"},
  };
  for (const auto& c : cases) {
    RunResult out = r.kelv(c.args);
    EXPECT_EQ(out.status, 1);
    // The tab before and the newline after the text make the whole message line match, not just a
    // part of it.
    EXPECT_NE(out.out.find("Failure execution of command: \n\t" + c.text + "\n"), std::string::npos) << out.out;
  }
}

// The steps share one registry and their order matters: dry run, no terminal and the answer No
// must all leave it intact for the last step, which deletes.
TEST(CacheCommand, PurgeDryRunAndPrompts) {
  Registry r;
  RunResult dry = r.kelv({"cache", "purge", "api", "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  std::string root = r.root().string();
  // Comparing the complete output also proves that billing, local and empty-component are not
  // listed for deletion.
  EXPECT_EQ(dry.out, "INFO [ Kelv::Cache::Purge ] Content that will be deleted\n"
                     "INFO [ Kelv::Cache::Purge ] Registry - " + root + "/acme/api\n"
                     "INFO [ Kelv::Cache::Purge ] Registry - " + root + "/acme/api-worker\n"
                     "INFO [ Kelv::Cache::Purge ] Registry - " + root + "/zeta/api-gateway\n");
  EXPECT_TRUE(fs::exists(r.root() / "acme" / "api" / "1.0.0"));

  // No terminal: the question cannot be asked and nothing is deleted.
  RunResult no_tty = r.kelv({"cache", "purge", "api"});
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_NE(no_tty.out.find("\tIO error: not a terminal\n"), std::string::npos) << no_tty.out;
  EXPECT_TRUE(fs::exists(r.root() / "acme" / "api"));

  auto env = base_env(r.home.path);
  {
    TmuxSession no(r.home.path, std::string(KELV_CLI_BIN) + " cache purge api", env);
    ASSERT_TRUE(no.wait_for_output("Are you sure you want to delete all applications in the registry?"));
    no.keys({"1", "Enter"});
    // Declining the question is a normal end, so the status is 0.
    EXPECT_EQ(no.wait_status(), 0);
  }
  EXPECT_TRUE(fs::exists(r.root() / "acme" / "api"));
  // Both files belong to the session that has just ended. The next one appends to "pane" and polls
  // "status", so with the old ones in place the waits below would return at once with the first
  // run's prompt and its status 0.
  fs::remove(r.home.path / "status");
  fs::remove(r.home.path / "pane");
  {
    TmuxSession yes(r.home.path, std::string(KELV_CLI_BIN) + " cache purge api --verbose", env);
    ASSERT_TRUE(yes.wait_for_output("> "));
    // Here the choice is typed as its text, while the first session used its number.
    yes.keys({"Yes", "Enter"});
    EXPECT_EQ(yes.wait_status(), 0);
    std::string out = yes.output();
    EXPECT_NE(out.find("Delete - " + root + "/acme/api-worker"), std::string::npos) << out;
    EXPECT_NE(out.find("Purge finished"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(r.root() / "acme" / "api"));
  EXPECT_FALSE(fs::exists(r.root() / "acme" / "api-worker"));
  EXPECT_FALSE(fs::exists(r.root() / "zeta" / "api-gateway"));
  // What the filter does not match stays, and so does the directory of zeta, although its only
  // component is gone.
  EXPECT_TRUE(fs::exists(r.root() / "acme" / "billing" / "2.0.0"));
  EXPECT_TRUE(fs::exists(r.root() / "zeta"));
}

}  // namespace
