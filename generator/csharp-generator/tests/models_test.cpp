// Small models with the names and texts that break naive generated code: keyword and digit-led
// names, descriptions with quotes, backslashes, "#" after a quote and line breaks, the reader's
// case names for 226, 414 and 505, and interfaces named like support files. Each either gives
// sources that parse or stops with a clear error. The parse check itself is shown to catch an
// unescaped quote and a comment line that lost its "//".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "csharp-generator/generator.h"
#include "kelv-gen/driver.h"
#include "ast-core/testing/model.h"
#include "ast-core/testing/project_files.h"
#include "support/testing/tools.h"

namespace kelv::csgen {
namespace {

namespace fs = std::filesystem;
using namespace gentest;
using ast::FieldLocation;
using ast::HttpMethod;
using ast::Type;

bool parse_tools_present() {
  const fs::path modules = support::testing::npm_tools_dir();
  return support::testing::tool_present("node") && fs::exists(modules / "web-tree-sitter/package.json") &&
         fs::exists(modules / "tree-sitter-c-sharp/package.json");
}

// Writes the C# files and runs the parse check; its exit status and output.
Run parse(const std::map<std::string, std::string>& files, const std::string& name) {
  // The case name and process id keep parses of different cases and of parallel test processes in
  // separate folders. Leftovers under a reused process id are cleared before writing.
  const fs::path dir = fs::temp_directory_path() / ("csharp-models-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string list;
  for (const auto& [path, text] : files) {
    if (!path.ends_with(".cs")) continue;
    fs::create_directories((dir / path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it. Binary mode keeps the line breaks as generated.
    std::ofstream(dir / path, std::ios::binary) << text;
    // Single quotes let the shell take a path with spaces as one argument, as a case name like
    // "unknown status" would give. The path must therefore hold no single quote itself.
    list += " '" + (dir / path).string() + "'";
  }
  auto result = run("node '" + std::string(CSHARP_GENERATOR_FIXTURES) + "/parse_csharp.cjs' '" +
                    support::testing::npm_tools_dir().string() + "'" + list);
  fs::remove_all(dir);
  return result;
}

TEST(CsharpModels, TheParseCheckCatchesBrokenText) {
  if (!parse_tools_present()) KELV_MISSING_TOOL("node", "web-tree-sitter/", "tree-sitter-c-sharp/");
  EXPECT_EQ(parse({{"a.cs", "class A { string s = \"a\\\"b\"; }\n"}}, "fine").status, 0);
  // Once C++ has read its own escapes, the source says "a"b": the string ends after a, leaving b
  // and an unclosed quote. The line above keeps a backslash before the inner quote, so there it
  // stays one string.
  EXPECT_NE(parse({{"a.cs", "class A { string s = \"a\"b\"; }\n"}}, "quote").status, 0);
  EXPECT_NE(parse({{"a.cs", "class A {\n    // two\nlines\n    void F() {}\n}\n"}}, "comment").status, 0);
}

// Builds a new tree on each call with two interfaces, `type` at index 0 and `lib` at index 1. The
// cases below rename index 1, so this order must hold.
ast::Ast keyword_model() {
  ast::Ast ast;
  ast.application_information = ast::ApplicationInformation{"Keywords", "1.0.0", "A \"quoted\" \\ text \"# with\nbreaks"};
  add_record(ast, "class", {{"type", Type{Type::String{}}}, {"in", Type::option(Type{Type::S32{}})}});
  // `im-used` has no payload, so its description becomes the response body and lands inside a C#
  // string literal in the router. `ok` carries the `class` record instead.
  add_variant(ast, "in-ok", {variant_case("im-used", std::nullopt, "say \"hi\" \\ \"# and\nmore"),
                             variant_case("ok", Type::type_id("class"))});
  add_variant(ast, "in-error", {variant_case("uri-too-long"), variant_case("http-version-not-supported", Type{Type::String{}})});
  ast::Interface type{"type", {}, std::nullopt};
  // The order of these parameters is the argument order expected below in the call to
  // `TypeImpl.In`. They cover query, header and body, both required and optional.
  type.operations.push_back(operation("in", HttpMethod::POST, "/in",
                                      {param("type", Type{Type::String{}}, FieldLocation::QUERY),
                                       param("class", Type::option(Type{Type::S32{}}), FieldLocation::HEADER),
                                       param("2fa", Type::option(Type{Type::Bool{}}), FieldLocation::QUERY),
                                       param("body", Type::type_id("class"), FieldLocation::BODY)},
                                      result("in-ok", "in-error"), "Docs with \"# and a \\ and\nlines"));
  ast.interfaces.push_back(std::move(type));
  ast::Interface lib{"lib", {}, std::nullopt};
  lib.operations.push_back(operation("fetch", HttpMethod::GET, "/lib", {}, result("in-ok", "in-error")));
  ast.interfaces.push_back(std::move(lib));
  return ast;
}

TEST(CsharpModels, ParseOrClearError) {
  // Each row holds a case name, a change to the model and a fragment of the expected error. An
  // empty fragment means that generation must succeed.
  const std::tuple<const char*, std::function<void(ast::Ast&)>, const char*> cases[] = {
      {"keywords", [](ast::Ast&) {}, ""},
      {"interface Json", [](ast::Ast& a) { a.interfaces[1].name = "Json"; },
       "The JSON file and `Json` both become `.kelv/Json.cs` in the project's support files"},
      {"interface wasi-event-loop", [](ast::Ast& a) { a.interfaces[1].name = "wasi-event-loop"; }, "`.kelv/WasiEventLoop.cs`"},
      {"unknown status", [](ast::Ast& a) { add_variant(a, "in-error", {variant_case("default")}); },
       "We don't support the http status code Default"},
  };
  for (const auto& [name, change, error] : cases) {
    ast::Ast ast = keyword_model();
    change(ast);
    auto files = gen::generate_project(gen::Language::CSharp, ast, "kw", "/", "1.0.0", std::nullopt);
    if (*error != '\0') {
      ASSERT_FALSE(files.has_value()) << name;
      EXPECT_NE(files.error().display().find(error), std::string::npos) << name << ": " << files.error().display();
      continue;
    }
    ASSERT_TRUE(files.has_value()) << name << ": " << files.error().display();
    const auto& router = files->at(".kelv/Router.cs");
    EXPECT_NE(router.find("string type = TypeParser.Required(queryParams.GetValueOrDefault(\"type\"), \"query parameter "
                          "`type`\");"),
              std::string::npos);
    // `class` is a C# keyword, so the variable needs the @, while the header lookup and the
    // message keep the plain name. Being optional, it becomes a nullable int and goes through
    // `Parse`.
    EXPECT_NE(router.find("int? @class = TypeParser.Parse<int>(HeaderValue(request, \"class\"), \"header `class`\");"),
              std::string::npos);
    // "2fa": WIT drops the digit
    EXPECT_NE(router.find("bool? fa = TypeParser.Parse<bool>(queryParams.GetValueOrDefault(\"2fa\"), \"query parameter "
                          "`2fa`\");"),
              std::string::npos);
    EXPECT_NE(router.find("TypeImpl.In(type, @class, fa, body);"), std::string::npos);
    EXPECT_NE(router.find("Encoding.UTF8.GetBytes(\"say \\\"hi\\\" \\\\ \\\"# and\\nmore\");"), std::string::npos);
    EXPECT_NE(router.find("response_code = 226;"), std::string::npos);
    EXPECT_NE(router.find("response_code = 414;"), std::string::npos);
    EXPECT_NE(router.find("response_code = 505;"), std::string::npos);
    // The second line of the docs needs its own //, or the word `lines` would stand as code, which
    // is the breakage tried in the first test.
    EXPECT_NE(files->at(".kelv/Type.cs").find("    // Docs with \"# and a \\ and\n    // lines\n"), std::string::npos);
    EXPECT_NE(files->at(".kelv/Json.cs").find("case \"in\":\n                        @in = reader.TokenType == "
                                              "JsonTokenType.Null ? (int?)null : reader.GetInt32();"),
              std::string::npos);
    EXPECT_EQ(files->count("Lib.cs"), 1u);
    // The text checks stand before this one, so they have already run where node or a grammar is
    // absent.
    if (!parse_tools_present()) KELV_MISSING_TOOL("node", "web-tree-sitter/", "tree-sitter-c-sharp/");
    const auto parsed = parse(*files, name);
    EXPECT_EQ(parsed.status, 0) << parsed.output;
  }
}

}  // namespace
}  // namespace kelv::csgen
