/*
 * Feeds manifest texts to load_template_definition and checks the definition or the error that
 * comes back. The tests go from an empty file, through added and reordered variables and the array
 * spelling of the structs, to texts that must be refused. load_text carries each text through a
 * file, because the loader takes a path.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/manifest.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// Keeps the stored order, since the order of the variables is part of what the tests compare.
std::vector<std::string> keys(const TemplateDefinition& d) {
  std::vector<std::string> out;
  for (const auto& v : d.variable) out.push_back(v.key);
  return out;
}

Result<TemplateDefinition> load_text(const std::string& text) {
  TempDir dir;
  write_file(dir.path() / "kelv_template.toml", text);
  return load_template_definition(dir.path() / "kelv_template.toml");
}

TEST(Manifest, EmptyFileHasOnlyTheNameVariable) {
  auto d = load_text("");
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_EQ(d->variable.size(), 1u);
  // A manifest need not declare "name": the loader adds it, with this description.
  EXPECT_EQ(d->variable[0], (TemplateVariable{.key = "name", .desc = "Package name"}));
  EXPECT_TRUE(d->dependency.empty() && d->required_rust_targets.empty() && d->required_envs.empty());
  EXPECT_TRUE(d->pre_command.empty());
  EXPECT_FALSE(d->requires_wasi_sdk);
}

TEST(Manifest, VariableOrderAndHttpVariables) {
  // The HTTP variables come first on purpose, and the unknown keys at the root and inside a
  // variable must be skipped without an error.
  auto d = load_text(R"(
unknown_root = 1
[[variable]]
key = "http_trigger_path"
[[variable]]
key = "http_trigger_method"
value = "GET"
[[variable]]
key = "a"
extra = "ignored"
[[variable]]
key = "name"
desc = "Project"
)");
  ASSERT_TRUE(d) << d.error().display();
  // The HTTP variables move to the end, path before method, and the others keep their order: path,
  // method, a, name becomes a, name, path, method.
  EXPECT_EQ(keys(*d), (std::vector<std::string>{"a", "name", "http_trigger_path", "http_trigger_method"}));
  // A declared "name" keeps its own description and is not added a second time.
  EXPECT_EQ(d->variable[1].desc, "Project");
  EXPECT_EQ(d->variable[2].required_prefix, "/");
  // The file gives the value "GET" but no arr. The loader fills in the list of methods and the
  // single value is gone.
  const auto& method = d->variable[3];
  EXPECT_FALSE(method.value);
  ASSERT_TRUE(method.arr);
  std::vector<VariableValue> methods;
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "ALL"}) methods.emplace_back(std::string(m));
  EXPECT_EQ(*method.arr, methods);

  // Here the method brings its own arr and the path its own prefix. Both are kept, and so is the
  // value "POST". The missing "name" is put before the two.
  auto own = load_text(
      "[[variable]]\nkey = \"http_trigger_method\"\nvalue = \"POST\"\narr = [\"POST\"]\n"
      "[[variable]]\nkey = \"http_trigger_path\"\nrequired_prefix = \"/api\"\n");
  ASSERT_TRUE(own);
  EXPECT_EQ(keys(*own), (std::vector<std::string>{"name", "http_trigger_path", "http_trigger_method"}));
  EXPECT_EQ(own->variable[1].required_prefix, "/api");
  EXPECT_EQ(own->variable[2].value, VariableValue(std::string("POST")));
}

TEST(Manifest, ValuesTypesAndArrayForms) {
  // Structs may be written as arrays in field order. The first variable begins with key, value,
  // arr and var_type, and its tenth item, "extra", lies past the 9 fields and is ignored. A
  // var_type can be a plain name or a table with one key holding an empty table or an empty array.
  auto arrays = load_text(R"(
required_rust_targets = ["wasm32-wasip2"]
required_envs = ["TOKEN"]
requires_wasi_sdk = true
variable = [["k", 8080, [1, "two", true, 2.5], "Int", "d", true, false, "p", "s", "extra"], {key = "f", value = 1.0, var_type = {Float = {}}}, {key = "b", var_type = {Bool = []}}]
dependency = [["node", ">=18", "get node"]]
pre-command = [["npm init -y"]]
)");
  ASSERT_TRUE(arrays) << arrays.error().display();
  const auto& k = arrays->variable[0];
  EXPECT_EQ(k.value, VariableValue(std::int64_t{8080}));
  // One list may mix kinds, and each item keeps its own: 1 stays an integer and 2.5 a float.
  EXPECT_EQ(*k.arr, (std::vector<VariableValue>{std::int64_t{1}, std::string("two"), true, 2.5}));
  EXPECT_EQ(k.var_type, VariableType::Int);
  EXPECT_TRUE(k.optional);
  EXPECT_EQ(k.required_suffix, "s");
  // A float with no fraction is not turned into an integer.
  EXPECT_EQ(arrays->variable[1].value, VariableValue(1.0));
  EXPECT_EQ(arrays->variable[1].var_type, VariableType::Float);
  EXPECT_EQ(arrays->variable[2].var_type, VariableType::Bool);
  EXPECT_EQ(arrays->dependency[0], (RequiredDependency{"node", ">=18", "get node"}));
  EXPECT_EQ(arrays->pre_command[0].execute, "npm init -y");
  EXPECT_TRUE(arrays->requires_wasi_sdk);
}

TEST(Manifest, RefusedWithTheReadersMessages) {
  // The message is searched for inside the error text. In "invalid length" the number is the
  // position, counted from 0, of the first item that may not be left out: three items give 4
  // because position 3, var_type, is optional, and five items give 7 because positions 5 and 6
  // are.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[[variable]]\ndesc = \"x\"\n", "missing field `key`"},
      {"[[dependency]]\nrequired_version = \"1\"\n", "missing field `executable`"},
      {"[[pre-command]]\n", "missing field `execute`"},
      {"pre-command = [\"ls\"]\n", "invalid type: string \"ls\", expected struct TemplateCommand"},
      {"[variable]\nkey = \"a\"\n", "invalid type: map, expected a sequence"},
      {"[[variable]]\nkey = \"a\"\nvar_type = \"string\"\n",
       "unknown variant `string`, expected one of `String`, `Int`, `Float`, `Bool`, `ArrayString`, `ArrayInt`, "
       "`ArrayFloat`, `ArrayBool`, `Unkown`"},
      {"[[variable]]\nkey = \"a\"\nvar_type = 3\n", "wanted string or table"},
      {"[[variable]]\nkey = \"a\"\nvar_type = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"[[variable]]\nkey = \"a\"\nvar_type = {Int = {}, Bool = {}}\n", "wanted exactly 1 element, more than 1 element"},
      {"[[variable]]\nkey = \"a\"\nvar_type = {Int = {a = 1}}\n", "expected empty table"},
      {"[[variable]]\nkey = \"a\"\nvar_type = {Int = [1]}\n", "expected empty array"},
      {"[[variable]]\nkey = \"a\"\nvalue = [1]\n", "data did not match any variant of untagged enum VariableValue"},
      {"requires_wasi_sdk = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"variable = [[\"a\", 1, []]]\n", "invalid length 4, expected struct TemplateVariable with 9 elements"},
      {"variable = [[\"a\", 1, [], \"Int\", \"d\"]]\n",
       "invalid length 7, expected struct TemplateVariable with 9 elements"},
      {"dependency = [[\"a\"]]\n", "invalid length 1, expected struct RequiredDependency with 3 elements"},
      {"pre-command = [[]]\n", "invalid length 0, expected struct TemplateCommand with 1 element"},
      {"a = 1\na = 2\n", "TOML parse error at line 2"},
  };
  for (const auto& c : cases) {
    auto d = load_text(c.text);
    ASSERT_FALSE(d) << c.text;
    // Broken syntax, such as the repeated key "a", and values of the wrong type share one code,
    // and their messages start with the place in the file.
    EXPECT_EQ(d.error().code(), TemplateErrorCode::TomlDeserializeError);
    EXPECT_NE(d.error().display().find(c.message), std::string::npos) << c.text << "\n" << d.error().display();
    EXPECT_TRUE(d.error().display().starts_with("TOML parse error at line ")) << d.error().display();
  }
  // A file that cannot be read has a different code, so a caller can tell it from a bad manifest.
  auto missing = load_template_definition("/nonexistent/kelv_template.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), TemplateErrorCode::IoError);
}

}  // namespace
}  // namespace kelv::tpl
