// Finding the components to watch, their commands, the quoted forms and the errors.
#include <gtest/gtest.h>

#include <sstream>

#include "kelv-command-watch/discovery.h"
#include "kelv-command-watch/watch_error.h"
#include "kelv-config/component.h"
#include "kelv-config/text_file.h"
#include "test_util.h"

namespace {

using namespace kelv::watch;
using namespace watch_test;

// Both quoting functions run on the same inputs, and only the apostrophe row sets them apart:
// quote_path escapes it, quote_text leaves it alone.
TEST(WatchQuoting, TextsAndPaths) {
  struct Case {
    std::string input;
    std::string text;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"api", "\"api\"", "\"api\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\"", "\"a \\\"b\\\" \\\\c\""},
      {"it's", "\"it's\"", "\"it\\'s\""},
      {std::string("t\tr\rn\nz\0.", 9), "\"t\\tr\\rn\\nz\\0.\"", "\"t\\tr\\rn\\nz\\0.\""},
      {"bell\x07", "\"bell\\u{7}\"", "\"bell\\u{7}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xFF\"", "\"bad\\xFF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.input), c.text) << c.input;
    EXPECT_EQ(quote_path(c.input), c.path) << c.input;
  }
}

// Rows in the table carry their whole story in display() and have an empty cause chain. The kinds
// that wrap another error are checked one by one after the loop.
TEST(WatchError, TextsDebugFormsAndCauses) {
  struct Case {
    WatchError error;
    WatchErrorCode code;
    std::string text;
    std::string debug;
  };
  // The cannot_parse row needs a genuine parse error, so this relies on parse_raw_component
  // refusing a document that has a name and nothing else.
  auto read_error = kelv::config::parse_raw_component("name = \"x\"\n").error();
  // The first row's path ends in the invalid byte FF, which must come out as U+FFFD (bytes EF BF
  // BD) in both the message and the debug form. That differs from quote_path, which keeps the byte
  // visible as \xFF.
  const std::vector<Case> cases = {
      {WatchError::missing_workspace_or_component("/tmp/a\xFF"), WatchErrorCode::WatchPathMissingWorkspaceOrComponent,
       "No component.toml or workspace kelv.toml found for the watch path /tmp/a\xEF\xBF\xBD",
       "WatchPathMissingWorkspaceOrComponent(\"/tmp/a\xEF\xBF\xBD\")"},
      {WatchError::notify("inotify_add_watch /x: Permission denied"), WatchErrorCode::NotifyError,
       "inotify_add_watch /x: Permission denied", "NotifyError(\"inotify_add_watch /x: Permission denied\")"},
      {WatchError::invalid_command("api", std::nullopt), WatchErrorCode::WatchInvalidCommand,
       "The cmd None for the component api. Its not possible to execute", "WatchInvalidCommand(\"api\", None)"},
      {WatchError::invalid_command("api", "echo \"open"), WatchErrorCode::WatchInvalidCommand,
       "The cmd Some(\"echo \\\"open\") for the component api. Its not possible to execute",
       "WatchInvalidCommand(\"api\", Some(\"echo \\\"open\"))"},
      {WatchError::cannot_parse("ws/kelv.toml", read_error), WatchErrorCode::WatchCanNotParseComponentSpecification,
       "The component ws/kelv.toml can not be parsed, " + read_error.display(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
    // An empty debug text means the form is not compared; the cannot_parse row uses this.
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_form(), c.debug);
    }
    EXPECT_TRUE(c.error.cause_chain().empty()) << "only IoError has a cause";
  }
  // IoError shows the I/O error exactly, and its cause is that error's own cause.
  auto missing = kelv::config::read_text_file("/nonexistent/component.toml");
  // Must stop the test on failure, since the lines below read missing.error().
  ASSERT_FALSE(missing);
  WatchError io = WatchError::io(missing.error());
  EXPECT_EQ(io.code(), WatchErrorCode::IoError);
  EXPECT_EQ(io.display(), missing.error().display());
  EXPECT_EQ(io.cause_chain(), missing.error().cause_chain());
  // A rejected pattern is told with the matcher's text as its one cause.
  WatchError glob = WatchError::glob_pattern("Pattern syntax error near position 3");
  EXPECT_EQ(glob.code(), WatchErrorCode::GlobPatternError);
  EXPECT_EQ(glob.display(), "Failed to read glob pattern");
  EXPECT_EQ(glob.cause_chain(), std::vector<std::string>{"Pattern syntax error near position 3"});
  // The debug form carries the matcher's text, while display() keeps to a fixed sentence and
  // leaves the detail to the cause chain.
  EXPECT_EQ(glob.debug_form(), "GlobPatternError(\"Pattern syntax error near position 3\")");
  // An action whose program cannot be started names what it was for, the spawn's text its cause.
  for (const auto& [build, text] : {std::pair{true, "failed to start process"}, std::pair{false, "failed to deploy"}}) {
    WatchError spawn = WatchError::action_not_started(build, "No such file or directory");
    EXPECT_EQ(spawn.code(), WatchErrorCode::ActionNotStarted);
    EXPECT_EQ(spawn.display(), text);
    EXPECT_EQ(spawn.cause_chain(), std::vector<std::string>{"No such file or directory"});
  }
}

// Covers the order of lookup: a commands entry first, then a build profile, with "dev" as the
// profile when no cmd is given.
TEST(WatchCommandResolution, ProfilesAndNamedCommands) {
  kelv::config::RawComponent component;
  component.name = "api";
  component.commands = {{"build_release", "named release"}, {"test", "cargo test"}};
  component.build["dev"].build = "make dev";
  component.build["release"].build = "make release";
  // Reached through the cmd "my_build_x": dropping "build_" from it leaves "my_x". In the same way
  // "build_dev" leads to the profile "dev", and "build_release" would lead to "release" if no
  // commands entry had that name.
  component.build["my_x"].build = "make my_x";
  struct Case {
    std::optional<std::string> cmd;
    std::optional<std::string> command;
    bool from_profile;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "make dev", true},
      {"build_release", "named release", false},  // the commands entry wins
      {"release", "make release", true},
      {"test", "cargo test", false},
      {"my_build_x", "make my_x", true},
      {"build_dev", "make dev", true},
      {"Release", std::nullopt, false},  // byte for byte
      {"nothing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    WatchOptions options{.cmd = c.cmd, .build = true};
    auto r = resolve_watch_command(options, component);
    // Also guards the dereference of c.command below: past this line both sides have a value or
    // neither has one.
    ASSERT_EQ(r.has_value(), c.command.has_value()) << c.cmd.value_or("<none>");
    if (!r) continue;
    EXPECT_EQ(r->text, *c.command);
    EXPECT_EQ(r->profile.has_value(), c.from_profile);
  }
  // The other profiles and the commands are still there, yet default options now resolve to
  // nothing: there is no fallback from "dev" to another profile.
  component.build.erase("dev");
  EXPECT_FALSE(resolve_watch_command({}, component));
}

TEST(WatchDiscovery, FoldersParentsAndDirs) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // The results differ from std::filesystem's parent_path(), which gives "/" for "/" and "a/b" for
  // "a/b/". Here "/" and the empty text have no parent, so a walk upwards comes to an end, and a
  // trailing slash does not cost an extra step.
  for (const auto& c : std::vector<Case>{{"/a/b", "/a"}, {"/a", "/"}, {"/", std::nullopt}, {"a/b/", "a"},
                                         {"a", ""}, {"", std::nullopt}}) {
    auto p = textual_parent(c.path);
    ASSERT_EQ(p.has_value(), c.parent.has_value()) << c.path;
    if (p) {
      // Compares the native text because path equality goes element by element and would let a
      // doubled separator pass.
      EXPECT_EQ(p->native(), *c.parent) << c.path;
    }
  }
  EXPECT_EQ(component_dir({.manifest_path = "ws/comp/component.toml"}), fs::path("ws/comp"));
  // A bare file name has an empty parent path, so the folder is given as "./". The slash matters
  // to this check: fs::path("./") and fs::path(".") are not equal.
  EXPECT_EQ(component_dir({.manifest_path = "component.toml"}), fs::path("./"));
  EXPECT_EQ(watch_root(fs::path("../app")), fs::path("../app"));
  EXPECT_EQ(watch_root(std::nullopt), fs::current_path());
}

// Gives each test its own temporary tree and runs discovery on it. Tests build the tree with
// write_file and p(), then call find(), which returns the folder where the walk ended together
// with the targets found there.
class WatchDiscoveryTree : public ::testing::Test {
 protected:
  TempDir dir;
  std::ostringstream out;
  fs::path p(const std::string& rel) { return dir.path / rel; }
  WatchResult<std::pair<fs::path, std::vector<WatchTarget>>> find(const fs::path& start,
                                                                  std::optional<std::string> cmd = {}) {
    // Discards what an earlier find() printed, so out holds the lines of the latest call only,
    // even when a test searches several times.
    out.str("");
    return find_watch_targets(WatchOptions{.path = start, .cmd = std::move(cmd)}, out);
  }
  static std::vector<std::string> names(const std::vector<WatchTarget>& targets) {
    std::vector<std::string> v;
    for (const auto& t : targets) v.push_back(t.name);
    return v;
  }
};

TEST_F(WatchDiscoveryTree, WalksUpToTheFirstFolderWithAComponent) {
  // "comp" is listed twice to show that duplicates are kept, and "missing" has no folder to show
  // that such a member is passed over without an error.
  write_file(p("ws/kelv.toml"), "components = [\"comp\", \"other\", \"comp\", \"missing\"]\n");
  write_file(p("ws/comp/component.toml"), component_toml("comp"));
  write_file(p("ws/other/component.toml"), component_toml("other"));
  write_file(p("ws/component.toml"), component_toml("root"));
  fs::create_directories(p("ws/comp/src"));

  // From inside a member: the member only, rooted at its folder.
  auto inner = find(p("ws/comp/src"));
  ASSERT_TRUE(inner);
  // src holds neither manifest, so the walk goes up one folder and ends at comp; the workspace
  // above is not reached.
  EXPECT_EQ(inner->first, p("ws/comp"));
  EXPECT_EQ(names(inner->second), std::vector<std::string>{"comp"});
  EXPECT_EQ(inner->second[0].manifest_path, p("ws/comp/component.toml"));
  EXPECT_EQ(inner->second[0].command, "make");

  // At the workspace: members in file order (twice listed, twice found), then its own component.
  auto ws = find(p("ws"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->first, p("ws"));
  EXPECT_EQ(names(ws->second), (std::vector<std::string>{"comp", "other", "comp", "root"}));
  EXPECT_EQ(out.str(), "Found component: \"comp\"\nFound component: \"other\"\nFound component: \"comp\"\n"
                       "Found component: \"root\"\n");
}

// A workspace that yields no component counts as an empty folder: its three members all fail to
// provide a regular manifest file, so the search goes on to top.
TEST_F(WatchDiscoveryTree, EmptyWorkspacesAndNonFilesDoNotStopTheWalk) {
  write_file(p("top/component.toml"), component_toml("top"));
  write_file(p("top/ws/kelv.toml"), "components = [\"gone\", \"dir\", \"dangling\"]\n");
  fs::create_directories(p("top/ws/dir/component.toml"));  // a folder of that name
  fs::create_directories(p("top/ws/dangling"));
  // The target is never created, so the link itself exists but following it finds no file.
  fs::create_symlink(p("nowhere"), p("top/ws/dangling/component.toml"));
  auto r = find(p("top/ws"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, p("top"));
  EXPECT_EQ(names(r->second), std::vector<std::string>{"top"});

  // Nothing up to the root: the root is the last folder probed.
  TempDir empty;
  // Relies on no folder above the temporary one, up to the root, offering a component of its own.
  auto none = find(empty.path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, fs::path("/"));
  EXPECT_TRUE(none->second.empty());
}

// Read as glob patterns, "app[1]" would match "app1" rather than itself and "a*" would match
// "abc". Taken literally, "a*" names no folder and "b?/" names the folder "b?", trailing slash
// included.
TEST_F(WatchDiscoveryTree, FolderTextsAreLiteral) {
  write_file(p("app[1]/component.toml"), component_toml("bracket"));
  write_file(p("ws/kelv.toml"), "components = [\"a*\", \"b?/\"]\n");
  write_file(p("ws/abc/component.toml"), component_toml("glob-would-find-me"));
  write_file(p("ws/b?/component.toml"), component_toml("question"));
  auto bracket = find(p("app[1]"));
  ASSERT_TRUE(bracket);
  EXPECT_EQ(names(bracket->second), std::vector<std::string>{"bracket"});
  auto ws = find(p("ws"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(names(ws->second), std::vector<std::string>{"question"});
}

TEST_F(WatchDiscoveryTree, Failures) {
  struct Case {
    const char* name;
    std::string kelv_toml;       // written into the start folder when not empty
    std::string component_toml;  // likewise
    std::optional<std::string> cmd;
    WatchErrorCode code;
    // Only the start of the message is compared, as the parser's own wording follows it. "{dir}"
    // stands for the temporary folder, and an empty prefix accepts any text.
    std::string text_prefix;
    std::string printed;
  };
  // The printed column pins the order of steps: a component is announced before its command is
  // resolved, so a bad command still leaves a "Found component" line, while a file that fails to
  // load leaves none. In the "workspace not TOML" row a good component.toml lies beside the broken
  // kelv.toml, and the error still wins. Text that is not UTF-8 fails on reading, hence IoError
  // and not a parse error.
  const std::vector<Case> cases = {
      {"no dev profile", "", "name = \"api\"\nversion = \"1\"\n[build.prod]\nbuild = 'make'\n", std::nullopt,
       WatchErrorCode::WatchInvalidCommand, "The cmd None for the component api. Its not possible to execute",
       "Found component: \"api\"\n"},
      {"unknown cmd with a quote", "", component_toml("api"), "say \"hi\"", WatchErrorCode::WatchInvalidCommand,
       "The cmd Some(\"say \\\"hi\\\"\") for the component api. Its not possible to execute",
       "Found component: \"api\"\n"},
      {"workspace not TOML", "components = [", component_toml("api"), std::nullopt,
       WatchErrorCode::WatchCanNotParseComponentSpecification, "The component {dir}/kelv.toml can not be parsed, ", ""},
      {"component not TOML", "", "name = ", std::nullopt, WatchErrorCode::WatchCanNotParseComponentSpecification,
       "The component {dir}/component.toml can not be parsed, ", ""},
      {"component fails validation", "", component_toml("api", "make", "[metadata]\nauthor = \"" + std::string(1100, 'a') + "\"\n"), std::nullopt,
       WatchErrorCode::WatchCanNotParseComponentSpecification, "The component {dir}/component.toml can not be parsed, ",
       ""},
      {"component not UTF-8", "", "name = \"\xFF\"", std::nullopt, WatchErrorCode::IoError, "", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that a kelv.toml written for one row cannot affect the next.
    TempDir d;
    if (!c.kelv_toml.empty()) write_file(d.path / "kelv.toml", c.kelv_toml);
    write_file(d.path / "component.toml", c.component_toml);
    auto r = find(d.path, c.cmd);
    ASSERT_FALSE(r) << c.name;
    const WatchError* e = &r.error();
    EXPECT_EQ(e->code(), c.code) << c.name;
    std::string prefix = c.text_prefix;
    // The folder's name is known only at run time; 5 is the length of "{dir}".
    if (auto at = prefix.find("{dir}"); at != std::string::npos) prefix.replace(at, 5, d.path.string());
    EXPECT_TRUE(e->display().starts_with(prefix)) << c.name << ": " << e->display();
    EXPECT_EQ(out.str(), c.printed) << c.name;
  }
}

}  // namespace
