/*
 * Renders single files from small template folders on disk with test_template and checks the
 * output, the questions asked and the error of each failure. Script lines answer the manifest's
 * title first and the package name second.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/test_template.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

TEST(TestTemplate, FindsTheManifestUpwardsAndRendersOneFile) {
  TempDir dir;
  const fs::path root = dir.path() / "tpl";
  write_file(root / "kelv_template.toml", "[[variable]]\nkey = \"title\"\n");
  write_file(root / "index.html", "<h1>{{ title }}</h1>");
  write_file(root / "sub" / "page.txt", "{{ name }}: {{ title }}");
  // The first case shows HTML escaping: the title a<b comes out as a&lt;b. The second starts in
  // sub, which has no manifest, so the one in its parent is used.
  struct Case {
    std::string file;
    fs::path folder;
    std::string answers;
    std::string output;
  } cases[] = {
      {"index.html", root, "a<b\ndemo\n", "Output:\n<h1>a&lt;b</h1>\n"},
      {"page.txt", root / "sub", "T\ndemo\n", "Output:\ndemo: T\n"},
  };
  for (const auto& c : cases) {
    Script s(c.answers);
    Capture out;
    auto r = test_template(c.file, c.folder.string(), s.term(), out.file);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(out.text(), c.output);
    EXPECT_NE(s.written().find("Package name"), std::string::npos);
  }

  // Failures: the named file is not there (after the questions), a broken file beside it, no
  // manifest, a manifest that does not read (before any question).
  Script s("t\ndemo\n");
  Capture out;
  auto missing = test_template("nope.txt", root.string(), s.term(), out.file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), TemplateErrorCode::TemplateEngineError);
  EXPECT_NE(s.written().find("Package name"), std::string::npos);
  EXPECT_EQ(out.text(), "");

  // Written only now because every file in the folder is parsed: from here on even index.html,
  // itself well formed, cannot be rendered from root.
  write_file(root / "broken.txt", "{{ unclosed");
  Script again("t\ndemo\n");
  auto broken = test_template("index.html", root.string(), again.term(), out.file);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), TemplateErrorCode::TemplateEngineError);
  EXPECT_NE(broken.error().display().find("broken.txt"), std::string::npos) << broken.error().display();

  // The search climbs and never descends, so the manifest in tpl below is not found. The used-up
  // Script will do, since this call fails before it asks anything.
  auto none = test_template("x", dir.path().string(), s.term(), out.file);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No kelv_template.toml in " + dir.path().string() + " or its parent folders");

  // The table header lacks its second closing bracket, so TOML parsing fails.
  write_file(dir.path() / "bad" / "kelv_template.toml", "[[variable]\n");
  Script quiet("");
  auto bad = test_template("x", (dir.path() / "bad").string(), quiet.term(), out.file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), TemplateErrorCode::TomlDeserializeError);
  EXPECT_EQ(quiet.written(), "");
}

}  // namespace
}  // namespace kelv::tpl
