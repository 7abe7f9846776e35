#include <gtest/gtest.h>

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

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(RUST_GENERATOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ast::Ast router_example() {
  ast::Ast ast;
  ast.application_information = info("Pet Store");
  add_variant(ast, "list-pets-ok", {variant_case("ok", Type::list(Type{Type::String{}}))});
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

std::expected<std::string, RustGeneratorError> router(const ast::Ast& ast, std::string_view base = "/pets-api/") {
  auto files = RustGenerator::make(ast, "p", base, "0.1.0", true, true).generate();
  if (!files) return std::unexpected(files.error());
  return files->at("src/kelv/router.rs");
}

TEST(RustRouter, WorkedExample) {
  auto text = router(router_example());
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, read_fixture("worked/router.rs"));
}

TEST(RustRouter, NoInterfacesAndNoApplicationInformation) {
  ast::Ast ast;
  auto text = render_router(RustRenderContext::make(RustGenerator::make(ast, "p", "", "0.1.0", true, true)), Indentation{});
  ASSERT_TRUE(text.has_value());
  const auto& file = text->at("src/kelv/router.rs");
  EXPECT_NE(file.find("use super::generated::api::kelv::api::types::*;\n\n\n#[wstd::http_server]"), std::string::npos);
  EXPECT_NE(file.find("    match (request.method(), request.uri().path()) {\n        (_, _) =>"), std::string::npos);
  EXPECT_TRUE(file.ends_with("    responder.respond(response).await\n}\n"));
  EXPECT_EQ(file.find("fn parse_query"), std::string::npos);
  EXPECT_EQ(file.find("fn http_success"), std::string::npos);
  auto off = render_router(RustRenderContext::make(RustGenerator::make(ast, "p", "", "0.1.0", false, true)), Indentation{});
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
}

TEST(RustRouter, ParameterForms) {
  ast::Ast ast = router_example();
  auto& op = ast.interfaces[0].operations[0];
  op.parameters = std::vector<ast::Field>{
      param("x-request-id", Type{Type::String{}}, ast::FieldLocation::HEADER),
      param("trace", Type::option(Type{Type::U64{}}), ast::FieldLocation::HEADER),
      param("page", Type{Type::S32{}}, ast::FieldLocation::QUERY),
      param("body", Type::type_id("new-pet"), ast::FieldLocation::BODY),
      param("extra", Type::option(Type::type_id("new-pet")), ast::FieldLocation::BODY)};
  auto text = router(ast, "/api///");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_NE(text->find("(&Method::GET, \"/api/pets\")"), std::string::npos);
  EXPECT_NE(text->find("    let x_request_id: String = match parse_header(request.headers(), \"x-request-id\") {\n"
                       "        Ok(res) => res,\n"
                       "        Err(msg) => return http_internal_server_error(responder, msg.as_str(), None).await,\n"
                       "    };\n\n"),
            std::string::npos);
  EXPECT_NE(text->find("    let trace: Option<u64> = match parse_header::<u64>(request.headers(), \"trace\") {\n"
                       "        Ok(res) => Some(res),\n        Err(_msg) => None,\n    };\n"),
            std::string::npos);
  EXPECT_NE(text->find("    let page: i32 = match parse_query(request.uri().query(), \"page\") {\n"), std::string::npos);
  EXPECT_NE(text->find("    let body = match request.body_mut().json::<NewPet>().await {\n"
                       "        Ok(req_body) => req_body,\n        Err(err) => {\n"
                       "            return http_internal_server_error(\n                responder,\n"
                       "                format!(\"Failed to deserialize the request-object: {err:#?}\").as_str(),\n"
                       "                None,\n            )\n            .await\n        }\n    };\n"),
            std::string::npos);
  EXPECT_NE(text->find("    let extra: Option<NewPet> = match request.body_mut().json::<NewPet>().await {\n"
                       "        Ok(req_body) => Some(req_body),\n        Err(err) => {\n"
                       "            eprintln!(\"Failed to deserialize NewPet => {err:#?}\");\n            None\n        }\n    };\n"),
            std::string::npos);
  EXPECT_NE(text->find("Pets::list_pets(x_request_id, trace, page, body, extra).await;"), std::string::npos);
  // Helpers in their fixed order, each once.
  const auto success = text->find("async fn http_success(");
  const auto data = text->find("async fn http_success_with_data<T>");
  const auto header = text->find("fn parse_header<T>");
  const auto query = text->find("fn parse_query<T>");
  EXPECT_TRUE(success < data && data < header && header < query) << *text;
}

TEST(RustRouter, StatusNamesAndMessages) {
  ast::Ast ast = router_example();
  add_variant(ast, "create-pet-ok", {variant_case("multi-status"), variant_case("im-used", std::nullopt, "say \"hi\" \\ now\nok")});
  add_variant(ast, "create-pet-error", {variant_case("uri-too-long"), variant_case("http-version-not-supported"),
                                        variant_case("not-found")});
  auto text = router(ast);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_NE(text->find("\"207 => CreatePetOk::MultiStatus\",\n                    Some(StatusCode::from_u16(207)"),
            std::string::npos);
  EXPECT_NE(text->find("\"say \\\"hi\\\" \\\\ now\\nok\",\n                    Some(StatusCode::from_u16(226)"),
            std::string::npos);
  EXPECT_NE(text->find("CreatePetError::UriTooLong => {"), std::string::npos);
  EXPECT_NE(text->find("Some(StatusCode::from_u16(414)"), std::string::npos);
  EXPECT_NE(text->find("Some(StatusCode::from_u16(505)"), std::string::npos);
  EXPECT_NE(text->find("Some(StatusCode::from_u16(404)"), std::string::npos);
}

TEST(RustRouter, Stops) {
  struct Case {
    const char* what;
    std::function<void(ast::Ast&)> change;
    RustGeneratorErrorCode code;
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
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{
             param("pet-id", Type{Type::String{}}, ast::FieldLocation::QUERY),
             param("petId", Type{Type::String{}}, ast::FieldLocation::HEADER)};
       },
       RustGeneratorErrorCode::NameClash, "`pet-id` and `petId` both become `pet_id` in the parameters of `createPet`"},
      {"parameter named like the responder", [](ast::Ast& a) {
         a.interfaces[0].operations[1].parameters =
             std::vector<ast::Field>{param("responder", Type{Type::String{}}, ast::FieldLocation::QUERY)};
       },
       RustGeneratorErrorCode::NameClash, "The handler's own name and `responder` both become `responder`"},
      {"interface lib", [](ast::Ast& a) { a.interfaces[0].name = "lib"; }, RustGeneratorErrorCode::NameClash,
       "The crate's own file and `lib` both become `src/lib.rs`"},
      {"interface kelv", [](ast::Ast& a) { a.interfaces[0].name = "kelv"; }, RustGeneratorErrorCode::NameClash,
       "`src/kelv.rs`"},
      {"two interfaces, one file", [](ast::Ast& a) {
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
    ast::Ast ast = router_example();
    c.change(ast);
    auto files = RustGenerator::make(ast, "p", "", "0.1.0", true, true).generate();
    ASSERT_FALSE(files.has_value()) << c.what;
    EXPECT_EQ(files.error().code(), c.code) << c.what;
    EXPECT_NE(files.error().display().find(c.message), std::string::npos) << c.what << ": " << files.error().display();
  }
}

}  // namespace
}  // namespace kelv::rustgen
