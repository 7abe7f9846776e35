#include "kelv-config/component.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kelv-config/workspace.h"
#include "test_util.h"

namespace kelv::config {
namespace {

const char* kMinimal = "name = \"app\"\nversion = \"1.0.0\"\n[build.dev]\nbuild = \"make\"\n";

TEST(Component, MinimalFile) {
  auto c = parse_raw_component(kMinimal);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->name, "app");
  EXPECT_FALSE(c->metadata);
  EXPECT_FALSE(c->input);
  EXPECT_TRUE(c->commands.empty());
  ASSERT_EQ(c->build.count("dev"), 1u);
  EXPECT_EQ(c->build.at("dev").build, "make");
}

TEST(Component, FullFile) {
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
  EXPECT_EQ(c.build.at("prod").envs->begin()->first, "A");
  EXPECT_EQ(c.build.at("prod").wasm_path, "out.wasm");
  EXPECT_EQ(c.input->env.at("PORT").value.type(), EnvType::U16);
  EXPECT_EQ(c.input->secrets.at("KEY").type, ValueType::String);
  EXPECT_EQ(c.input->files.at("cfg").output_path, "/etc/cfg");
}

TEST(Component, ReaderErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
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
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.text << " -> " << r.error().display();
  }
}

TEST(Component, ValidationCollectsEveryMessageInWalkOrder) {
  std::string long_text(1025, 'x');
  std::string text = "name = \"" + long_text + "\"\nversion = \"" + long_text + "\"\n[commands]\ntest = \"" +
                     long_text + "\"\n[build.dev]\nbuild = \"b\"\nwasm_path = \"" + long_text +
                     "\"\n[input.env.S]\ntype = \"String\"\ndefault = \"" + long_text + "\"\n";
  auto r = parse_raw_component(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Field `name` exceeds max length of 1024\n Field `version` exceeds max length of 1024\n"
            " Field `commands.test` exceeds max length of 1024\n Field `build.dev.wasm_path` exceeds max length of "
            "1024\n Field `input.env.S` exceeds max length of 1024");
}

TEST(Component, FileReader) {
  testing::TempDir tmp;
  auto missing = read_raw_component_file(tmp.path() / "component.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), KelvConfigErrorCode::IoError);
  std::ofstream(tmp.path() / "component.toml") << "name = 5\n";
  auto bad = read_raw_component_file(tmp.path() / "component.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::KelvComponentTomlError);
  EXPECT_TRUE(
      bad.error().display().starts_with("We can't parse the component.toml. Reason: TOML parse error at line 1"));
  EXPECT_EQ(bad.error().cause_ptr(), nullptr);
}

TEST(Workspace, ReadAndWrite) {
  auto w = parse_workspace_file("components = [\"a\", \"b\"]\nextra = 1\n").value();
  EXPECT_EQ(w.components.size(), 2u);
  EXPECT_FALSE(w.metadata);
  EXPECT_TRUE(parse_workspace_file("components = []\n")->components.empty());
  auto missing = parse_workspace_file("[metadata]\nauthor = \"x\"\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `components`");

  w.components.push_back("c d");
  w.metadata = Metadata{"me", std::nullopt, "https://x", std::nullopt, std::nullopt, std::nullopt};
  std::string text = w.to_toml();
  EXPECT_LT(text.find("components"), text.find("[metadata]"));
  EXPECT_EQ(text.find("description"), std::string::npos);
  auto back = parse_workspace_file(text).value();
  EXPECT_EQ(back, w);
}

TEST(Workspace, FindComponent) {
  auto make = [](std::string name, std::string folder) {
    RawComponent c;
    c.name = std::move(name);
    return WorkspaceComponent{c, folder, folder};
  };
  std::vector<WorkspaceComponent> list{make("api", "a"), make("web", "b"), make("api", "c")};
  EXPECT_EQ(find_workspace_component(list, "web")->folder, "b");
  auto many = find_workspace_component(list, "api");
  EXPECT_EQ(many.error().code(), KelvConfigErrorCode::MultipleComponentsWithNameInWorkspace);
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
  EXPECT_EQ(load_workspace_file(path).error().code(), KelvConfigErrorCode::IoError);
  WorkspaceFile w{{"api", "web"}, std::nullopt};
  ASSERT_TRUE(save_workspace_file(path, w));
  EXPECT_EQ(load_workspace_file(path).value(), w);
  std::ofstream(path) << "components = 5\n";
  auto bad = load_workspace_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::TomlDeserializeError);
  EXPECT_NE(bad.error().display().find("invalid type: integer `5`, expected a sequence"), std::string::npos);
}

}  // namespace
}  // namespace kelv::config
