/*
 * Covers component.toml and the workspace file, from parsing text through validation to reading
 * and writing on disk. Hand-written tests come first; two tables of small documents then walk
 * through the accepted forms, the limits and the wording of errors. Reading stops at the first
 * fault and names it, whereas the checks that run afterwards collect their messages, so the
 * expected texts hold one reader error or several validation lines.
 */
#include "kelv-config/component.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kelv-config/workspace.h"
#include "document_cases.h"
#include "test_util.h"

namespace kelv::config {
namespace {

// The required keys plus one build profile; `[build.dev]` comes last because keys after a header
// belong to that table.
const char* kMinimal = "name = \"app\"\nversion = \"1.0.0\"\n[build.dev]\nbuild = \"make\"\n";

TEST(Component, MinimalFile) {
  auto c = parse_raw_component(kMinimal);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->name, "app");
  // Missing sections differ in how they show up: metadata and input are unset optionals, while
  // commands is an empty map.
  EXPECT_FALSE(c->metadata);
  EXPECT_FALSE(c->input);
  EXPECT_TRUE(c->commands.empty());
  // The count is asserted first because `at` throws on a missing key.
  ASSERT_EQ(c->build.count("dev"), 1u);
  EXPECT_EQ(c->build.at("dev").build, "make");
}

TEST(Component, FullFile) {
  // Unknown keys sit at the root and inside the build profile, and neither may disturb the
  // reading. `value()` throws if parsing fails, so no separate assertion is needed.
  auto c =
      parse_raw_component(
          "name = \"app\"\nversion = \"1\"\nunknown = 5\n"
          "[metadata]\nauthor = \"me\"\nlicenses = \"MIT\"\n"
          "[commands]\ntest = \"cargo test\"\nbuild = \"cargo build\"\n"
          "[build.prod]\nbuild = \"b\"\nwasm_path = \"out.wasm\"\nextra = 1\n[build.prod.envs]\nZ = \"1\"\nA = \"2\"\n"
          "[input.env.PORT]\ntype = \"U16\"\ndefault = 8080\n"
          "[input.secrets.KEY]\ntype = \"String\"\n[input.files.cfg]\noutput_path = \"/etc/cfg\"\n")
          .value();
  EXPECT_EQ(c.metadata->author, "me");
  EXPECT_EQ(c.commands.begin()->first, "build");  // sorted
  // Z is written before A in the text, so this holds only if the map orders its keys.
  EXPECT_EQ(c.build.at("prod").envs->begin()->first, "A");
  EXPECT_EQ(c.build.at("prod").wasm_path, "out.wasm");
  // The entry gives both a type and a default of 8080; the type must still be readable from the
  // combined value.
  EXPECT_EQ(c.input->env.at("PORT").value.type(), EnvType::U16);
  EXPECT_EQ(c.input->secrets.at("KEY").type, ValueType::String);
  EXPECT_EQ(c.input->files.at("cfg").output_path, "/etc/cfg");
}

TEST(Component, ReaderErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Under `[build]` every key is a profile, so the text `note` is reported as a wrong
  // `BuildCommand` and not skipped as unknown. The repeated `name` is refused by the TOML parser
  // itself, before any record is read.
  const Case cases[] = {
      {"name = \"a\"\nversion = \"1\"\n", "missing field `build`"},
      {"version = \"1\"\n[build.dev]\nbuild = \"x\"\n", "missing field `name`"},
      {"name = \"a\"\nversion = \"1\"\n[build]\nnote = \"x\"\n[build.dev]\nbuild = \"x\"\n",
       "invalid type: string \"x\", expected struct BuildCommand"},
      {"name = \"a\"\nversion = \"1\"\n[build.dev]\nwasm_path = \"x\"\n", "missing field `build`"},
      {"name = 1\nversion = \"1\"\n[build.dev]\nbuild = \"x\"\n", "invalid type: integer `1`, expected a string"},
      {"name = \"a\"\nname = \"b\"\n", "cannot redefine existing"},
      {"name = \"a\"\nversion = \"1\"\n[build.dev]\nbuild = \"x\"\n[input.env.A]\ndefault = 1\n",
       "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto r = parse_raw_component(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searches the full display text, because only a part of it is given in the table.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.text << " -> " << r.error().display();
  }
}

// The expected order puts commands before build although `build` sorts first, so the checks follow
// their own fixed walk and not the byte order in which keys are read.
TEST(Component, ValidationCollectsEveryMessageInWalkOrder) {
  // One byte more than the limit of 1024, used for five fields so that each yields exactly one
  // message.
  std::string long_text(1025, 'x');
  std::string text = "name = \"" + long_text + "\"\nversion = \"" + long_text + "\"\n[commands]\ntest = \"" +
                     long_text + "\"\n[build.dev]\nbuild = \"b\"\nwasm_path = \"" + long_text +
                     "\"\n[input.env.S]\ntype = \"String\"\ndefault = \"" + long_text + "\"\n";
  auto r = parse_raw_component(text);
  ASSERT_FALSE(r);
  // A whole-text comparison catches missing, extra and reordered lines. An env default is named by
  // its entry, `input.env.S`, without a `default` part.
  EXPECT_EQ(r.error().display(),
            "Field `name` exceeds max length of 1024\n Field `version` exceeds max length of 1024\n"
            " Field `commands.test` exceeds max length of 1024\n Field `build.dev.wasm_path` exceeds max length of "
            "1024\n Field `input.env.S` exceeds max length of 1024");
}

TEST(Component, FileReader) {
  testing::TempDir tmp;
  // The folder is still empty, so reading the file fails before parsing.
  auto missing = read_raw_component_file(tmp.path() / "component.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), KelvConfigErrorCode::IoError);
  // Well-formed TOML with a value of the wrong type; it still counts as a TOML error of the
  // component file and is reported with its line.
  std::ofstream(tmp.path() / "component.toml") << "name = 5\n";
  auto bad = read_raw_component_file(tmp.path() / "component.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::KelvComponentTomlError);
  EXPECT_TRUE(
      bad.error().display().starts_with("We can't parse the component.toml. Reason: TOML parse error at line 1"));
  // The reader's message is carried as text only, with no nested cause attached.
  EXPECT_EQ(bad.error().cause_ptr(), nullptr);
}

TEST(Workspace, ReadAndWrite) {
  auto w = parse_workspace_file("components = [\"a\", \"b\"]\nextra = 1\n").value();
  EXPECT_EQ(w.components.size(), 2u);
  EXPECT_FALSE(w.metadata);
  // An empty list is valid, while the next document, which lacks the key, is not.
  EXPECT_TRUE(parse_workspace_file("components = []\n")->components.empty());
  auto missing = parse_workspace_file("[metadata]\nauthor = \"x\"\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `components`");

  // A space in a name makes sure the writer quotes what it puts into the list.
  w.components.push_back("c d");
  // Two fields are set and four left out, to show that unset ones survive the round trip as unset.
  w.metadata = Metadata{"me", std::nullopt, "https://x", std::nullopt, std::nullopt, std::nullopt};
  std::string text = w.to_toml();
  // `components` has to come before the header; written after it, the key would be read back as
  // part of metadata.
  EXPECT_LT(text.find("components"), text.find("[metadata]"));
  // An unset field must leave no key behind, not even an empty one.
  EXPECT_EQ(text.find("description"), std::string::npos);
  auto back = parse_workspace_file(text).value();
  // The round trip is judged by the record, so the formatter may change its layout without
  // breaking this.
  EXPECT_EQ(back, w);
}

TEST(Workspace, FindComponent) {
  // Only the name matters to the search. The folder is set so that the results can be told apart.
  auto make = [](std::string name, std::string folder) {
    RawComponent c;
    c.name = std::move(name);
    return WorkspaceComponent{c, folder, folder};
  };
  // `api` occurs twice with another entry between, so a search that stopped at its first match
  // would miss the conflict.
  std::vector<WorkspaceComponent> list{make("api", "a"), make("web", "b"), make("api", "c")};
  // A duplicate of some other name does not spoil the search for a unique one.
  EXPECT_EQ(find_workspace_component(list, "web")->folder, "b");
  auto many = find_workspace_component(list, "api");
  EXPECT_EQ(many.error().code(), KelvConfigErrorCode::MultipleComponentsWithNameInWorkspace);
  // The comparison is exact, so a capital letter is enough to miss `web`.
  auto none = find_workspace_component(list, "Web");
  EXPECT_EQ(none.error().code(), KelvConfigErrorCode::ComponentNotFoundInWorkspace);
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

TEST(Workspace, LoadAndSaveFiles) {
  testing::TempDir tmp;
  auto path = tmp.path() / "kelv.toml";
  // The file is not there yet, which must come back as an I/O error and not as an empty workspace.
  EXPECT_EQ(load_workspace_file(path).error().code(), KelvConfigErrorCode::IoError);
  // Metadata is left unset here, so the comparison after loading also shows that saving did not
  // invent a section.
  WorkspaceFile w{{"api", "web"}, std::nullopt};
  ASSERT_TRUE(save_workspace_file(path, w));
  EXPECT_EQ(load_workspace_file(path).value(), w);
  // Replaces the saved file with valid TOML of the wrong shape. The code expected below differs
  // from the I/O one above, which lets callers tell a missing file from a bad one.
  std::ofstream(path) << "components = 5\n";
  auto bad = load_workspace_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::TomlDeserializeError);
  EXPECT_NE(bad.error().display().find("invalid type: integer `5`, expected a sequence"), std::string::npos);
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

using testing::component_with;
using testing::Doc;
using testing::DocumentCase;
using testing::Loaded;

std::string head(const std::string& name, const std::string& version, const std::string& rest = "") {
  // The empty inline table satisfies the required `build` key without adding a profile. It stands
  // before `rest`, since a table header opened there would otherwise claim it.
  return "name = \"" + name + "\"\nversion = \"" + version + "\"\nbuild = {}\n" + rest;
}
std::string env_table(std::size_t entries) {
  std::string out = "[input.env]\n";
  // Numbered names keep the entries distinct; a repeated key would be refused as TOML before the
  // count is checked.
  for (std::size_t i = 0; i < entries; ++i) out += "V" + std::to_string(i) + " = { type = \"Bool\" }\n";
  return out;
}
// Same shape as the env table, so that the rows with 101 entries differ only in the section and
// show that the count limit applies to env but not to secrets.
std::string secret_table(std::size_t entries) {
  std::string out = "[input.secrets]\n";
  for (std::size_t i = 0; i < entries; ++i) out += "S" + std::to_string(i) + " = { type = \"Bool\" }\n";
  return out;
}

// The keys and value forms of component.toml and the checks after reading.
TEST(RawComponent, DocumentForms) {
  std::string two_byte_name;
  // Makes 1024 characters but 2048 bytes, which proves that the limit counts bytes: counted by
  // characters the name would pass.
  for (int i = 0; i < 1024; ++i) two_byte_name += "é";
  // The array form lists its texts in this same order, so the comparison pins which position fills
  // which field.
  const Metadata six{"a", "d", "h", "MIT", "r", "s"};
  // The rows go in pairs around a boundary where there is one: 1024 and 1025 bytes, 100 and 101
  // env entries, six and seven array elements. An empty message marks a document that must load.
  // The final row is not valid TOML and sets the last flag in place of a message.
  const DocumentCase cases[] = {
      {"the smallest file", Doc::Component, head("c", "1"), "",
       [](const Loaded& l) {
         // The two optionals are joined with `||`, so the check fails if either section was
         // created.
         EXPECT_FALSE(l.component->metadata || l.component->input);
         EXPECT_TRUE(l.component->commands.empty() && l.component->build.empty());
       }},
      {"no build", Doc::Component, "name = \"c\"\nversion = \"1\"\n[commands]\nt = \"x\"\n", "missing field `build`"},
      {"required keys named in order", Doc::Component, "build = {}\n", "missing field `name`"},
      {"unknown keys at the root, in metadata and in input", Doc::Component,
       head("c", "1", "description = \"x\"\n[metadata]\nauthor = \"a\"\nmascot = \"b\"\n[input]\nextra = 1\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->metadata->author, "a"); }},
      {"a build key holding a text is a profile", Doc::Component,
       "name = \"c\"\nversion = \"1\"\n[build]\nbuild = \"make\"\n",
       "invalid type: string \"make\", expected struct BuildCommand"},
      {"build that is no table", Doc::Component, "name = \"c\"\nversion = \"1\"\nbuild = [1]\n",
       "invalid type: sequence, expected a map"},
      {"two profiles, in name order", Doc::Component,
       "name = \"c\"\nversion = \"1\"\n[build.prod]\nbuild = \"p\"\n[build.dev]\nbuild = \"d\"\n", "",
       [](const Loaded& l) {
         // Guards the dereference of `begin()` below, which is undefined on an empty map.
         ASSERT_EQ(l.component->build.size(), 2u);
         EXPECT_EQ(l.component->build.begin()->first, "dev");
       }},
      {"input with only env", Doc::Component, component_with("[input.env]\nA = { type = \"Bool\" }\n"), "",
       [](const Loaded& l) {
         EXPECT_EQ(l.component->input->env.size(), 1u);
         // Once the input table exists, the sections it leaves out are empty maps and not unset
         // values.
         EXPECT_TRUE(l.component->input->secrets.empty() && l.component->input->files.empty());
       }},
      {"an empty input table", Doc::Component, component_with("input = {}\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input, Input{}); }},
      {"input as an array", Doc::Component, component_with("input = []\n"),
       "invalid type: sequence, expected struct Input"},
      {"a name of 1024 bytes", Doc::Component, head(std::string(1024, 'n'), "1"), ""},
      {"a name of 1025 bytes", Doc::Component, head(std::string(1025, 'n'), "1"),
       "Field `name` exceeds max length of 1024"},
      {"a name of 1024 two-byte characters", Doc::Component, head(two_byte_name, "1"),
       "Field `name` exceeds max length of 1024"},
      {"name and version too long, name first", Doc::Component,
       head(std::string(1025, 'n'), std::string(1025, 'v')),
       "Field `name` exceeds max length of 1024\n Field `version` exceeds max length of 1024"},
      {"100 env entries", Doc::Component, head("c", "1", env_table(100)), ""},
      {"101 env entries", Doc::Component, head("c", "1", env_table(101)),
       "Field `input.env` cannot contain more than 100 entries"},
      {"101 secrets", Doc::Component, head("c", "1", secret_table(101)), ""},
      {"metadata inline and as a section read alike", Doc::Component,
       head("c", "1", "metadata = { author = \"me\" }\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->metadata, parse_raw_component(head("c", "1", "[metadata]\nauthor = \"me\"\n"))->metadata); }},
      {"metadata as an array of two texts", Doc::Component, head("c", "1", "metadata = [\"a\", \"d\"]\n"),
       "invalid length 2, expected struct Metadata with 6 elements"},
      {"metadata as an array of six texts", Doc::Component,
       head("c", "1", "metadata = [\"a\", \"d\", \"h\", \"MIT\", \"r\", \"s\"]\n"), "",
       [six](const Loaded& l) { EXPECT_EQ(l.component->metadata, six); }},
      {"metadata as an array of seven texts", Doc::Component,
       head("c", "1", "metadata = [\"a\", \"d\", \"h\", \"MIT\", \"r\", \"s\", \"x\"]\n"),
       "invalid length 7, expected 6 elements in sequence"},
      {"metadata as a text", Doc::Component, head("c", "1", "metadata = \"me\"\n"),
       "invalid type: string \"me\", expected struct Metadata"},
      {"a metadata field that is no text", Doc::Component, head("c", "1", "[metadata]\nauthor = 1\n"),
       "invalid type: integer `1`, expected a string"},
      {"commands sorted by name", Doc::Component, head("c", "1", "[commands]\ntest = \"t\"\nbuild = \"b\"\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->commands.begin()->first, "build"); }},
      {"an empty commands table", Doc::Component, head("c", "1", "commands = {}\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.component->commands.empty()); }},
      {"a command that is a table", Doc::Component, head("c", "1", "[commands.test]\nrun = \"t\"\n"),
       "invalid type: map, expected a string"},
      // Keys are visited in byte order: `build` sorts before `version`.
      {"two faults: the key sorting first is named", Doc::Component, "version = 2\nname = \"c\"\nbuild = 1\n",
       "invalid type: integer `1`, expected a map"},
      {"not TOML: a bare word as a value", Doc::Component, "name = c\n", "", {}, true},
  };
  testing::run_document_cases(cases);
}

// Edge cases of the component manifest that the forms above leave out: the two-message example,
// the count message followed by the length messages of the same map, profiles other than dev and
// prod, keys the records do not define, and a one-key type table.
TEST(RawComponent, ManifestEdgeCases) {
  std::string long_string_env = "[input.env]\n";
  // Builds V100 to V200. Starting at 100 gives names of equal width, so that byte order matches
  // number order; with V99 among them, V100 would sort first. Only the first two entries get a
  // default, each of 1025 bytes.
  for (int i = 0; i < 101; ++i) {
    long_string_env += "V" + std::to_string(100 + i) + " = { type = \"" + (i < 2 ? "String\", default = \"" +
                                                                                     std::string(1025, 's') + "\""
                                                                               : std::string("Bool\"")) +
                       " }\n";
  }
  // In the env row the count message comes once, followed by one length message for each of the
  // two long defaults: going over the count does not end the check of that map. The first row uses
  // lengths far above the limit, 1500 and 2000, and expects the same wording as one byte too many.
  const DocumentCase cases[] = {
      {"a long name and a long build text: two messages in rule order", Doc::Component,
       "name = \"" + std::string(1500, 'n') + "\"\nversion = \"1\"\n[build.dev]\nbuild = \"" + std::string(2000, 'b') +
           "\"\n",
       "Field `name` exceeds max length of 1024\n Field `build.dev.build` exceeds max length of 1024"},
      {"a long value of a profile's envs", Doc::Component,
       "name = \"c\"\nversion = \"1\"\n[build.dev]\nbuild = \"b\"\n[build.dev.envs]\nA = \"a\"\nB = \"" +
           std::string(1025, 'x') + "\"\n",
       "Field `build.dev.envs.B` exceeds max length of 1024"},
      {"101 env entries: the count once, then each long String default", Doc::Component,
       head("c", "1", long_string_env),
       "Field `input.env` cannot contain more than 100 entries\n Field `input.env.V100` exceeds max length of 1024\n"
       " Field `input.env.V101` exceeds max length of 1024"},
      {"profiles other than dev and prod", Doc::Component,
       "name = \"c\"\nversion = \"1\"\n[build.release]\nbuild = \"r\"\n", "",
       [](const Loaded& l) { EXPECT_EQ(l.component->build.count("release"), 1u); }},
      {"a trigger table, an owner key and a description in an env entry are ignored", Doc::Component,
       head("c", "1",
            "[[trigger]]\ntype = \"http\"\npath = \"/\"\n[metadata]\nowner = \"o\"\n[input.env.A]\ntype = \"U8\"\n"
            "description = \"d\"\n"),
       "",
       [](const Loaded& l) {
         // A `[metadata]` section holding only an unknown key still counts as present, with all
         // its fields unset.
         EXPECT_EQ(l.component->metadata, Metadata{});
         // The extra `description` in the entry must not turn it into another form or drop its
         // type.
         EXPECT_EQ(l.component->input->env.at("A").value.type(), EnvType::U8);
       }},
      {"licenses is one text", Doc::Component, head("c", "1", "[metadata]\nlicenses = [\"MIT\"]\n"),
       "invalid type: sequence, expected a string"},
      {"a one-key type table stays accepted", Doc::Component, head("c", "1", "[input.env.A]\ntype = { U16 = {} }\n"),
       "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input->env.at("A").value, EnvValue(EnvType::U16)); }},
      {"a secret type outside the list names the secrets' order", Doc::Component,
       head("c", "1", "[input.secrets.S]\ntype = \"Text\"\n"),
       "unknown variant `Text`, expected one of `S8`, `S16`, `S32`, `S64`, `U8`, `U16`, `U32`, `U64`, `F32`, `F64`, "
       "`Char`, `String`, `Bool`"},
      {"an F32 default of 1 and a Char default of one character", Doc::Component,
       head("c", "1", "[input.env.F]\ntype = \"F32\"\ndefault = 1\n[input.env.C]\ntype = \"Char\"\ndefault = \"a\"\n"),
       "",
       [](const Loaded& l) {
         // The file gives the integer 1, which has to be converted to a float for an F32 entry; an
         // exact comparison is fine because 1 has an exact float value.
         EXPECT_EQ(l.component->input->env.at("F").value, EnvValue::with_default(EnvScalar(1.0f)));
         // A one-character text becomes a single code point, not a string of length one.
         EXPECT_EQ(l.component->input->env.at("C").value, EnvValue::with_default(EnvScalar(char32_t{U'a'})));
       }},
  };
  testing::run_document_cases(cases);
}

}  // namespace
}  // namespace kelv::config
