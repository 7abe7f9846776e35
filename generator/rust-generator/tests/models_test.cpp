// Small models with the names and texts that break naive generated code: keyword and digit-led
// names, descriptions with quotes, backslashes, "#" after a quote and line breaks, the reader's
// case names for 226, 414 and 505, and interfaces named like crate files. Each either gives a
// crate that parses and type-checks or stops with a clear error.
#include <gtest/gtest.h>

#include <functional>

#include "crate_check.h"
#include "kelv-gen/driver.h"
#include "ast-core/testing/model.h"
#include "rust-generator/generator.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {
namespace {

using namespace testing;
using namespace gentest;
using ast::FieldLocation;
using ast::HttpMethod;
using ast::Type;

// The base model for the cases below. Its order matters: the cases change `interfaces[1]`, which
// is "Json", and the expected `mod` lines list "type" first. The variant cases differ in payload
// on purpose, because a case with a value is answered through `respond_json` and one without
// through `respond`.
ast::Ast keyword_model() {
  ast::Ast ast;
  ast.application_information = ast::ApplicationInformation{"Keywords", "1.0.0", "A \"quoted\" \\ text \"# with\nbreaks"};
  add_record(ast, "class", {{"type", Type{Type::String{}}}, {"in", Type::option(Type{Type::S32{}})}});
  // This text mixes a quote, a backslash, a quote followed by "#" and a line break, so one
  // description exercises each of these escapes in the router.
  add_variant(ast, "in-ok", {variant_case("im-used", std::nullopt, "say \"hi\" \\ \"# and\nmore"),
                             variant_case("ok", Type::type_id("class"))});
  add_variant(ast, "in-error", {variant_case("uri-too-long"), variant_case("http-version-not-supported", Type{Type::String{}})});
  ast::Interface type{"type", {}, std::nullopt};
  // One parameter for each way a name can go wrong: "type" needs `r#`, "2fa" loses its digit and
  // "self" cannot be raw. They also cover query, header and body, both required and optional.
  type.operations.push_back(operation("in", HttpMethod::POST, "/in",
                                      {param("type", Type{Type::String{}}, FieldLocation::QUERY),
                                       param("class", Type::option(Type{Type::S32{}}), FieldLocation::HEADER),
                                       param("2fa", Type::option(Type{Type::Bool{}}), FieldLocation::QUERY),
                                       param("self", Type::type_id("class"), FieldLocation::BODY)},
                                      result("in-ok", "in-error"), "Docs with \"# and \"## and a \\ and\nlines"));
  ast.interfaces.push_back(std::move(type));
  ast::Interface json{"Json", {}, std::nullopt};
  json.operations.push_back(operation("fetch", HttpMethod::GET, "/json", {}, result("in-ok", "in-error")));
  ast.interfaces.push_back(std::move(json));
  return ast;
}

// The parse check refuses what an unsanitised keyword or an unescaped quote would write.
TEST(RustModels, TheParseCheckCatchesBrokenText) {
  if (!rust_tools_present()) KELV_MISSING_TOOL("cargo", "rustfmt", "librust-serde-derive-dev", "librust-serde-json-dev");
  const auto dir = scratch("parse-check");
  // The valid line shows that a failure of the other two comes from their text and not from the
  // way rustfmt is called.
  for (const auto& [text, fine] : {std::pair{"fn f() { let r#type = 1; }\n", true},
                                   std::pair{"fn f() { let type = 1; }\n", false},
                                   std::pair{"fn f() { let s = \"a\"b\"; }\n", false}}) {
    write_file(dir / "a.rs", text);
    EXPECT_EQ(run("rustfmt --edition 2021 --emit stdout " + quoted(dir / "a.rs")).status == 0, fine) << text;
  }
  fs::remove_all(dir);
}

struct ModelCase {
  // `change` edits a fresh keyword_model() in place, and `error` is looked for as a part of the
  // displayed message, so a case may give just the telling piece, as "interface main" does.
  const char* name;
  std::function<void(ast::Ast&)> change;
  const char* error;  // empty: the crate checks
};

TEST(RustModels, CheckOrClearError) {
  // The name clashes arise only after conversion: "query-value" differs from the helper
  // `query_value` until its hyphen is replaced. In the last case the status has to come from the
  // case name, and `default` names none.
  const ModelCase cases[] = {
      {"keywords", [](ast::Ast&) {}, ""},
      {"interface lib", [](ast::Ast& a) { a.interfaces[1].name = "lib"; },
       "The crate's own file and `lib` both become `src/lib.rs` in the project's files"},
      {"interface main", [](ast::Ast& a) { a.interfaces[1].name = "main"; }, "`src/main.rs`"},
      {"operation named like a helper", [](ast::Ast& a) { a.interfaces[1].operations[0].name = "query-value"; },
       "The router's own function and `query-value` both become `query_value` in the router"},
      {"unknown status", [](ast::Ast& a) { add_variant(a, "in-error", {variant_case("default")}); },
       "We don't support the http status code Default"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change cannot reach the next.
    ast::Ast ast = keyword_model();
    c.change(ast);
    auto files = gen::generate_project(gen::Language::Rust, ast, "kw", "/", "1.0.0", std::nullopt);
    if (*c.error != '\0') {
      ASSERT_FALSE(files.has_value()) << c.name;
      EXPECT_NE(files.error().display().find(c.error), std::string::npos) << c.name << ": " << files.error().display();
      continue;
    }
    ASSERT_TRUE(files.has_value()) << c.name << ": " << files.error().display();
    // Only cases without an expected error get here. The expectations below are written for the
    // unchanged model, so another successful case would have to meet them too.
    const auto& router = files->at("src/kelv/router.rs");
    // The variable takes the Rust spelling while the lookup keeps the document's name, which is
    // what a client sends.
    EXPECT_NE(router.find("let r#type: String = match query_value::<String>(request.uri().query(), \"type\")"),
              std::string::npos);
    EXPECT_NE(router.find("let fa: Option<bool>"), std::string::npos);  // "2fa": a leading digit is dropped
    EXPECT_NE(router.find("let self_: Class = match"), std::string::npos);
    // The arguments must keep the order of the operation's parameters, whatever part of the
    // request each is read from.
    EXPECT_NE(router.find("Type::r#in(r#type, class, fa, self_).await"), std::string::npos);
    EXPECT_NE(router.find("\"say \\\"hi\\\" \\\\ \\\"# and\\nmore\""), std::string::npos);
    EXPECT_NE(router.find("respond(responder, 226, "), std::string::npos);
    EXPECT_NE(router.find("respond(responder, 414, "), std::string::npos);
    // 505 carries a string and so goes out as JSON, unlike 226 and 414 above, which carry nothing.
    EXPECT_NE(router.find("respond_json(responder, 505, "), std::string::npos);
    // A Rust raw string ends at the first quote followed by as many "#" as opened it. The text
    // contains `"##`, so two would end it early and three are needed; the backslash and line break
    // stay as they are.
    EXPECT_NE(files->at("src/type.rs").find("#[doc = r###\" Docs with \"# and \"## and a \\ and\nlines\"###] "),
              std::string::npos);
    // Only the module name takes `r#`; the file is plain `src/type.rs`, where Rust looks for that
    // module.
    EXPECT_NE(files->at("src/lib.rs").find("pub mod r#type;\npub mod json;\n"), std::string::npos);
    // The text expectations above need no Rust tools, so they are checked first. The request sent
    // below leaves out the required `type` parameter, so the router must answer 400 and name it.
    if (!rust_tools_present()) KELV_MISSING_TOOL("cargo", "rustfmt", "librust-serde-derive-dev", "librust-serde-json-dev");
    // The keyword members travel under the model's names, not the bindings' `type_` and `in_`.
    expect_crate_checks(*files, std::string("model-") + c.name,
                        {{"Class", R"({"type":"t","in":3})"}, {"Class", R"({"type_":"t"})", "", true}},
                        {{"POST", "/in", {}, "", 400, "text/plain", "", "`type`"}});
  }
}

}  // namespace
}  // namespace kelv::rustgen
