// Real OpenAPI documents through the whole road (reader, Rust generator, WIT generator): the file
// maps against golden files, the same bytes from a second process, and the generated crate
// checked by the installed Rust toolchain and the manifests by the platform's own reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-gen/driver.h"
#include "crate_check.h"
#include "support/testing/tools.h"

namespace kelv::rustgen {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace gentest;

const fs::path kExamples = support::testing::npm_tools_dir() / "@readme/oas-examples/3.0/yaml";
const fs::path kKinOpenapi = "/usr/share/gocode/src/github.com/getkin/kin-openapi/openapi3filter/testdata";

struct Document {
  const char* name;  // golden folder
  fs::path path;
  // What the document's JSON and requests must do through the generated crate.
  std::vector<JsonCase> json = {};
  std::vector<RouterCase> router = {};
  // Guest stubs replaced by an implementation, so that a request reaches a success or error case.
  std::map<std::string, std::string> implementation = {};
};

// The orders guest: refuses an order without items with the documented problem, answers the rest
// with the order as the document writes it.
const char* const kOrdersGuest = R"(use crate::kelv::generated::order_service::kelv::order_service::types::*;

pub struct Orders;

impl Orders {
    pub async fn create_order(
        dry_run: Option<bool>,
        page_size: i32,
        x_request_id: String,
        body: NewOrder,
    ) -> Result<CreateOrderOk, CreateOrderError> {
        if body.items.is_empty() {
            return Err(CreateOrderError::BadRequest(Problem {
                error: format!("no items in {x_request_id}"),
                retry_after: Some(page_size),
            }));
        }
        Ok(CreateOrderOk::Created(Order {
            order_id: format!("{x_request_id}:{}", body.gift_note.unwrap_or_default()),
            created_at: dry_run.map(|d| d.to_string()),
            type_: "standard".to_owned(),
            items: body.items,
            tags: None,
            labels: Some(Labels { labels: vec!["new".to_owned()] }),
        }))
    }
}
)";

// Per document: JSON with the document's member names that must round-trip (or be refused), and
// requests through the router with the answer the document gives.
const Document kDocuments[] = {
    {"form-data", kExamples / "form-data.yaml",
     {{"DemoFormDataRequestBody", R"({"client_id":"a","client_secret":"b","scope":3})"},
      {"DemoFormDataRequestBody", R"({"client_id":"a","client_secret":"b"})"},
      {"DemoFormDataRequestBody", R"({"client_id":"a","scope":3})", "", true},
      {"Token", R"({"access_token":1,"expires_in":2,"token_type":"bearer"})"}},
     {{"POST", "/api/anything", {{"content-length", "2"}}, "{}", 400, "text/plain", "", "client_id"},
      {"POST", "/api/anything", {}, "", 401, "text/plain"}}},
    {"response-http-behavior", kExamples / "response-http-behavior.yaml", {},
     {{"GET", "/api/cache", {}, "", 500, "text/plain"}}},
    {"kin-petstore", kKinOpenapi / "petstore.yaml",
     {{"Pet", R"({"name":"rex","photoUrls":["u"],"tags":[{"id":1,"name":"t"}],"category":{"name":"c"}})"},
      {"Pet", R"({"name":"rex","photoUrls":[],"id":null})", R"({"name":"rex","photoUrls":[]})"},
      {"Pet", R"({"name":"rex","photo_urls":[]})", "", true}},
     {{"POST", "/api/pet?num=x", {}, "", 400, "text/plain", "", "`num`"},
      {"POST", "/api/pet", {}, R"({"name":"rex"})", 400, "text/plain", "", "photoUrls"},
      {"POST", "/api/pet?num=2", {}, R"({"name":"rex","photoUrls":[]})", 405, "text/plain", "", "Invalid input"}}},
    {"orders", kFixtures / "documents/orders.yaml",
     {{"NewOrder", R"({"items":[{"productId":"p1","quantity":2}],"giftNote":"hi"})"},
      {"NewOrder", R"({"items":[{"product_id":"p1","quantity":2}]})", "", true},
      {"Order", R"({"orderId":"o","createdAt":"now","type":"t","items":[],"tags":["a"]})"},
      // An array component travels as the array, not as an object around it.
      {"Order", R"({"orderId":"o","type":"t","items":[],"labels":["a","b"]})"},
      {"Labels", R"(["a"])"},
      {"Labels", R"({"labels":["a"]})", "", true},
      {"Problem", R"({"error":"e","retryAfter":3})"}},
     {{"POST", "/api/orders?pageSize=5&dryRun=true", {{"X-Request-Id", "r1"}},
       R"({"items":[{"productId":"p1","quantity":2}],"giftNote":"hi"})", 201, "application/json",
       R"({"orderId":"r1:hi","createdAt":"true","type":"standard","items":[{"productId":"p1","quantity":2}],)"
       R"("labels":["new"]})"},
      {"POST", "/api/orders?page%53ize=5", {{"X-Request-Id", "a b"}}, R"({"items":[]})", 400, "application/problem+json",
       R"({"error":"no items in a b","retryAfter":5})"},
      {"POST", "/api/orders?pageSize=%2B7&dryRun=", {{"X-Request-Id", "r"}}, R"({"items":[]})", 400, "text/plain", "",
       "`dryRun`"},
      {"POST", "/api/orders?pageSize=7", {}, R"({"items":[]})", 400, "text/plain", "", "`X-Request-Id`"},
      {"POST", "/api/orders", {{"X-Request-Id", "r"}}, R"({"items":[]})", 400, "text/plain", "", "`pageSize`"},
      {"POST", "/api/orders?pageSize=%zz", {{"X-Request-Id", "r"}}, R"({"items":[]})", 400, "text/plain", "",
       "percent-encoded"},
      {"POST", "/api/orders?pageSize=1", {{"X-Request-Id", "r"}}, R"({"items":[{"productId":"p"}]})", 400,
       "text/plain", "", "quantity"}},
     {{"src/orders.rs", kOrdersGuest}}},
};

std::expected<gen::FileMap, gen::GeneratorError> generate(const Document& document) {
  auto ast = gen::parse_openapi(gen::Language::Rust, gen::SpecificationSource::yaml_file(document.path));
  if (!ast) return std::unexpected(ast.error());
  return gen::generate_project(gen::Language::Rust, *ast, document.name, "/api/", "0.1.0", std::nullopt);
}

// A second process writes the same document's project into a folder, for the comparison below.
TEST(RustRoad, WriteProjectForAnotherProcess) {
  const char* request = std::getenv("RUST_GENERATOR_WRITE");
  if (request == nullptr)
    GTEST_SKIP() << "the second process of the RustRoad SecondProcessGivesTheSameBytes tests, which run it";
  const std::string wanted(request);
  const auto colon = wanted.find(':');
  for (const auto& document : kDocuments) {
    if (wanted.substr(0, colon) != document.name) continue;
    auto files = generate(document);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    write_project(wanted.substr(colon + 1), *files);
  }
}

void PrintTo(const Document& document, std::ostream* os) { *os << document.name; }

class RustRoad : public ::testing::TestWithParam<Document> {};

TEST_P(RustRoad, GoldenFileMap) {
  const Document& document = GetParam();
  ASSERT_TRUE(fs::exists(document.path)) << document.path;
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path golden = kFixtures / "golden" / document.name;
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) {
    fs::remove_all(golden);
    write_project(golden, *files);
  }
  std::vector<std::string> expected_paths;
  for (const auto& entry : fs::recursive_directory_iterator(golden)) {
    if (entry.is_regular_file()) expected_paths.push_back(fs::relative(entry.path(), golden).generic_string());
  }
  std::sort(expected_paths.begin(), expected_paths.end());
  std::vector<std::string> paths;
  for (const auto& [path, text] : *files) {
    paths.push_back(path);
    EXPECT_EQ(text, read_file(golden / path)) << document.name << ": " << path;
  }
  EXPECT_EQ(paths, expected_paths);
}

TEST_P(RustRoad, SecondProcessGivesTheSameBytes) {
  const Document& document = GetParam();
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path dir = scratch(std::string("second-") + document.name);
  const auto second = run("RUST_GENERATOR_WRITE=" + std::string(document.name) + ":" + dir.string() + " " +
                          quoted(fs::read_symlink("/proc/self/exe")) +
                          " --gtest_filter=RustRoad.WriteProjectForAnotherProcess");
  ASSERT_EQ(second.status, 0) << second.output;
  std::size_t compared = 0;
  for (const auto& [path, text] : *files) {
    EXPECT_EQ(read_file(dir / path), text) << path;
    ++compared;
  }
  EXPECT_EQ(compared, files->size());
  fs::remove_all(dir);
}

TEST_P(RustRoad, ManifestsReadByThePlatform) {
  auto files = generate(GetParam());
  ASSERT_TRUE(files.has_value()) << files.error().display();
  auto component = config::parse_raw_component(files->at("component.toml"));
  EXPECT_TRUE(component.has_value()) << (component ? "" : component.error().display());
  auto app = config::parse_app_definition(files->at("application.toml"));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().display());
}

// Every .rs parses with the installed rustfmt (which refuses, say, `let type`); the crate builds
// with Debian's serde and serde_json, a stand-in of the runtime and bindings written from the
// generated WIT; the document's JSON round-trips through the wire structs and requests through
// the router answer as the document says.
TEST_P(RustRoad, CrateParsesAndTypeChecks) {
  if (!rust_tools_present()) {
    KELV_MISSING_TOOL("cargo", "rustfmt", "librust-serde-derive-dev", "librust-serde-json-dev");
  }
  const Document& document = GetParam();
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  for (const auto& [path, text] : document.implementation) (*files)[path] = text;
  expect_crate_checks(*files, document.name, document.json, document.router);
}

INSTANTIATE_TEST_SUITE_P(Documents, RustRoad, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kelv::rustgen
