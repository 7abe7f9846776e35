// The default template of the repository (templates/http-js) makes a project whose build gives a
// WebAssembly component with the test tools' jco and componentize-js.
#include <gtest/gtest.h>

#include "kelv-command-template/new.h"
#include "kelv-config/component.h"
#include "support/process.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

TEST(DefaultTemplate, HttpJsProjectBuildsIntoAComponent) {
  const fs::path tools = fs::path(KELV_SOURCE_DIR) / "tests" / "tools" / "node_modules" / ".bin";
  ASSERT_TRUE(fs::exists(tools / "jco")) << "jco is missing from tests/tools: run scripts/setup";
  TempDir home;
  TempDir work;
  TempDir tmp;
  EnvGuard user("KELV_CUSTOM_USER_HOME", home.path().string());
  EnvGuard install("KELV_HOME", KELV_SOURCE_DIR);
  EnvGuard tmpdir("TMPDIR", tmp.path().string());
  // jco must be found by the prerequisite check and by the build
  EnvGuard path("PATH", tools.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  // organization, greeting, name, path, method
  Script answers("acme\nHi \"there\"\nhello-app\n\n2\n");
  NewOptions options{.template_ = "http-js", .path = work.path().string(), .use_workspace = true, .term = answers.term()};
  auto r = new_project(options);
  ASSERT_TRUE(r) << r.error().display() << answers.written();
  const fs::path project = work.path() / "hello-app";
  EXPECT_FALSE(fs::exists(project / "kelv_template.toml"));
  EXPECT_EQ(read_file(project / "application.toml"),
            "name = \"hello-app\"\ncomponent_target = \"hello-app:0.1.0\"\n\n[[trigger]]\ntype = \"http\"\n"
            "path = \"/\"\nmethod = \"POST\"\n");
  EXPECT_NE(read_file(project / "src" / "index.js").find("encode(\"Hi 'there'\\n\")"), std::string::npos);

  auto component = config::read_raw_component_file(project / "component.toml");
  ASSERT_TRUE(component) << component.error().display();
  EXPECT_EQ(component->name, "hello-app");
  auto commands = component->build.at("dev").commands();
  ASSERT_TRUE(commands) << commands.error().display();
  for (const auto& words : *commands) {
    support::process::SpawnOptions o{.program = words[0], .args = {words.begin() + 1, words.end()}, .cwd = project};
    o.out = support::process::Stream::to_file(work.path() / "build.log");
    o.err_to_out = true;
    auto st = support::process::run(o);
    ASSERT_TRUE(st && st->success()) << words[0] << "\n" << read_file(work.path() / "build.log");
  }
  const std::string wasm = read_file(project / *component->build.at("dev").wasm_path);
  ASSERT_GE(wasm.size(), 8u);
  // a component, not a core module: version 0x0d, layer 1
  EXPECT_EQ(wasm.substr(0, 8), std::string("\0asm\x0d\0\x01\0", 8));
}

}  // namespace
}  // namespace kelv::tpl
