/*
 * Checks the text of the generated Rust router, once in full against a stored file and otherwise
 * by searching for fragments whose layout matters. Apart from the empty-tree test, which calls
 * `render_router` itself, the tests build the pet store tree with `router_example`, change parts
 * of it and run the whole generator over it, mostly through `router`. The last test feeds in trees
 * that must be refused and checks the error code and text. Since fragments include their line
 * breaks and indentation, a change in the generator's layout shows up here as well as a change in
 * meaning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ast-core/testing/model.h"
#include "rust-generator/generator.h"

namespace kelv::rustgen {
namespace {

using namespace testing;
using namespace gentest;
using ast::HttpMethod;
using ast::Type;

// Reads in binary mode so that line ends reach the comparison byte for byte. A file that cannot be
// opened gives an empty string, so a missing fixture appears as a text mismatch in the calling
// test.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(RUST_GENERATOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The other tests reach into this tree by position: `interfaces[0].operations[0]` is `listPets`
// and `operations[1]` is `createPet`. Reordering the operations or putting another interface first
// would make them change the wrong one. The variants are registered under the names that the
// operations' `result(...)` calls refer to.
ast::Ast router_example() {
  ast::Ast ast;
  ast.application_information = info("Pet Store");
  add_variant(ast, "list-pets-ok", {variant_case("ok", Type::list(Type{Type::String{}}))});
  // The third argument is the text answered for a case without a payload; StatusNamesAndMessages
  // checks how it is written out.
  add_variant(ast, "list-pets-error", {variant_case("internal-server-error", std::nullopt, "500 Internal Server Error")});
  add_variant(ast, "create-pet-ok", {variant_case("created")});
  add_variant(ast, "create-pet-error", {variant_case("bad-request", Type{Type::String{}})});
  ast::Interface pets{"pets", {}, std::nullopt};
  pets.operations.push_back(operation("listPets", HttpMethod::GET, "/pets",
                                      {param("limit", Type::option(Type{Type::U32{}}), ast::FieldLocation::QUERY)},
                                      result("list-pets-ok", "list-pets-error")));
  pets.operations.push_back(operation("createPet", HttpMethod::POST, "/pets", {}, result("create-pet-ok", "create-pet-error")));
  ast.interfaces.push_back(std::move(pets));
  return ast;
}

// Runs the full generator and keeps only the router. A generator error is handed on, so that a
// test can print it, while a successful run without a router file throws from `at` and fails the
// test.
std::expected<std::string, RustGeneratorError> router(const ast::Ast& ast, std::string_view base = "/pets-api/") {
  auto files = RustGenerator::make(ast, "p", base, "0.1.0", true, true).generate();
  if (!files) return std::unexpected(files.error());
  return files->at("src/kelv/router.rs");
}

TEST(RustRouter, WorkedExample) {
  auto text = router(router_example());
  // The fatal form is needed because the lines below dereference `text`, which must hold a value
  // by then.
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Setting the variable to anything, even an empty string, rewrites the fixture from the current
  // output. The temporary stream is closed at the end of its statement, so the comparison below
  // already reads the new file; such a run therefore proves nothing about the old text.
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(RUST_GENERATOR_FIXTURES) + "/worked/router.rs", std::ios::binary) << *text;
  }
  EXPECT_EQ(*text, read_fixture("worked/router.rs"));
}

// With no interfaces the router must still be a complete server, and the missing application
// information must not make rendering fail.
TEST(RustRouter, NoInterfacesAndNoApplicationInformation) {
  ast::Ast ast;
  auto text = render_router(RustRenderContext::make(RustGenerator::make(ast, "p", "", "0.1.0", true, true)), Indentation{});
  ASSERT_TRUE(text.has_value());
  const auto& file = text->at("src/kelv/router.rs");
  EXPECT_NE(file.find("use super::generated::api::kelv::api::types::*;\n\n\n#[wstd::http_server]"), std::string::npos);
  // The catch-all arm follows the opening of the `match` at once, which shows that no route was
  // written before it.
  EXPECT_NE(file.find("    match (request.method(), request.uri().path()) {\n        (_, _) =>"), std::string::npos);
  EXPECT_TRUE(file.ends_with("    responder.respond(response).await\n}\n"));
  // Helpers are written on demand: without operations there is no query to read and no JSON to
  // answer.
  EXPECT_EQ(file.find("fn query_value"), std::string::npos);
  EXPECT_EQ(file.find("fn respond_json"), std::string::npos);
  // The first flag is now false, which switches the router off. That counts as success with an
  // empty map, not as an error.
  auto off = render_router(RustRenderContext::make(RustGenerator::make(ast, "p", "", "0.1.0", false, true)), Indentation{});
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
}

// Covers required and optional parameters from headers and bodies, plus a required query
// parameter, all on one operation so that their order in the handler call can be checked too.
TEST(RustRouter, ParameterForms) {
  ast::Ast ast = router_example();
  add_record(ast, "new-pet", {{"name", Type{Type::String{}}}});
  auto& op = ast.interfaces[0].operations[0];
  op.parameters = std::vector<ast::Field>{
      param("x-request-id", Type{Type::String{}}, ast::FieldLocation::HEADER),
      param("trace", Type::option(Type{Type::U64{}}), ast::FieldLocation::HEADER),
      param("page", Type{Type::S32{}}, ast::FieldLocation::QUERY),
      param("body", Type::type_id("new-pet"), ast::FieldLocation::BODY),
      param("extra", Type::option(Type::type_id("new-pet")), ast::FieldLocation::BODY)};
  // The base path's trailing slashes must fold into the one that starts the route: "/api///" and
  // "/pets" give "/api/pets".
  auto text = router(ast, "/api///");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_NE(text->find("(&Method::GET, \"/api/pets\")"), std::string::npos);
  // A missing required value and a value that does not parse answer 400, optional or not.
  EXPECT_NE(text->find("    let x_request_id: String = match header_value::<String>(request.headers(), \"x-request-id\") {\n"
                       "        Ok(Some(value)) => value,\n"
                       "        Ok(None) => return bad_request(responder, \"The required header `x-request-id` is missing\""
                       ".to_owned()).await,\n"
                       "        Err(message) => return bad_request(responder, message).await,\n"
                       "    };\n\n"),
            std::string::npos);
  // An optional parameter has a single `Ok` arm, since the `Option` from the helper is passed on
  // unchanged and absence is a valid value.
  EXPECT_NE(text->find("    let trace: Option<u64> = match header_value::<u64>(request.headers(), \"trace\") {\n"
                       "        Ok(value) => value,\n        Err(message) => return bad_request(responder, message).await,\n"
                       "    };\n"),
            std::string::npos);
  // The helper is called with the bare type, here `i32` for S32, and returns an `Option` around
  // it; the `Ok(Some(value))` arm unwraps that for a required parameter. The message names the
  // location, so it differs from the one for headers.
  EXPECT_NE(text->find("    let page: i32 = match query_value::<i32>(request.uri().query(), \"page\") {\n"
                       "        Ok(Some(value)) => value,\n"
                       "        Ok(None) => return bad_request(responder, \"The required query parameter `page` is missing\""),
            std::string::npos);
  // Bodies are read as the wire struct, which carries the document's member names.
  EXPECT_NE(text->find("    let body: NewPet = match request.body_mut().json::<wire::NewPet>().await {\n"
                       "        Ok(value) => NewPet::from(value),\n        Err(error) => {\n"
                       "            let message = format!(\"The request body does not match the document: {error:?}\");\n"
                       "            return bad_request(responder, message).await;\n        }\n    };\n"),
            std::string::npos);
  // An optional body is parsed only when `has_body` finds one announced in the headers; otherwise
  // a request without a body would end in the parse error's answer.
  EXPECT_NE(text->find("    let extra: Option<NewPet> = if has_body(request.headers()) {\n"
                       "        match request.body_mut().json::<wire::NewPet>().await {\n"
                       "            Ok(value) => Some(NewPet::from(value)),\n"),
            std::string::npos);
  // The arguments follow the order of the document's parameters, whatever their location, because
  // the handler takes them by position.
  EXPECT_NE(text->find("Pets::list_pets(x_request_id, trace, page, body, extra).await;"), std::string::npos);
  // Helpers in their fixed order, each once.
  const auto json = text->find("async fn respond_json<");
  const auto header = text->find("fn header_value<T: FromStr>");
  const auto query = text->find("fn query_value<T: FromStr>");
  const auto body = text->find("fn has_body(");
  EXPECT_TRUE(json < header && header < query && query < body) << *text;
  // Starting one past the first hit skips that definition, so `npos` means that there is no second
  // one.
  EXPECT_EQ(text->find("fn query_value<", query + 1), std::string::npos);
}

// Payloads that hold records are written through their wire structs, element by element.
TEST(RustRouter, PayloadsGoThroughTheWireStructs) {
  ast::Ast ast = router_example();
  // Both member names need a different Rust name: `petId` becomes `pet_id`, and `type` is a Rust
  // keyword and becomes `type_`.
  add_record(ast, "pet", {{"petId", Type{Type::S64{}}}, {"type", Type::option(Type{Type::String{}})}});
  // Reuses the example's variant names, and the expectations below look for these new payloads.
  // The record sits inside a list, and inside a tuple within an option, so the conversion has to
  // reach through each container.
  add_variant(ast, "list-pets-ok", {variant_case("ok", Type::list(Type::type_id("pet"))),
                                    variant_case("accepted", Type::option(Type::tuple({Type::type_id("pet"), Type{Type::U8{}}})))});
  add_variant(ast, "create-pet-error", {variant_case("bad-request", Type::type_id("pet"))});
  // Calls the generator directly because the test needs the wire structs' file as well as the
  // router.
  auto files = RustGenerator::make(ast, "p", "/", "0.1.0", true, true).generate();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const auto& text = files->at("src/kelv/router.rs");
  EXPECT_NE(text.find("            ListPetsOk::Ok(payload) => {\n"
                      "                let payload = payload.into_iter().map(|v0| wire::Pet::from(v0)).collect::<Vec<_>>();\n"
                      "                respond_json(responder, 200, \"application/json\", &payload).await\n"),
            std::string::npos) << text;
  // Each nesting level gets its own variable names: `v0` is the option's content, `v1_0` and
  // `v1_1` are the tuple's members. Only the record is converted; the `u8` passes through as it
  // is.
  EXPECT_NE(text.find("let payload = payload.map(|v0| { let (v1_0, v1_1, ) = v0; (wire::Pet::from(v1_0), v1_1, ) });"),
            std::string::npos) << text;
  EXPECT_NE(text.find("            CreatePetError::BadRequest(payload) => {\n"
                      "                let payload = wire::Pet::from(payload);\n"
                      "                respond_json(responder, 400, \"application/json\", &payload).await\n"),
            std::string::npos) << text;
  const auto& wire = files->at("src/kelv/wire.rs");
  // The renames keep the document's member names in the JSON. An optional member is also left out
  // when it is `None` and read as `None` when it is absent.
  EXPECT_NE(wire.find("pub struct Pet {\n    #[serde(rename = \"petId\")]\n    pub pet_id: i64,\n"
                      "    #[serde(rename = \"type\", default, skip_serializing_if = \"Option::is_none\")]\n"
                      "    pub type_: Option<String>,\n}\n"),
            std::string::npos) << wire;
}

// Case names choose the status code, for example `im-used` gives 226 and `uri-too-long` gives 414.
TEST(RustRouter, StatusNamesAndMessages) {
  ast::Ast ast = router_example();
  // The message holds a quote, a backslash and a line break, the characters that would end or
  // alter a Rust string literal if written unescaped.
  add_variant(ast, "create-pet-ok", {variant_case("multi-status"), variant_case("im-used", std::nullopt, "say \"hi\" \\ now\nok")});
  add_variant(ast, "create-pet-error", {variant_case("uri-too-long"), variant_case("http-version-not-supported"),
                                        variant_case("not-found")});
  auto text = router(ast);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Without a message the text is built from the code and the Rust path of the case.
  EXPECT_NE(text->find("respond(responder, 207, \"text/plain\", \"207 => CreatePetOk::MultiStatus\".to_owned())"),
            std::string::npos);
  EXPECT_NE(text->find("respond(responder, 226, \"text/plain\", \"say \\\"hi\\\" \\\\ now\\nok\".to_owned())"),
            std::string::npos);
  EXPECT_NE(text->find("CreatePetError::UriTooLong => {\n                respond(responder, 414, "), std::string::npos);
  EXPECT_NE(text->find("respond(responder, 505, "), std::string::npos);
  EXPECT_NE(text->find("respond(responder, 404, "), std::string::npos);
}

// Each case spoils the example in one way, and generation must then stop with the given code.
TEST(RustRouter, Stops) {
  struct Case {
    const char* what;
    std::function<void(ast::Ast&)> change;
    RustGeneratorErrorCode code;
    // Matched as a part of the displayed error, so a case may give only the telling piece, such as
    // `src/kelv.rs`.
    const char* message;
  };
  const Case cases[] = {
      {"unknown status", [](ast::Ast& a) { add_variant(a, "create-pet-ok", {variant_case("created"), variant_case("default")}); },
       RustGeneratorErrorCode::FailedToParseHttpStatusCodeFromResultType,
       "Failed to parse http status code, from result http response type: We don't support the http status code Default"},
      {"list body", [](ast::Ast& a) {
         a.interfaces[0].operations[1].parameters =
             std::vector<ast::Field>{param("items", Type::list(Type{Type::String{}}), ast::FieldLocation::BODY)};
       },
       RustGeneratorErrorCode::UnsupportedBodyParameter, "We don't support none objects as params from the body! items => "},
      {"no location", [](ast::Ast& a) {
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{param("ref", Type{Type::String{}}, std::nullopt)};
       },
       RustGeneratorErrorCode::MissingParameterLocation, "The parameter `ref` of `createPet` has no location"},
      {"two alike parameters", [](ast::Ast& a) {
         // The locations differ, yet both parameters become arguments of one Rust function, so
         // `pet_id` would occur twice.
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{
             param("pet-id", Type{Type::String{}}, ast::FieldLocation::QUERY),
             param("petId", Type{Type::String{}}, ast::FieldLocation::HEADER)};
       },
       RustGeneratorErrorCode::NameClash, "`pet-id` and `petId` both become `pet_id` in the parameters of `createPet`"},
      {"parameter named like the responder", [](ast::Ast& a) {
         // The generated handler uses `responder` itself, for instance in `bad_request(responder,
         // message)`, so a parameter may not take that name.
         a.interfaces[0].operations[1].parameters =
             std::vector<ast::Field>{param("responder", Type{Type::String{}}, ast::FieldLocation::QUERY)};
       },
       RustGeneratorErrorCode::NameClash, "The handler's own name and `responder` both become `responder`"},
      {"interface lib", [](ast::Ast& a) { a.interfaces[0].name = "lib"; }, RustGeneratorErrorCode::NameClash,
       "The crate's own file and `lib` both become `src/lib.rs`"},
      {"interface kelv", [](ast::Ast& a) { a.interfaces[0].name = "kelv"; }, RustGeneratorErrorCode::NameClash,
       "`src/kelv.rs`"},
      {"two interfaces, one file", [](ast::Ast& a) {
         // Clearing the copied operations leaves the file name as the point under test: `Pets` and
         // `pets` differ only in case and both map to `src/pets.rs`.
         a.interfaces.push_back(a.interfaces[0]);
         a.interfaces[1].name = "Pets";
         a.interfaces[1].operations.clear();
       },
       RustGeneratorErrorCode::NameClash, "`pets` and `Pets` both become `src/pets.rs` in the project's files"},
      {"nameless parameter", [](ast::Ast& a) {
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{param("!!", Type{Type::String{}}, ast::FieldLocation::QUERY)};
       },
       RustGeneratorErrorCode::InvalidName, "The parameter `!!` gives no Rust identifier"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case keeps one change from leaking into the next.
    ast::Ast ast = router_example();
    c.change(ast);
    auto files = RustGenerator::make(ast, "p", "", "0.1.0", true, true).generate();
    // Fatal, because `error()` may only be read when there is no value. It ends the whole loop,
    // whereas a wrong code or text below lets the remaining cases run.
    ASSERT_FALSE(files.has_value()) << c.what;
    EXPECT_EQ(files.error().code(), c.code) << c.what;
    EXPECT_NE(files.error().display().find(c.message), std::string::npos) << c.what << ": " << files.error().display();
  }
}

}  // namespace
}  // namespace kelv::rustgen
