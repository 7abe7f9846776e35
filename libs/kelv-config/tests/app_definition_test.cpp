/*
 * Exercises parsing, validation and file lookup for application.toml. The first tests feed text
 * straight to the parser, the lookup test puts different things at the same path in a temporary
 * folder to tell the error codes apart, and the table at the end pairs small documents with an
 * expected message or a check on the loaded values. Many expectations pin exact wording and order,
 * so a change to a reader message or to the order of checks shows up here.
 */
#include "kelv-config/app_definition.h"

#include <gtest/gtest.h>

#include <fstream>

#include "document_cases.h"
#include "test_util.h"

namespace kelv::config {
namespace {

namespace fs = std::filesystem;

// Covers each optional section once and mixes the accepted forms: `PORT` is one value for all
// regions while `DB` has one per region, and the first method is written in lower case. The root
// `description` is an unknown key that must be ignored. Root keys stand before the first header,
// because TOML would otherwise assign them to that table.
const char* kApp =
    "name = \"shop\"\ncomponent_target = \"acme/shop:1.0.0\"\ndescription = \"ignored\"\n"
    "[[trigger]]\ntype = \"http\"\npath = \"/api\"\nmethod = \"get\"\n"
    "[[trigger]]\ntype = \"http\"\npath = \"/b\"\nmethod = \"POST\"\n"
    "[env]\nPORT = \"8080\"\n[env.DB]\neu = \"db-eu\"\nus = \"db-us\"\n"
    "[secrets.KEY]\nsecret_store_id = \"store\"\nid = \"key\"\n"
    "[files.cfg]\ninput_path = \"./cfg\"\n"
    "[scaling]\nregion = [\"eu\"]\nmax-parallel = 2\n[scaling.eu]\nmax-cpu = 1\n"
    "[capabilities]\nallowed-outgoing-url = [\"https://api.example\"]\n";

TEST(AppDefinition, ReadsAFullFile) {
  auto app = parse_app_definition(kApp);
  // The assertion comes before the first dereference; on failure it prints the parser's text and
  // ends the test.
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(app->name, "shop");
  // The size must be asserted first, as the next line indexes the vector without a bounds check.
  ASSERT_EQ(app->triggers.size(), 2u);
  EXPECT_EQ(app->triggers[0].get_if<Http>()->path, "/api");
  // An env entry holds either one value or a value per region, so each accessor is used on the
  // entry written in its form.
  EXPECT_EQ(*app->env->at("PORT").single(), "8080");
  EXPECT_EQ(app->env->at("DB").per_region()->at("us"), "db-us");
  EXPECT_EQ(app->secrets->at("KEY").single()->id, "key");
  EXPECT_EQ(app->files->at("cfg").single()->input_path, "./cfg");
  // `[scaling.eu]` is no fixed field of the scaling table; keys outside the known ones are taken
  // as region names and land in this map.
  EXPECT_EQ(app->scaling->region_overrides.at("eu").max_cpu, 1);
  EXPECT_EQ(app->capabilities->allowed_outgoing_url.size(), 1u);
}

TEST(AppDefinition, ReaderErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Every document here is valid TOML and fails only when it is turned into a record. The second
  // one has neither `name` nor `component_target`, and the message names `name`. In the third,
  // `[trigger]` with single brackets makes one table where a list is required. Variant names are
  // case-sensitive, so `Http` is not `http`.
  const Case cases[] = {
      {"name = \"a\"\ncomponent_target = \"b\"\n", "missing field `trigger`"},
      {"[[trigger]]\ntype = \"job\"\nallow_parallel = true\n", "missing field `name`"},
      {"name = \"a\"\ncomponent_target = \"b\"\n[trigger]\ntype = \"job\"\nallow_parallel = true\n",
       "invalid type: map, expected a sequence"},
      {"name = \"a\"\ncomponent_target = \"b\"\n[[trigger]]\ntype = \"Http\"\n", "unknown variant `Http`"},
      {"name = \"a\"\ncomponent_target = \"b\"\ntrigger = []\n[scaling]\nregion = []\nmemory = 1\n",
       "expected struct OverrideScaling"},
      {"name = \"a\"\ncomponent_target = \"b\"\ntrigger = []\n[env]\nPORT = 8080\n",
       "data did not match any variant of untagged enum EnvOrOverride"},
      {"name = \"a\"\ncomponent_target = \"b\"\ntrigger = []\ncapabilities = 1\n",
       "invalid type: integer `1`, expected struct Capabilities"},
  };
  for (const auto& c : cases) {
    auto r = parse_app_definition(c.text);
    ASSERT_FALSE(r) << c.text;
    // Looks for the expected text anywhere in the message, so wording around it may change without
    // breaking the case.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << " -> " << r.error().message();
  }
  // The counterpart of the first case above: an empty trigger list is accepted although a missing
  // key is not, and the unknown inline table `extra` does no harm.
  auto empty = parse_app_definition("name = \"a\"\ncomponent_target = \"b\"\ntrigger = []\nextra = { x = 1 }\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->triggers.empty());
}

TEST(AppDefinition, ValidationReportsEveryFault) {
  // One byte over the limit of 1024, the shortest length that must be refused; the memory text of
  // 101 bytes does the same for the limit of 100.
  std::string long_text(1025, 'x');
  std::string text = "name = \"" + long_text + "\"\ncomponent_target = \"" + long_text +
                     "\"\n[[trigger]]\ntype = \"http\"\npath = \"a\"\nmethod = \"GET\"\n"
                     "[[trigger]]\ntype = \"http\"\npath = \"b\"\nmethod = \"GET\"\n"
                     "[scaling]\nregion = [\"eu\"]\nmax-memory = \"" +
                     std::string(101, 'm') + "\"\n";
  auto r = parse_app_definition(text);
  ASSERT_FALSE(r);
  // Compares the whole text, which fixes the order of the checks: name, target, triggers, then
  // scaling. Both triggers lack the leading slash and give two identical lines, because the path
  // in the message carries no index.
  EXPECT_EQ(r.error().display(),
            "Field `name` exceeds max length of 1024\n Field `component_target` exceeds max length of 1024\n"
            " Field `triggers.http.path` does not start with char \"/\"\n"
            " Field `triggers.http.path` does not start with char \"/\"\n"
            " Field `scaling.max_memory` exceeds max length of 100");
}

// The steps share one path and depend on their order: each puts another kind of entry at
// application.toml and cleans up whatever would block the next.
TEST(AppDefinition, FileLookup) {
  testing::TempDir tmp;
  std::string folder = tmp.path().string();
  auto missing = read_app_definition("web", folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Could not find a application.toml for workspace component web.");

  // A link to a target that does not exist. The lookup has to follow the link and report the file
  // as not found, not as an I/O fault.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "application.toml");
  EXPECT_EQ(read_app_definition("web", folder).error().code(), KelvConfigErrorCode::FailedToLocateApplicationToml);
  // Removes the link itself; while it stands, no directory can be created under that name.
  fs::remove(tmp.path() / "application.toml");

  // Here the path exists but cannot be read as a file, which must give an I/O error and not a
  // failed lookup.
  fs::create_directory(tmp.path() / "application.toml");
  EXPECT_EQ(read_app_definition("web", folder).error().code(), KelvConfigErrorCode::IoError);
  fs::remove(tmp.path() / "application.toml");

  // The byte 0xff cannot occur in UTF-8, so reading the text fails before any TOML is parsed. The
  // stream is a temporary that closes at the end of the statement, so the bytes are on disk before
  // the next line reads them.
  std::ofstream(tmp.path() / "application.toml") << "name = \"\xff\"\n";
  EXPECT_EQ(read_app_definition("web", folder).error().code(), KelvConfigErrorCode::IoError);

  // Opening the stream again truncates the file, so no removal is needed between the writes from
  // here on.
  std::ofstream(tmp.path() / "application.toml") << "name = \"a\"\ncomponent_target = \"b\"\n";
  auto bad = read_app_definition("web", folder);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::KelvApplicationTomlError);
  // The reader's message is wrapped in a sentence naming the file, so the start and the inner
  // reason are checked separately.
  EXPECT_TRUE(bad.error().display().starts_with("We can't parse the application.toml. Reason: "));
  EXPECT_NE(bad.error().display().find("missing field `trigger`"), std::string::npos);

  std::ofstream(tmp.path() / "application.toml") << kApp;
  // The overload for a component takes the folder from the component, so the default-constructed
  // manifest inside plays no part.
  WorkspaceComponent component{RawComponent{}, "web", folder};
  EXPECT_EQ(read_app_definition(component)->name, "shop");

  // A folder name with pattern characters is an ordinary folder.
  fs::create_directory(tmp.path() / "[broken");
  // The bracket is left unclosed on purpose: as a pattern it would be malformed, yet as a name it
  // must work.
  std::ofstream(tmp.path() / "[broken" / "application.toml") << kApp;
  EXPECT_EQ(read_app_definition("web", folder + "/[broken")->name, "shop");
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

using testing::app_with;
using testing::Doc;
using testing::DocumentCase;
using testing::Loaded;

// `trigger = []` has to precede the header, or it would be read as a key of the scaling table.
// Plain keys in `rest` land in `[scaling]`, and `rest` may go on to open tables such as
// `[scaling.eu]`.
std::string scaled(const std::string& rest) {
  return app_with("trigger = []\n[scaling]\n" + rest);
}

// The keys and value forms of application.toml.
TEST(AppDefinition, DocumentForms) {
  // Each row gives a title, the document kind, the text and the expected message, with an empty
  // message for documents that load. Accepted rows may add a check on the loaded values. The last
  // row has no message but sets the final flag, since its text is not TOML at all.
  const DocumentCase cases[] = {
      {"name, target and one trigger only", Doc::App,
       app_with("[[trigger]]\ntype = \"long-running\"\n"), "",
       [](const Loaded& l) {
         EXPECT_EQ(l.app->triggers.size(), 1u);
         // Optional sections that the file leaves out must stay unset, not turn up as empty
         // objects.
         EXPECT_FALSE(l.app->env || l.app->secrets || l.app->files || l.app->scaling || l.app->capabilities);
       }},
      {"no trigger key", Doc::App, app_with(""), "missing field `trigger`"},
      {"required keys are named in order", Doc::App, "trigger = []\n", "missing field `name`"},
      {"trigger as an empty array", Doc::App, app_with("trigger = []\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.app->triggers.empty()); }},
      {"trigger as one table", Doc::App, app_with("[trigger]\ntype = \"long-running\"\n"),
       "invalid type: map, expected a sequence"},
      {"an env value per region and one for all; an integer fails", Doc::App,
       app_with("trigger = []\n[env]\nA = \"1\"\nB = { eu = \"x\", us = \"y\" }\nC = 5\n"),
       "data did not match any variant of untagged enum EnvOrOverride"},
      {"an override holding only max-cpu", Doc::App,
       scaled("region = [\"eu\"]\nmax-parallel = 8\n[scaling.eu]\nmax-cpu = 2\n"), "",
       [](const Loaded& l) {
         EXPECT_EQ(l.app->scaling->max_parallel, 8);
         // A failed assertion leaves only this lambda, which is enough to skip the lookup below
         // it.
         ASSERT_EQ(l.app->scaling->region_overrides.size(), 1u);
         // Comparing the whole struct also proves that the three limits not given stay unset
         // instead of inheriting values from the scaling table.
         EXPECT_EQ(l.app->scaling->region_overrides.at("eu"),
                   (OverrideScaling{std::nullopt, std::nullopt, 2, std::nullopt}));
       }},
      {"a mistyped scaling key is a region", Doc::App, scaled("region = [\"eu\"]\nmax_parallel = 4\n"),
       "invalid type: integer `4`, expected struct OverrideScaling"},
      {"scaling without region", Doc::App, scaled("max-parallel = 1\n"), "missing field `region`"},
      {"region missing is named before a bad override is read", Doc::App, scaled("eu = 5\n"),
       "missing field `region`"},
      {"region as an empty array", Doc::App, scaled("region = []\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.app->scaling->region.empty()); }},
      {"the largest max-parallel", Doc::App, scaled("region = []\nmax-parallel = 9223372036854775807\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.app->scaling->max_parallel, INT64_MAX); }},
      {"a max-parallel beyond 64 bits", Doc::App, scaled("region = []\nmax-parallel = 9223372036854775808\n"),
       "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits"},
      {"a float max-parallel", Doc::App, scaled("region = []\nmax-parallel = 1.5\n"),
       "invalid type: floating point `1.5`, expected i64"},
      {"a max-memory that is no text", Doc::App, scaled("region = []\nmax-memory = 512\n"),
       "invalid type: integer `512`, expected a string"},
      {"capabilities without the list", Doc::App, app_with("trigger = []\n[capabilities]\nother = 1\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.app->capabilities->allowed_outgoing_url.empty()); }},
      {"capabilities as an array: its first element is the list", Doc::App,
       app_with("trigger = []\ncapabilities = [[\"https://a.example\"], \"skipped\"]\n"), "",
       [](const Loaded& l) {
         // Given as an array, the record is read by position: element 0 fills the list and the
         // extra text after it is passed over.
         EXPECT_EQ(l.app->capabilities->allowed_outgoing_url, std::vector<std::string>{"https://a.example"});
       }},
      {"capabilities as an empty array", Doc::App, app_with("trigger = []\ncapabilities = []\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.app->capabilities->allowed_outgoing_url.empty()); }},
      {"unknown root keys", Doc::App, app_with("trigger = []\nversion = \"2\"\n[metadata]\nauthor = \"x\"\n"), ""},
      {"entries come out sorted", Doc::App,
       app_with("trigger = []\n[env]\nZ = \"1\"\nA = \"2\"\n[secrets]\nz = [\"s\", \"1\"]\na = [\"s\", \"2\"]\n"
                "[files]\nz = [\"./z\"]\na = [\"./a\"]\n[scaling]\nregion = []\nz = {}\na = {}\n"),
       "",
       [](const Loaded& l) {
         // The text lists Z before A, and z before a in the other tables, so a container that kept
         // file order would fail these four lines.
         EXPECT_EQ(l.app->env->begin()->first, "A");
         EXPECT_EQ(l.app->secrets->begin()->first, "a");
         EXPECT_EQ(l.app->files->begin()->first, "a");
         EXPECT_EQ(l.app->scaling->region_overrides.begin()->first, "a");
       }},
      // Keys are visited in byte order of their names, so of two faults the one whose key sorts
      // first is named, whatever the order in the file.
      {"two faults: the key sorting first is named", Doc::App,
       "name = 1\ncomponent_target = 2\ntrigger = []\n", "invalid type: integer `2`, expected a string"},
      {"field checks run after reading", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"api\"\nmethod = \"GET\"\n"),
       "Field `triggers.http.path` does not start with char \"/\""},
      {"not TOML: a key given twice", Doc::App, "name = \"a\"\nname = \"b\"\n", "", {}, true},
  };
  testing::run_document_cases(cases);
}

}  // namespace
}  // namespace kelv::config
