/*
 * Tests how a template's command lines become steps and how those steps run. The first test
 * compares expected steps from a table and executes nothing; the second runs commands in a
 * temporary folder and judges them by the files they leave.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/commands.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

TEST(TemplateCommands, StepsPlaceholdersAndQuoting) {
  // Each single quote inside evil has to come out as '\'', which closes the quoting, adds a
  // literal quote and opens it again.
  const TemplateContext context = {{"name", "My App"}, {"port", 8080}, {"flag", true}, {"evil", "x'; rm -rf ~; '"}};
  struct Case {
    std::string execute;
    std::vector<std::string> steps;
  } cases[] = {
      {"npm init -y", {"npm init -y"}},
      {"mkdir a && cd a && touch b", {"mkdir a", "cd a", "touch b"}},
      // an answer stays one literal argument, whatever it holds
      {"echo {{name}} > out.txt", {"echo 'My App' > out.txt"}},
      {"echo {{evil}}", {"echo 'x'\\''; rm -rf ~; '\\'''"}},
      {"git commit -m \"first commit\"", {"git commit -m 'first commit'"}},
      // numbers and booleans are replaced by nothing, unknown keys stay
      {"echo {{port}}{{flag}} {{other}}", {"echo '' '{{other}}'"}},
      {"echo {{ name }}", {"echo {{ name }}"}},
      {"echo 'a  b'", {"echo 'a  b'"}},
      {"# only a comment", {}},
      {"", {}},
      {" && && ", {}},
      {"echo 'open && echo next", {"echo next"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(template_command_steps({c.execute}, context), c.steps) << c.execute;
  }
}

TEST(TemplateCommands, RunInTheFolderAndStopAtTheFirstFailure) {
  TempDir dir;
  TemplateDefinition def;
  // The exit 3 sits in the middle of the second command, so both the rest of that command and the
  // third one must stay undone.
  def.pre_command = {{"mkdir sub && cd sub && touch inner && touch outer"},
                     {"printf '%s' {{name}} > name.txt && exit 3 && touch never"},
                     {"touch later"}};
  // Unquoted, the semicolon would end the printf; name.txt holding the whole text shows that it
  // stayed one argument.
  const TemplateContext context = {{"name", "My App; ls"}};
  const fs::path folder = dir.path() / "stage" / "demo";
  auto r = run_pre_commands(def, folder, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to perform the command `exit 3` exited with code `exit status: 3`");
  // each step runs in a shell of its own: the cd did not carry over
  EXPECT_TRUE(fs::exists(folder / "inner"));
  EXPECT_TRUE(fs::exists(folder / "outer"));
  EXPECT_FALSE(fs::exists(folder / "sub" / "inner"));
  EXPECT_TRUE(fs::exists(folder / "sub"));
  EXPECT_EQ(read_file(folder / "name.txt"), "My App; ls");
  EXPECT_FALSE(fs::exists(folder / "never"));
  EXPECT_FALSE(fs::exists(folder / "later"));

  // With no commands to run, the folder and its missing parents are still created.
  TemplateDefinition none;
  const fs::path other = dir.path() / "x" / "y";
  ASSERT_TRUE(run_pre_commands(none, other, context));
  EXPECT_TRUE(fs::is_directory(other));
}

}  // namespace
}  // namespace kelv::tpl
