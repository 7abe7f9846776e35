/*
 * Feeds OpenAPI documents to the parser and compares the model it builds, or the exact text, code
 * and place of its refusal, with what is expected. Most inline documents start from one small
 * valid specification that a case alters, are turned into text and parsed with a new tree; the
 * file tests read fixtures or installed packages by path. Every parse gives either a model or an
 * error, so each test first asserts which of the two it holds before it looks inside. The last
 * test parses the same files in two child processes, takes the resulting text back through a pipe
 * and compares the two.
 */
#include "openapi-parser/parse.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ast-core/debug_text.h"
#include "support/testing/tools.h"
#include "wit-gen/generator.h"

namespace kelv::openapi {
namespace {

using json = nlohmann::ordered_json;
using C = OpenApiParserErrorCode;
// The build has to define the macro as the fixture folder. The file tests append relative names to
// it, and some expected messages contain the joined path, so those messages are assembled at run
// time instead of being written out.
const std::filesystem::path kFixtures = OPENAPI_FIXTURE_DIR;

// Returns a new document by value on each call, so a test can change its copy without touching
// another case. The JSON type keeps members in insertion order, which matters because the parser's
// output order follows the order of the text.
json minimal() {
  return json::parse(R"({
    "openapi": "3.0.3",
    "info": {"title": "Pets", "version": "1.0.0"},
    "paths": {"/pets": {"get": {"operationId": "listPets", "responses": {"200": {"description": "ok"}}}}}
  })");
}

// Goes through text with dump(), so the parser decodes the document just as it would a user's
// input. The name given here, `spec.json`, turns up in some refusals, for example the one for too
// deep nesting. Leaving out the base means that references to other files can't be resolved.
std::expected<ast::Ast, OpenApiParserError> parse_json(const json& doc,
                                                       std::optional<std::filesystem::path> base = std::nullopt) {
  ast::Ast tree;
  return parse_from_json(tree, doc.dump(), base, "spec.json");
}

// Two payloads never share one type: each inline response body is named per status, and a name
// that two places of the document would give (operation ids that sanitise alike, a component
// named like an inline body) is refused naming both places.
TEST(ParseFromJson, DistinctPayloadsGetDistinctTypesOrAClearError) {
  // The body names are the operation id, the status name and a suffix: `login` with 200 gives
  // `loginOKResponseBody`, with 401 `loginUnauthorizedResponseBody`. `token` stands before
  // `expiresIn` although it sorts after it, so the check of the first field also shows that
  // document order is kept.
  const json inline_responses = json::parse(R"({
    "openapi": "3.0.3", "info": {"title": "Auth", "version": "1.0.0"},
    "paths": {"/login": {"post": {"operationId": "login", "responses": {
      "200": {"description": "ok", "content": {"application/json": {"schema": {"type": "object",
        "properties": {"token": {"type": "string"}, "expiresIn": {"type": "integer"}}}}}},
      "401": {"description": "no", "content": {"application/json": {"schema": {"type": "object",
        "properties": {"error": {"type": "string"}, "retryAfter": {"type": "integer"}}}}}}}}}}
  })");
  auto tree = parse_json(inline_responses);
  // The streamed text is evaluated only when the assertion fails. That matters because error() may
  // be called only on a result that holds an error.
  ASSERT_TRUE(tree) << tree.error().display();
  const auto* ok = tree->get_type("loginOKResponseBody");
  const auto* unauthorized = tree->get_type("loginUnauthorizedResponseBody");
  ASSERT_TRUE(ok && unauthorized);
  EXPECT_EQ(ok->as<ast::TypeDefinition::Object>()->fields[0].name, "token");
  EXPECT_EQ(unauthorized->as<ast::TypeDefinition::Object>()->fields[0].name, "error");
  // The error variant must point at the 401 body by its type id and not carry a copy of it or the
  // 200 body. Types are compared through their debug text.
  const auto* error_variant = tree->get_type("login-error")->as<ast::TypeDefinition::Variant>();
  EXPECT_EQ(ast::debug_text(*error_variant->cases.at(0).ty), ast::debug_text(ast::Type::type_id("loginUnauthorizedResponseBody")));

  // One refused document, with the two places its message must name. `first` and `second` are in
  // the order in which the parser meets them, since the check below joins them with " and ".
  struct Clash {
    const char* what;
    const char* document;
    const char* first;
    const char* second;
  };
  // The first case puts its operations under different tags, and so in different interfaces, which
  // shows that type names must be unique across the whole model. The second and third hold the
  // same pair of names met in opposite order: the request body comes before the response's
  // reference in one, while in the other `/a` refers to the component before `/pets` is reached.
  // The places in the message swap accordingly.
  const Clash clashes[] = {
      {"operation ids that sanitise alike", R"({
        "openapi": "3.0.3", "info": {"title": "Pets", "version": "1.0.0"},
        "paths": {"/a": {"get": {"operationId": "getPet", "tags": ["a"], "responses": {"200": {"description": "ok"}}}},
                  "/b": {"get": {"operationId": "get_pet", "tags": ["b"], "responses": {"204": {"description": "none"}}}}}})",
       "GET /a (operationId `getPet`), its responses", "GET /b (operationId `get_pet`), its responses"},
      {"a component named like an inline body", R"({
        "openapi": "3.0.3", "info": {"title": "Pets", "version": "1.0.0"},
        "paths": {"/pets": {"post": {"operationId": "createPet", "requestBody": {"content": {"application/json": {
                    "schema": {"type": "object", "properties": {"name": {"type": "string"}}}}}},
                    "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {
                      "$ref": "#/components/schemas/createPetRequestBody"}}}}}}}},
        "components": {"schemas": {"createPetRequestBody": {"type": "object", "properties": {"id": {"type": "integer"}}}}}})",
       "POST /pets (operationId `createPet`), its request body", "#/components/schemas/createPetRequestBody"},
      {"an inline body named like a component met first", R"({
        "openapi": "3.0.3", "info": {"title": "Pets", "version": "1.0.0"},
        "paths": {"/a": {"get": {"operationId": "list", "responses": {"200": {"description": "ok", "content": {
                    "application/json": {"schema": {"$ref": "#/components/schemas/createPetRequestBody"}}}}}}},
                  "/pets": {"post": {"operationId": "createPet", "requestBody": {"content": {"application/json": {
                    "schema": {"type": "object", "properties": {"name": {"type": "string"}}}}}},
                    "responses": {"200": {"description": "ok"}}}}},
        "components": {"schemas": {"createPetRequestBody": {"type": "object", "properties": {"id": {"type": "integer"}}}}}})",
       "#/components/schemas/createPetRequestBody", "POST /pets (operationId `createPet`), its request body"},
  };
  for (const auto& c : clashes) {
    auto clashed = parse_json(json::parse(c.document));
    ASSERT_FALSE(clashed) << c.what;
    EXPECT_EQ(clashed.error().code(), C::TypeNameClash) << c.what << ": " << clashed.error().display();
    // Searches for a part of the message only, so its wording around the two places can change,
    // but their order can't.
    EXPECT_NE(clashed.error().display().find(std::string(c.first) + " and " + c.second), std::string::npos)
        << c.what << ": " << clashed.error().display();
  }
}

TEST(ParseFromJson, SmallSpecificationFillsTheModel) {
  // Written to tell several orders and names apart: `post` stands before `get`, `createPet` has
  // two tags, the body has a title unlike its key, and the status 201 has two media types. The
  // `default` response must be accepted without adding a case or a type.
  const json doc = json::parse(R"({
    "openapi": "3.0.3",
    "info": {"title": "Pet Store", "version": "1.2.3", "description": "All the pets"},
    "paths": {
      "/pets": {
        "description": "Pets live here",
        "post": {
          "operationId": "createPet", "tags": ["Pets", "Store"], "summary": "Make one", "description": "from a body",
          "parameters": [{"name": "dryRun", "in": "query", "schema": {"type": "boolean"}}],
          "requestBody": {"required": true, "content": {"application/json": {"schema": {
            "type": "object", "title": "NewPet", "required": ["name"],
            "properties": {"name": {"type": "string", "maxLength": 50}, "owner": {"$ref": "#/components/schemas/Owner"}}}}}},
          "responses": {
            "201": {"description": "made", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet"}},
                                                      "application/xml": {"schema": {"$ref": "#/components/schemas/Pet"}}}},
            "404": {"description": "Missing"},
            "default": {"description": "ignored"}
          }
        },
        "get": {"operationId": "listPets", "tags": ["Pets"], "responses": {"200": {"description": "ok"}}}
      }
    },
    "components": {"schemas": {
      "Pet": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer", "format": "int64"},
              "tags": {"type": "array", "items": {"type": "string"}}}},
      "Owner": {"type": "string", "title": "Owner Name", "description": "who"}
    }}
  })");
  auto parsed = parse_json(doc);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // Kept until the end of the test, where a second parse of the same document must give the same
  // text.
  const std::string text = ast::debug_text(*parsed);
  // Operations in the fixed method order (get before post), both in the interface of the first tag.
  ASSERT_EQ(parsed->interfaces.size(), 1u);
  EXPECT_EQ(parsed->interfaces[0].name, "pets");
  // The interface takes its docs from the path item's description, while the operation's docs
  // further down join its summary and description with a comma.
  EXPECT_EQ(parsed->interfaces[0].docs, "Pets live here");
  ASSERT_EQ(parsed->interfaces[0].operations.size(), 2u);
  EXPECT_EQ(parsed->interfaces[0].operations[0].name, "list-pets");
  const auto& create = parsed->interfaces[0].operations[1];
  EXPECT_EQ(create.name, "create-pet");
  EXPECT_EQ(create.docs, "Make one, from a body");
  // Registered in the order met: the body's reference, the body, the response's reference, the variants.
  std::vector<std::string> keys;
  for (const auto& [key, _] : parsed->types) keys.push_back(key);
  // `list-pets` comes first because get is handled before post, and it has no body types since its
  // response has no content. Within `createPet`, `Owner` precedes `createPetRequestBody` because a
  // type is registered once the references inside it are done. Each operation's error variant
  // precedes its ok variant.
  EXPECT_EQ(keys, (std::vector<std::string>{"list-pets-error", "list-pets-ok", "Owner", "createPetRequestBody", "Pet",
                                            "create-pet-error", "create-pet-ok"}));
  // Two media types of one status give one case.
  const auto* ok = parsed->get_type("create-pet-ok")->as<ast::TypeDefinition::Variant>();
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(ok->cases.size(), 1u);
  // The case is named after the status, 201 giving `created`, so the JSON and XML entries would
  // otherwise produce the same case name twice.
  EXPECT_EQ(ok->cases[0].name, "created");
  // The inline body object keeps its optional members optional.
  const auto* body = parsed->get_type("createPetRequestBody")->as<ast::TypeDefinition::Object>();
  ASSERT_NE(body, nullptr);
  // A schema's title becomes the type's name, while the key it is registered under still comes
  // from the operation id. Lookups with get_type need the key, so `NewPet` would not find it.
  EXPECT_EQ(body->name, "NewPet");
  // `name` is in the schema's `required` list and keeps its plain type. `owner` isn't, so its type
  // is wrapped in an option.
  EXPECT_EQ(body->fields[0].ty.kind(), ast::TypeKind::String);
  EXPECT_EQ(body->fields[1].ty.kind(), ast::TypeKind::Option);
  // A component that is a plain string still becomes an object, with one field holding the value.
  // The field's name is the title in lower case, here `owner name` from `Owner Name`.
  const auto* owner = parsed->get_type("Owner")->as<ast::TypeDefinition::Object>();
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->name, "Owner Name");
  EXPECT_EQ(owner->fields.at(0).name, "owner name");
  EXPECT_EQ(parsed->application_information->title, "Pet Store");
  // Same input, same model text, every time.
  auto again = parse_json(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(ast::debug_text(*again), text);
}

TEST(ParseFromJson, YamlIsReadKeySortedJsonInDocumentOrder) {
  // `/b` is written before `/a` on purpose: the YAML reader must turn them round and the JSON
  // reader must not. Neither operation has a tag, so the interface name comes from the path. The
  // status keys are quoted to make them strings, as they are in JSON.
  const std::string yaml = R"(openapi: 3.0.3
info: {title: t, version: 1.0.0}
paths:
  /b:
    get: {operationId: bee, responses: {'200': {description: ok}}}
  /a:
    get: {operationId: ay, responses: {'200': {description: ok}}}
)";
  ast::Ast tree;
  auto from_yaml = parse_from_yaml(tree, yaml, std::nullopt, "spec.yaml");
  ASSERT_TRUE(from_yaml) << from_yaml.error().display();
  ASSERT_EQ(from_yaml->interfaces.size(), 2u);
  EXPECT_EQ(from_yaml->interfaces[0].name, "a");
  json doc = minimal();
  // Replaces the paths of the minimal document as a whole, so `/pets` is gone and `b` can be the
  // first interface.
  doc["paths"] = json::parse(R"({"/b": {"get": {"operationId": "bee", "responses": {"200": {"description": "ok"}}}},
                                 "/a": {"get": {"operationId": "ay", "responses": {"200": {"description": "ok"}}}}})");
  auto from_json = parse_json(doc);
  ASSERT_TRUE(from_json) << from_json.error().display();
  EXPECT_EQ(from_json->interfaces[0].name, "b");
}

// A refusal's text, and the document place it names after it as "(at <JSON pointer>)".
struct Refusal {
  // Labels the case in the trace of a failing check.
  std::string what;
  // Applied to a new minimal document for each case, so the cases don't build on each other.
  std::function<void(json&)> change;
  // Checked for every case, including those whose text is left open.
  C code;
  // The message without the place suffix, which the loop appends from `place` when that isn't
  // empty.
  std::string display;  // empty: only the code is checked
  // A JSON pointer starting with `#`, in which a slash inside a key is written `~1`: the key
  // `/pets` becomes `~1pets`. The default lets cases without a place leave it out.
  std::string place = {};
};

TEST(ParseFromJson, Refusals) {
  const Refusal cases[] = {
      {"a number enum holding a text", [](json& d) {
         // No operation refers to `Size`, yet the document is refused, because decoding covers the
         // whole text before references are followed. The exact message has a test of its own
         // below, since it holds a line and column.
         d["components"]["schemas"]["Size"] = json::parse(R"({"type": "number", "enum": [1, ""]})");
       },
       C::CouldNotDeserializeInput, ""},
      {"an int8 format", [](json& d) {
         // The place goes down to the parameter's schema, where the format stands, and counts
         // parameters from 0.
         d["paths"]["/pets"]["get"]["parameters"] =
             json::parse(R"([{"name": "n", "in": "query", "schema": {"type": "integer", "format": "int8"}}])");
       },
       C::UnsupportedNumberFormat,
       "We don't support the format `int8` for the type `integer`; use int32 or int64 for an integer and float or "
       "double for a number, or leave the format out.",
       "#/paths/~1pets/get/parameters/0/schema"},
      {"a response media type without schema", [](json& d) {
         // An empty object is a media type without a schema. The place still ends in `/schema`,
         // naming the member that is absent.
         d["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"] = json::object();
       },
       C::ResponseMediaTypeWithoutSchema,
       "The response `200` of the operation `listPets` has the media type `application/json` without a schema; "
       "please give it a schema or remove the media type.",
       "#/paths/~1pets/get/responses/200/content/application~1json/schema"},
      {"a reference cycle", [](json& d) {
         // The cycle runs through an array: `children` holds items that refer back to `TreeNode`.
         // The place is the reference that closes the cycle, not the response through which the
         // component was entered.
         d["components"]["schemas"]["TreeNode"] = json::parse(
             R"({"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/components/schemas/TreeNode"}}}})");
         d["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] =
             "#/components/schemas/TreeNode";
       },
       C::ReferenceCycle,
       "The data-type `TreeNode` refers to itself (`TreeNode` -> `TreeNode`); recursive data-types are not "
       "supported, please break the cycle.",
       "#/components/schemas/TreeNode/properties/children/items"},
      {"an inline object property", [](json& d) {
         // The message identifies the inner object by its title, `Address`, while the place gives
         // the property's key, `home`.
         d["components"]["schemas"]["Pet"] = json::parse(
             R"({"type": "object", "properties": {"home": {"type": "object", "title": "Address"}}})");
         d["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] =
             "#/components/schemas/Pet";
       },
       C::UnsupportedCantIncludeObjectInAObject,
       "Unsupported can't declare and object in an object, please declare the inner object as its own ref. "
       "reference: Address",
       "#/components/schemas/Pet/properties/home"},
      {"a oneOf component", [](json& d) {
         d["components"]["schemas"]["Shape"] = json::parse(R"({"oneOf": [{"type": "string"}, {"type": "integer"}]})");
         d["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] =
             "#/components/schemas/Shape";
       },
       C::UnsupportedSchemaKindToResolve,
       "We don't support resolving components definition for the following schema-kind (OneOf)",
       "#/components/schemas/Shape"},
      {"a range status key", [](json& d) {
         // Added beside the valid 200, so one bad status key is enough to refuse the document.
         d["paths"]["/pets"]["get"]["responses"]["2XX"] = json::parse(R"({"description": "ok"})");
       },
       C::InvalidStatusCode, "invalid status code", "#/paths/~1pets/get/responses/2XX"},
      {"a chain of 300 referenced components", [](json& d) {
         // Each component refers to the next, and the raw strings are cut right after `T` so that
         // the number can be put in between. The last one, T299, refers to a T300 that isn't
         // defined. The parser doesn't get that far: T0 to T255 make 256 levels, and the reference
         // in T255 is the one refused.
         for (int i = 0; i < 300; ++i) {
           d["components"]["schemas"]["T" + std::to_string(i)] = json::parse(
               R"({"type": "object", "properties": {"next": {"$ref": "#/components/schemas/T)" + std::to_string(i + 1) +
               R"("}}})");
         }
         d["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] =
             "#/components/schemas/T0";
       },
       C::InputOverLimit,
       "The specification `spec.json` is refused: schemas and references nest deeper than 256 levels.",
       "#/components/schemas/T255/properties/next"},
      {"a path item reference", [](json& d) { d["paths"]["/other"] = json::parse(R"({"$ref": "#/paths/~1pets"})"); },
       C::UnableToReadPathFromSpecification, "Unable to read path from specification: /other"},
      {"a referenced parameter stays unresolved", [](json& d) {
         d["components"]["parameters"]["PageSize"] =
             json::parse(R"({"name": "size", "in": "query", "schema": {"type": "integer"}})");
         // The schema shares the referenced parameter's name, to show that it isn't taken in the
         // parameter's stead. The message gives both the lowered name `pagesize` and the type name
         // `PageSize`.
         d["components"]["schemas"]["PageSize"] = json::parse(R"({"type": "integer"})");
         d["paths"]["/pets"]["get"]["parameters"] = json::parse(R"([{"$ref": "#/components/parameters/PageSize"}])");
       },
       C::AstValidationFailed,
       "Validation of genereated operation from OpenAPI-parsning failed. (Kelv is in early beta and is missing "
       "multiple features) Validations: OperationId `list-pets` is expecting the parameter `pagesize`, but we have "
       "failed to resolve the data-type `PageSize`. We don't support referencing all parameters yet, try to "
       "structure this parameter as inline instead.\n"},
      {"a root path without a tag", [](json& d) {
         // An interface without a tag is named from its path, and `/` leaves nothing to name it
         // with. It is number 2 because `/pets` from the minimal document is number 1. The place
         // is part of this message's own text, so the case leaves `place` empty and the loop
         // expects the error's place to be empty too.
         d["paths"]["/"] = json::parse(R"({"get": {"operationId": "home", "responses": {"200": {"description": "ok"}}}})");
       },
       C::AstValidationFailed,
       "Validation of genereated operation from OpenAPI-parsning failed. (Kelv is in early beta and is missing "
       "multiple features) Validations: Interface (derived from tags) nr `2` has an empty name, which is invalid. (at "
       "#/paths/~1/get: give the operation a tag)\n"},
      {"an optional query array", [](json& d) {
         // The parameter is optional simply because it has no `required` member.
         d["paths"]["/pets"]["get"]["parameters"] =
             json::parse(R"([{"name": "ids", "in": "query", "schema": {"type": "array", "items": {"type": "string"}}}])");
       },
       C::AstValidationFailed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = minimal();
    c.change(doc);
    auto parsed = parse_json(doc);
    // Ends the whole test if a document is accepted, since the checks after it read the error. A
    // wrong code or text lets the remaining cases run.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), c.code) << parsed.error().display();
    // A case without a text skips the check of its place as well.
    if (!c.display.empty()) {
      EXPECT_EQ(parsed.error().display(), c.display + (c.place.empty() ? "" : " (at " + c.place + ")"));
      EXPECT_EQ(parsed.error().place(), c.place);
    }
  }
}

TEST(ParseFromJson, UndecodableDocumentNamesThePosition) {
  const std::string text = R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1.0.0"},
"paths": {"/pets": {"get": {"operationId": "a", "responses": {"200": {"description": "ok"}}}}},
"components": {"schemas": {"Size": {"type": "number", "enum": [1, ""]}}}})";
  ast::Ast tree;
  auto parsed = parse_from_json(tree, text, std::nullopt, "spec.json");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(),
            R"(Could not deserialize input: Error("invalid type: string \"\", expected f64", line: 3, column: 67))");
}

TEST(ParseFromJson, EmptyAndUnreadableInputs) {
  ast::Ast tree;
  for (std::string_view text : {"", "{}"}) {
    auto parsed = parse_from_json(tree, text, std::nullopt, "spec.json");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "Specification `spec.json` is empty and therefore invalid.");
  }
  // One leading space is enough to miss the check for an empty specification: the text is decoded
  // and then refused for having no known version. The YAML reader does count `{ }`, with a space
  // inside, as empty.
  auto blank = parse_from_json(tree, " {}", std::nullopt, "spec.json");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), C::UnknownOpenApiSpecification);
  auto yaml_braces = parse_from_yaml(tree, "{ }", std::nullopt, "spec.yaml");
  ASSERT_FALSE(yaml_braces);
  EXPECT_EQ(yaml_braces.error().display(), "Specification `spec.yaml` is empty and therefore invalid.");
  auto missing = parse_from_json_file(tree, "/nonexistent/spec.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Could not read the file: /nonexistent/spec.json");
  // A folder exists but can't be read as a file, and gets the same message as a missing one.
  auto folder = parse_from_yaml_file(tree, kFixtures);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Could not read the file: " + kFixtures.string());
  // A file over the size limit is refused as such, and never read.
  const auto big = std::filesystem::temp_directory_path() / ("openapi-big-" + std::to_string(getpid()) + ".json");
  {
    // The block closes the new, empty file before its size is changed. The process id in its name
    // keeps test runs side by side from sharing it.
    std::ofstream out(big);
  }
  // 32 shifted left by 20 is 33554432 bytes, the largest size allowed, and one more makes
  // 33554433. Growing the file this way fills it with zero bytes without writing them from here.
  std::filesystem::resize_file(big, (std::uintmax_t{32} << 20) + 1);
  auto too_big = parse_from_json_file(tree, big);
  // Removed before the assertions, because a failing one leaves the test at once and the file
  // would stay behind.
  std::filesystem::remove(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "The specification `" + big.string() +
                                           "` is refused: it is 33554433 bytes long, over the limit of 33554432 bytes.");
  // A version the parser knows but doesn't support has a code of its own, apart from the one for
  // input without a recognisable version.
  auto version31 = parse_from_yaml(tree, "openapi: 3.1.0\ninfo: {title: t, version: 1.0.0}\npaths: {}\n",
                                   std::nullopt, "spec.yaml");
  ASSERT_FALSE(version31);
  EXPECT_EQ(version31.error().code(), C::UnsupportedOpenApiVersion);
}

TEST(ParseFromFile, ExternalReferencesInsideTheFolder) {
  ast::Ast tree;
  auto parsed = parse_from_json_file(tree, kFixtures / "refs/api/spec.json");
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto* pet = parsed->get_type("Pet");
  ASSERT_NE(pet, nullptr);
  // Separate files arrive with their members sorted by name.
  const auto* object = pet->as<ast::TypeDefinition::Object>();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->fields.size(), 3u);
  EXPECT_EQ(object->fields[0].name, "age");
  EXPECT_EQ(object->fields[1].name, "name");
  EXPECT_EQ(object->fields[2].name, "tag");
  // This type is registered under a file name, extension included, and not under the name of a
  // component.
  EXPECT_NE(parsed->get_type("tag.yaml"), nullptr);
}

// A reference in a separate file is relative to that file: `./tag.yaml` beside `models/pet.yaml`
// is `models/tag.yaml`, not the specification's `tag.yaml`, and `#/Owner` is in `pet.yaml`.
TEST(ParseFromFile, ReferencesResolveAgainstTheReferringDocument) {
  ast::Ast tree;
  auto parsed = parse_from_yaml_file(tree, kFixtures / "refs/siblings/spec.yaml");
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto* tag = parsed->get_type("Tag");
  ASSERT_NE(tag, nullptr);
  ASSERT_EQ(tag->as<ast::TypeDefinition::Object>()->fields.size(), 1u);
  // The field name tells the two files apart: `label` shows that the one beside the referring file
  // was read.
  EXPECT_EQ(tag->as<ast::TypeDefinition::Object>()->fields[0].name, "label");
  const auto* owner = parsed->get_type("Owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->as<ast::TypeDefinition::Object>()->fields[0].name, "nick");
}

TEST(ParseFromFile, ReferencesThatLeaveTheFolderAreRefused) {
  const std::filesystem::path base = kFixtures / "refs/api";
  const std::string absolute = (kFixtures / "refs/outside/secret.json").string();
  // The list needs one element type, hence c_str() on the absolute path. Reading `/dev/zero` would
  // not come to an end, so it must be refused before its content is read. The last entry names an
  // existing kind of target wrongly: a JSON pointer after `#` has to start with a slash. All
  // entries get the same message, which repeats the reference as written.
  for (const std::string ref : {"../outside/secret.json", "/dev/zero", absolute.c_str(), "link-out.json",
                                "missing.json", "./models.json#Pet"}) {
    SCOPED_TRACE(ref);
    json doc = minimal();
    doc["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] = ref;
    auto parsed = parse_json(doc, base);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(),
              "Could not resolve: " + ref + " (at #/paths/~1pets/get/responses/200/content/application~1json/schema)");
  }
  // A specification given as text may refer to no file at all.
  json doc = minimal();
  // The reference is well formed here, so what makes it fail is that no base folder is passed.
  doc["paths"]["/pets"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"] =
      "./models.json#/components/schemas/Pet";
  auto parsed = parse_json(doc);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), "Could not resolve: ./models.json#/components/schemas/Pet (at "
                                      "#/paths/~1pets/get/responses/200/content/application~1json/schema)");
}

// The OpenAPI Initiative's own examples, unmodified, each accepted or refused with its exact text.
TEST(ParseFromFile, InitiativeExamples) {
  // `display` is the full message, place included, unlike in the refusal table above. The first
  // file collects two errors in one message, and the last is refused with a single one.
  struct Case {
    std::string file;
    C code;
    std::string display;
  };
  // `{path}` stands for the file's path, which names it in the text.
  const Case cases[] = {
      {"oai/petstore.yaml", C::KelvOpenApiSpecification3_0NotFulfilled,
       "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `{path}` \n"
       "- Error: `We don't support headers in response objects, please remove it or leave it as empty.`.\n"
       "  At path `/paths/~1pets/get/responses/200`\n"
       "\n"
       "- Error: `We are not allowing path parameters yet replace {param} in url to query or request body for now "
       "('/pets/{petId}' was unexpected)`.\n"
       "  At path `/paths`\n"},
      {"oai/petstore-expanded.yaml", C::KelvOpenApiSpecification3_0NotFulfilled,
       "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `{path}` \n"
       "- Error: `We are not allowing path parameters yet replace {param} in url to query or request body for now "
       "('/pets/{id}' was unexpected)`.\n"
       "  At path `/paths`\n"},
      {"oai/api-with-examples.yaml", C::ResponseMediaTypeWithoutSchema,
       "The response `200` of the operation `listVersionsv2` has the media type `application/json` without a "
       "schema; please give it a schema or remove the media type. (at "
       "#/paths/~1/get/responses/200/content/application~1json/schema)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ast::Ast tree;
    const auto path = kFixtures / c.file;
    auto parsed = parse_from_yaml_file(tree, path);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), c.code) << parsed.error().display();
    std::string expected = c.display;
    // The 6 is the length of `{path}`. Only that exact placeholder is replaced, so `{param}` and
    // `{petId}`, which belong to the message, stay as they are. A text without it is compared
    // unchanged.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_EQ(parsed.error().display(), expected);
  }
}

// Real documents from Debian's kin-openapi package (its own test documents), unmodified.
TEST(ParseFromFile, KinOpenapiDocuments) {
  const std::filesystem::path root = "/usr/share/gocode/src/github.com/getkin/kin-openapi";
  if (!std::filesystem::exists(root / "openapi3/testdata/main.yaml"))
    KELV_MISSING_TOOL("golang-github-getkin-kin-openapi-dev");
  struct Case {
    std::string file;
    // An empty value and a code steer the loop into different checks: the golden model for the
    // first, the error for the second.
    std::optional<C> code;  // absent: accepted
    std::string display;
  };
  const Case cases[] = {
      {"openapi3filter/testdata/petstore.yaml", std::nullopt, ""},
      {"openapi3/testdata/main.yaml", C::UnableToReadPathFromSpecification,
       "Unable to read path from specification: /testpath"},
      {"openapi3/testdata/303bis/service.yaml", C::UnsupportedSchemaKindToResolve,
       "We don't support resolving components definition for the following schema-kind (AllOf) (at "
       "#/components/schemas/model_service)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ast::Ast tree;
    auto parsed = parse_from_yaml_file(tree, root / c.file);
    if (!c.code) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      // If the golden file can't be opened, nothing is copied and the model is compared with an
      // empty text, so the check fails instead of passing unnoticed.
      std::ifstream golden(kFixtures / "golden/kin-openapi-petstore.model.txt");
      std::stringstream expected;
      expected << golden.rdbuf();
      EXPECT_EQ(ast::debug_text(*parsed), expected.str());
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), *c.code) << parsed.error().display();
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

// What `produce` gives when it runs in a child process of its own (fresh hash seeds, fresh heap).
std::string in_child_process(const std::function<std::string()>& produce) {
  // The child writes to fds[1] and the parent reads from fds[0]. The pipe has to exist before
  // fork() so that both processes hold its ends.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = produce();
    // One write to a pipe may take only part of the data, so the loop goes on from the count
    // written so far.
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Leaves without running exit handlers or flushing output buffers copied from the parent,
    // which would otherwise print test output twice. It also keeps the child from returning into
    // the test and running the rest of it.
    _exit(0);
  }
  // The parent must close its own write end: read() reports the end of the data only when no
  // process holds that end open, and the loop below would wait forever.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is emptied before waitpid(). It holds a limited amount, so with a long text the child
  // would block in write() while the parent waited for it to finish.
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// The model text, then the WIT of both worlds, or the refusal: what a reading gives users.
std::string model_and_wit(const std::filesystem::path& file) {
  ast::Ast tree;
  // Only the exact extension `.json` chooses the JSON reader; every other file is read as YAML.
  auto parsed = file.extension() == ".json" ? parse_from_json_file(tree, file) : parse_from_yaml_file(tree, file);
  if (!parsed) return parsed.error().display();
  std::string text = ast::debug_text(*parsed);
  auto generator = wit::WitGenerator::make(*parsed);
  // A refusal after parsing is appended to the model text, so a difference in either part shows up
  // when two runs are compared.
  if (!generator) return text + generator.error().display();
  // Imports come first, then exports, and this order is part of the compared text. The `--- ` line
  // before each file gives its path, and the test below looks for that of `wit/world.wit` to tell
  // whether generation succeeded.
  for (bool import : {true, false}) {
    auto filled = generator->generate(std::nullopt, import);
    if (!filled) return text + filled.error().display();
    for (const auto& [path, wit] : filled->render_files()) text += "--- " + path + "\n" + wit;
  }
  return text;
}

TEST(ParseFromFile, SameModelTextAndWitInTwoProcesses) {
  const std::filesystem::path examples = support::testing::npm_tools_dir() / "@readme/oas-examples/3.0";
  // Positions in this list have a meaning: the last two files are the ones expected to be refused,
  // and entries 1 and 2 stand for the two packages whose presence is checked. A new accepted file
  // belongs between entry 2 and the last two.
  const std::vector<std::filesystem::path> files = {
      kFixtures / "refs/api/spec.json",
      "/usr/share/gocode/src/github.com/getkin/kin-openapi/openapi3filter/testdata/petstore.yaml",
      examples / "json/form-data.json",
      examples / "yaml/form-data.yaml",
      examples / "json/response-http-behavior.json",
      examples / "yaml/response-http-behavior.yaml",
      // Refusals list their entries in one order too.
      examples / "json/http-status-codes.json",
      examples / "yaml/petstore.yaml"};
  if (!std::filesystem::exists(files[1])) KELV_MISSING_TOOL("golang-github-getkin-kin-openapi-dev");
  if (!std::filesystem::exists(files[2])) KELV_MISSING_TOOL("@readme/oas-examples");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    SCOPED_TRACE(file.string());
    auto produce = [&] { return model_and_wit(file); };
    const std::string first = in_child_process(produce);
    // With 8 files this holds for the indexes 0 to 5 and not for 6 and 7.
    const bool accepted = i + 2 < files.size();
    EXPECT_EQ(first.find("--- wit/world.wit\n") != std::string::npos, accepted) << first.substr(0, 300);
    // A second child does the whole reading again. Comparing complete texts also covers the order
    // of types, files and error entries, which would vary if it came from an unordered container.
    EXPECT_EQ(first, in_child_process(produce));
  }
}

}  // namespace
}  // namespace kelv::openapi
