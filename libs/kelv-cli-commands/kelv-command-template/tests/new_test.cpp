/*
 * Tests the making of a project from a template, first as a whole through new_project, then in
 * parts: merging package.json, adding to the workspace file and checking the project folder.
 * NewRun gives each test its own homes, work folder and TMPDIR, so that a staging folder left
 * behind can be seen. A Script supplies the answers, one line per question in the order asked, and
 * keeps what was shown. Failed runs are checked for what they leave on disk as closely as good
 * ones.
 */
#include <gtest/gtest.h>

#include "internal.h"
#include "kelv-command-template/new.h"
#include "kelv-config/workspace.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// A template that shows every rendering rule at once.
void write_web_template(const fs::path& dir, const std::string& pre_command) {
  // The questions come as title, name, http_trigger_path: "name" is added by the loader, and the
  // path variable is moved to the end. The scripted answers depend on this order. The command is
  // pasted into a quoted TOML string, so a caller has to escape its quotes.
  write_file(dir / "kelv_template.toml",
             "[[variable]]\nkey = \"title\"\n\n[[variable]]\nkey = \"http_trigger_path\"\nvalue = \"/app/*\"\n\n"
             "[[pre-command]]\nexecute = \"" + pre_command + "\"\n");
  // File names are rendered like contents: with the name "demo" this becomes src/demo.txt.
  write_file(dir / "src" / "{{name}}.txt", "{{ title }}");
  // The same text goes into an .html and a .txt file because only the first is escaped: "A <b>"
  // becomes "A &lt;b&gt;" here and stays as it is in notes.txt.
  write_file(dir / "index.html", "<p>{{ title }}</p>");
  write_file(dir / "notes.txt", "{{ title }}");
  write_file(dir / "base.html", "<main>{% block body %}{% endblock %}</main>");
  // Extending and including both name files from the template's root, so rendering one file has to
  // be able to load the others.
  write_file(dir / "page.html", "{% extends \"base.html\" %}{% block body %}{% include \"part.txt\" %}{% endblock %}");
  write_file(dir / "part.txt", "part of {{ name }}");
  // Laid over the package.json that the pre-command creates. "a" is in both with different
  // versions, to show which side wins.
  write_file(dir / "package.kelv.json",
             R"({"scripts": {"build": "kelv build", "build:frontend": "ignored"}, "devDependencies": {"a": "9", "b": "2"}})");
  write_file(dir / ".env", "NAME={{ name }}");
  write_file(dir / ".kelvignore", "secret.txt\n");
  // Uses a variable that no question defines. The file has to be skipped because of .kelvignore,
  // not rendered.
  write_file(dir / "secret.txt", "{{ undefined_here }}");
  fs::create_directories(dir / "empty");
}

// The backslashes are for the TOML string; the shell sees plain quotes. The space after "vite
// build" is kept on purpose and shows up in the merged script.
constexpr const char* kMakePackage =
    R"(printf '%s' '{\"scripts\":{\"build\":\"vite build \",\"dev\":\"vite\"},\"devDependencies\":{\"a\":\"1\"}}' > package.json)";

struct NewRun : ::testing::Test {
  Homes homes;
  TempDir work;
  TempDir tmp;
  // Must stay below tmp, whose path it reads when it is built.
  EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  fs::path target() const { return work.path() / "ws"; }
  // TMPDIR points to tmp, so after a run anything found there is a staging folder that was not
  // removed.
  bool staging_left() const { return !fs::is_empty(tmp.path()); }
};

TEST_F(NewRun, TemplateRoadRendersCopiesAndEntersTheWorkspace) {
  write_web_template(homes.defaults() / "web", kMakePackage);
  Script answers("A <b>\ndemo\n\n");
  NewOptions options{.template_ = "WEB", .path = target().string(), .use_workspace = true, .term = answers.term()};
  auto r = new_project(options);
  ASSERT_TRUE(r) << r.error().display();
  const fs::path p = target() / "demo";
  EXPECT_EQ(read_file(p / "src" / "demo.txt"), "A <b>");
  EXPECT_EQ(read_file(p / "notes.txt"), "A <b>");
  EXPECT_EQ(read_file(p / "index.html"), "<p>A &lt;b&gt;</p>");
  EXPECT_EQ(read_file(p / "page.html"), "<main>part of demo</main>");
  EXPECT_EQ(read_file(p / ".env"), "NAME=demo");
  // The generated "build" moves to "build:frontend" and gets the trigger path without its "*":
  // "vite build " plus " --base /app/" gives the double space. The overlay's "build" takes the
  // free place, while its own "build:frontend" is not used. For dependencies the existing "a": "1"
  // wins and the missing "b" is added. Keys come out sorted.
  EXPECT_EQ(read_file(p / "package.json"), R"({
  "devDependencies": {
    "a": "1",
    "b": "2"
  },
  "scripts": {
    "build": "kelv build",
    "build:frontend": "vite build  --base /app/",
    "dev": "vite"
  }
})");
  // The overlay is used up by the merge and does not reach the project.
  EXPECT_FALSE(fs::exists(p / "package.kelv.json"));
  EXPECT_FALSE(fs::exists(p / "secret.txt"));
  // Folders without files are not carried over.
  EXPECT_FALSE(fs::exists(p / "empty"));
  EXPECT_TRUE(fs::exists(p / "kelv_template.toml"));  // rendered like any file unless ignored
  auto workspace = config::parse_workspace_file(read_file(target() / "kelv.toml"));
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->components, std::vector<std::string>{"demo"});
  EXPECT_FALSE(staging_left());
  // "title" has no description, so its prompt is made from the key. "name" shows the description
  // that the loader gave it.
  EXPECT_NE(answers.written().find("Input a string for value title, (Required)"), std::string::npos);
  EXPECT_NE(answers.written().find("Package name, (Required)"), std::string::npos);
}

TEST_F(NewRun, FailuresLeaveNothingBehind) {
  // The failures come at different points: before the first question, at the folder check, in the
  // pre-command and at the name. The chained command stops at its first failing part, and the
  // error names that part, "exit 3", not the whole line.
  struct Case {
    std::string name;
    std::string pre_command;
    std::string answers;
    bool project_exists;
    bool check_tty;
    std::string error;
  } cases[] = {
      {"no terminal", "true", "", false, true, "IO error: not a terminal"},
      {"existing folder without force", "true", "t\ndemo\n\n", true, false,
       "Missing parameter `force` or interactive prompt"},
      {"failing pre-command", "true && exit 3 && touch never", "t\ndemo\n\n", false, false,
       "Failed to perform the command `exit 3` exited with code `exit status: 3`"},
      {"project name that is a path", "true", "t\n..\n\n", false, false,
       "The project name `..` is not a plain folder name (not empty, \".\" or \"..\", without \"/\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one fixture, so both folders are cleared first. Otherwise a project from
    // one case could decide the next.
    fs::remove_all(homes.defaults());
    fs::remove_all(target());
    write_web_template(homes.defaults() / "web", c.pre_command);
    if (c.project_exists) write_file(target() / "demo" / "mine.txt", "keep");
    Script answers(c.answers);
    auto term = answers.term();
    term.check_tty = c.check_tty;
    // The terminal check needs a real stream, so the scripted input is replaced. The case expects
    // the test's standard input not to be a terminal.
    if (c.check_tty) term.in = stdin;
    NewOptions options{.template_ = "web", .path = target().string(), .use_workspace = true, .term = term};
    auto r = new_project(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(staging_left());
    // The workspace flag is set in these runs, so this shows that a failed run does not get as far
    // as writing kelv.toml.
    EXPECT_FALSE(fs::exists(target() / "kelv.toml"));
    if (c.project_exists) {
      EXPECT_EQ(read_file(target() / "demo" / "mine.txt"), "keep");
    } else {
      EXPECT_FALSE(fs::exists(target() / "demo"));
      EXPECT_FALSE(fs::exists(target() / ".."  / "index.html"));
    }
  }
}

TEST_F(NewRun, ForceReplacesFilesAndKeepsOthers) {
  write_web_template(homes.defaults() / "web", "true");
  write_file(target() / "demo" / "notes.txt", "old");
  // Not part of the template, so force must leave it alone: the new files are laid over the
  // folder, which is not emptied first.
  write_file(target() / "demo" / "mine.txt", "keep");
  Script answers("new\ndemo\n\n");
  NewOptions options{.template_ = "web", .path = target().string(), .force = true, .term = answers.term()};
  auto r = new_project(options);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(target() / "demo" / "notes.txt"), "new");
  EXPECT_EQ(read_file(target() / "demo" / "mine.txt"), "keep");
  // The workspace flag is off here, so no kelv.toml may appear.
  EXPECT_FALSE(fs::exists(target() / "kelv.toml"));
}

TEST_F(NewRun, TemplateLookupOrderAndMissingTemplates) {
  // The same name in both folders: the one under KELV_HOME wins.
  write_file(homes.defaults() / "web" / "kelv_template.toml", "");
  write_file(homes.defaults() / "web" / "who.txt", "default");
  write_file(homes.installed() / "web" / "kelv_template.toml", "");
  write_file(homes.installed() / "web" / "who.txt", "installed");
  // With an empty manifest the package name is the single question.
  Script answers("demo\n");
  auto r = new_project({.template_ = "web", .path = target().string(), .term = answers.term()});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(target() / "demo" / "who.txt"), "default");

  // The one scripted answer is already used up, so the lookup has to fail before any question is
  // asked.
  auto missing = new_project({.template_ = "nope", .path = target().string(), .term = answers.term()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No template matching nope is installed");
  EXPECT_FALSE(staging_left());

  // The default folder cannot be located now. The run fails even though the other folder also
  // holds a "web".
  EnvGuard no_home("KELV_HOME", std::nullopt);
  auto no_dir = new_project({.template_ = "web", .path = target().string(), .term = answers.term()});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().display(), "Missing KELV_HOME env");
  EXPECT_EQ(no_dir.error().code(), TemplateErrorCode::KelvDirError);
}

TEST_F(NewRun, SelectionWithoutTemplatesFails) {
  auto r = new_project({.path = target().string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No templates is installed. See Kelv template install command");
  EXPECT_FALSE(staging_left());
  // The failure comes before anything is created, so not even the target folder exists.
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(NewRun, SelectionListsUserTemplatesFirst) {
  write_file(homes.installed() / "pack" / "api" / "kelv_template.toml", "");
  write_file(homes.defaults() / "web" / "kelv_template.toml", "");
  write_file(homes.defaults() / "web" / "a.txt", "{{ name }}");
  Script answers("2\ndemo\n");
  // A template and a specification given together settle nothing, so the menu is shown and neither
  // "x" nor "y" is looked up. Answer 2 is "web", because the installed pack/api comes first.
  auto r = new_project({.template_ = "x", .specification = "y", .path = target().string(), .term = answers.term()});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(target() / "demo" / "a.txt"), "demo");
  const std::string shown = answers.written();
  EXPECT_NE(shown.find("Select template: "), std::string::npos);
  EXPECT_LT(shown.find("pack/api"), shown.find("web"));
  EXPECT_NE(shown.find("openapi-specification"), std::string::npos);
}

TEST(MergePackageJson, Rules) {
  // The trigger is used for a vite build command alone. None of these cases has one, so "/" leaves
  // no trace in the results.
  struct Case {
    std::string existing, overlay, trigger, expected;
  } cases[] = {
      // a top-level array comes back as read
      {"[1, 2]", "{}", "/", "[1, 2]"},
      // no scripts: none added, devDependencies still merged
      {R"({"devDependencies": {"x": "1"}})", R"({"scripts": {"a": "b"}, "devDependencies": {"x": "2", "y": "3"}})", "/",
       "{\n  \"devDependencies\": {\n    \"x\": \"1\",\n    \"y\": \"3\"\n  }\n}"},
      // a build that is not vite's moves as it is
      {R"({"scripts": {"build": 5}})", "{}", "/", "{\n  \"scripts\": {\n    \"build:frontend\": 5\n  }\n}"},
      {R"({"z": 1, "a": {"d": 1, "c": 2}})", "{}", "/", "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"z\": 1\n}"},
  };
  for (const auto& c : cases) {
    auto r = merge_package_json(c.existing, c.overlay, c.trigger);
    ASSERT_TRUE(r) << c.existing;
    EXPECT_EQ(*r, c.expected);
  }
  auto bad = merge_package_json("{", "{}", "/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), TemplateErrorCode::FailedMergingPackageJson);
  // Just the frame around the parser's own message is fixed. Of the inner text the test asks for
  // no more than the line number.
  const std::string prefix =
      "Failed merging the template package.json together with the selected frontend-template. Error: `";
  EXPECT_TRUE(bad.error().display().starts_with(prefix) && bad.error().display().ends_with("`"))
      << bad.error().display();
  EXPECT_NE(bad.error().display().find("line 1"), std::string::npos);
}

TEST(Workspace, EntryGoesIntoTheFilesOwnText) {
  // The entry is inserted into the text as it stands, so comments, spacing and other keys survive.
  // In the multi-line case it follows "b" on the same line, and the last entry then has no comma
  // after it.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"# mine\ncomponents = [] # none yet\nother = 1\n", "# mine\ncomponents = [\"apps/demo\"] # none yet\nother = 1\n"},
      {"components = [\n  \"a\", # first\n  \"b\",\n]\n[metadata]\nauthor = \"me\"\n",
       "components = [\n  \"a\", # first\n  \"b\", \"apps/demo\"\n]\n[metadata]\nauthor = \"me\"\n"},
      {"components = [\"a\"]\n", "components = [\"a\", \"apps/demo\"]\n"},
  };
  for (const auto& c : cases) {
    auto r = append_to_components(c.text, "apps/demo");
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected);
  }
  // A components key inside another table does not count as the workspace's list, so the call
  // fails and nothing is edited there.
  EXPECT_FALSE(append_to_components("[metadata]\ncomponents = []\n", "x"));
}

TEST(Workspace, FoundUpToThreeLevelsAboveAndNotAddedTwice) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "kelv.toml", "# workspace\ncomponents = []\n");
  // kelv.toml lies two levels above the target folder. The entry is the path from the file's
  // folder to the project, hence "apps/web/demo".
  NewProjectContext ctx{.name = "demo", .target_folder = root / "apps" / "web", .use_workspace = true};
  ASSERT_TRUE(add_component_to_workspace(ctx));
  // Repeating the call succeeds but adds no second entry.
  ASSERT_TRUE(add_component_to_workspace(ctx));
  EXPECT_EQ(read_file(root / "kelv.toml"), "# workspace\ncomponents = [\"apps/web/demo\"]\n");

  // Four levels up is too far: a new kelv.toml in the target folder.
  NewProjectContext far{.name = "demo", .target_folder = root / "a" / "b" / "c" / "d", .use_workspace = true};
  // The new kelv.toml is written into this folder, so the folder has to exist first.
  fs::create_directories(far.target_folder);
  ASSERT_TRUE(add_component_to_workspace(far));
  auto written = config::parse_workspace_file(read_file(far.target_folder / "kelv.toml"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->components, std::vector<std::string>{"demo"});

  // Without the flag nothing is read or written.
  NewProjectContext off{.name = "x", .target_folder = root, .use_workspace = false};
  // Text that cannot be parsed shows that the file is not read: with the flag off the call
  // succeeds, and with it on the same context fails.
  write_file(root / "kelv.toml", "not toml [");
  EXPECT_TRUE(add_component_to_workspace(off));
  EXPECT_EQ(read_file(root / "kelv.toml"), "not toml [");
  off.use_workspace = true;
  auto bad = add_component_to_workspace(off);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), TemplateErrorCode::TomlDeserializeError);
}

TEST(PrepareProjectFolder, ExistingFolderRule) {
  TempDir dir;
  // No "demo" exists yet, so the call returns the place in the staging folder and leaves overwrite
  // unset.
  NewProjectContext ctx{.target_folder = dir.path(), .staging_folder = dir.path() / "stage"};
  auto absent = prepare_project_folder(ctx, "demo", false, false);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, dir.path() / "stage" / "demo");
  EXPECT_FALSE(ctx.overwrite);

  write_file(dir.path() / "demo", "a plain file counts as the folder");
  EXPECT_EQ(prepare_project_folder(ctx, "demo", false, false).error().display(),
            "Missing parameter `force` or interactive prompt");
  // "1" does not count as a yes. The refusal has its own message, unlike the missing "force"
  // reported when the user cannot be asked.
  Script no("1\n");
  auto refused = prepare_project_folder(ctx, "demo", true, false, no.term());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unable to create " + (dir.path() / "demo").string() + " because it already exists");
  EXPECT_NE(no.written().find("Folder " + (dir.path() / "demo").string() +
                              " already exists, do you want to overwrite it?"),
            std::string::npos);
  Script yes("yes\n");
  ASSERT_TRUE(prepare_project_folder(ctx, "demo", true, false, yes.term()));
  // The consent is kept in the context, not returned, so later steps can read it there.
  EXPECT_TRUE(ctx.overwrite);
  // A fresh context, because ctx already has overwrite set and could not show that force sets it.
  NewProjectContext forced{.target_folder = dir.path(), .staging_folder = dir.path() / "stage"};
  ASSERT_TRUE(prepare_project_folder(forced, "demo", false, true));
  EXPECT_TRUE(forced.overwrite);
  // Force does not lift the name rule: these are not plain folder names, so joined to the target
  // or staging folder they would not give a folder directly inside it.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(prepare_project_folder(ctx, name, false, true).error().code(), TemplateErrorCode::InvalidInput) << name;
  }
}

}  // namespace
}  // namespace kelv::tpl
