/*
 * Tests how decoded schemas become AST types: component definitions with their validation rules,
 * inline types, request bodies, and the type ids taken from references. The schema tests build a
 * `Fixture`, decode JSON text with `schema` and pass the result to one of the parse functions,
 * then inspect the returned value or error. The body test also reads the fixture's tree, where
 * `parse_body_schema` registers definitions, so its calls build on one another and their order
 * matters.
 */
#include <gtest/gtest.h>

#include "ast-core/debug_text.h"
#include "conversion.h"

namespace kelv::openapi {
namespace {

using document::Value;

// The resolver points at the sibling members `doc` and `tree`, so a copied fixture would still
// refer to the original's. The document is an empty object, and the schemas under test carry all
// they need themselves.
struct Fixture {
  Value doc = Value::object();
  ast::Ast tree;
  Resolver resolver;
  Fixture() {
    resolver.document = &doc;
    resolver.ast = &tree;
  }
};

// A gtest ASSERT can't be used in a function that returns a value, so a failed decode is recorded
// and an empty schema lets the test go on.
document::Schema schema(const char* text) {
  auto decoded = document::decode_schema(Value::parse(text), "");
  EXPECT_TRUE(decoded) << text;
  return decoded ? std::move(*decoded) : document::Schema{};
}

// Needs an object definition whose first field has a rule. The reference points into `definition`,
// so the callers keep the converted result in a local variable.
const ast::ValidationRule& only_rule(const ast::TypeDefinition& definition) {
  return *definition.as<ast::TypeDefinition::Object>()->fields.at(0).validation_rule;
}

TEST(SchemaConversion, NumbersCarryIntoTheRuleType) {
  Fixture f;
  auto int32 = parse_component_schema(
      f.resolver, schema(R"({"type": "integer", "format": "int32", "minimum": 4294967297, "maximum": 3000000000,
                             "enum": [1, 3000000000, null]})"),
      "Small");
  ASSERT_TRUE(int32);
  const auto& rules = std::get<ast::NumberValidationRules<std::int32_t>>(only_rule(*int32).value);
  // Bounds wrap into 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and 3000000000 - 2^32 is
  // -1294967296. Enum values behave differently: 3000000000 is left out, as is null, and only 1
  // remains.
  EXPECT_EQ(rules.minimum, 1);
  EXPECT_EQ(rules.maximum, -1294967296);
  EXPECT_EQ(rules.enumeration, std::vector<std::int32_t>{1});

  auto only_null = parse_component_schema(f.resolver, schema(R"({"type": "number", "enum": [null]})"), "N");
  ASSERT_TRUE(only_null);
  // When null is the sole entry the enumeration is absent, not an empty list that would allow no
  // value.
  EXPECT_FALSE(std::get<ast::NumberValidationRules<double>>(only_rule(*only_null).value).enumeration);

  auto float_enum = parse_component_schema(
      f.resolver, schema(R"({"type": "number", "format": "float", "enum": [0.1], "minimum": 0, "exclusiveMinimum": true})"),
      "F");
  ASSERT_TRUE(float_enum);
  const auto& f32 = std::get<ast::NumberValidationRules<float>>(only_rule(*float_enum).value);
  // The expected value is the float literal, as 0.1 held as a double would not compare equal to
  // it.
  EXPECT_EQ(f32.enumeration, std::vector<float>{0.1f});
  EXPECT_TRUE(f32.exclusive_minimum);
  EXPECT_FALSE(f32.exclusive_maximum);

  auto id = parse_component_schema(f.resolver, schema(R"({"type": "integer"})"), "Id");
  ASSERT_TRUE(id);
  // An integer without a format becomes the 64-bit type, held in the single field of a wrapping
  // object.
  EXPECT_EQ(id->as<ast::TypeDefinition::Object>()->fields.at(0).ty.kind(), ast::TypeKind::S64);

  // Formats are matched case-sensitively, and an empty format is refused although a missing one is
  // accepted.
  for (const char* unsupported : {R"({"type": "integer", "format": "Int32"})", R"({"type": "number", "format": "decimal"})",
                                  R"({"type": "integer", "format": ""})"}) {
    auto converted = parse_component_schema(f.resolver, schema(unsupported), "X");
    ASSERT_FALSE(converted) << unsupported;
    EXPECT_EQ(converted.error().code(), OpenApiParserErrorCode::UnsupportedNumberFormat);
  }
}

TEST(SchemaConversion, ComponentNamesAndSingleFields) {
  Fixture f;
  auto email = parse_component_schema(
      f.resolver, schema(R"({"type": "string", "format": "email", "maxLength": 100, "description": "an address"})"),
      "Email");
  ASSERT_TRUE(email);
  const auto* object = email->as<ast::TypeDefinition::Object>();
  EXPECT_EQ(object->name, "Email");
  EXPECT_EQ(object->docs, "an address");
  // For a scalar component the rule belongs to the single field, so the object around it has none,
  // while the description goes to the object.
  EXPECT_FALSE(object->validation_rule);
  EXPECT_EQ(ast::debug_text(object->fields.at(0)),
            ast::debug_text(ast::Field{{}, "email", ast::Type{ast::Type::String{}}, std::nullopt,
                                       ast::ValidationRule{ast::StringValidationRules{std::nullopt, {}, std::nullopt, 100}},
                                       std::nullopt}));

  auto titled = parse_component_schema(f.resolver, schema(R"({"type": "boolean", "title": "User Name"})"), "UserName");
  ASSERT_TRUE(titled);
  // The title takes precedence over the component name `UserName`, and the field name is its
  // lower-cased form with the blank kept.
  EXPECT_EQ(titled->name(), "User Name");
  EXPECT_EQ(titled->as<ast::TypeDefinition::Object>()->fields.at(0).name, "user name");

  // Full Unicode lower-casing: a capital sigma at the end of a word becomes the final small sigma.
  auto greek = parse_component_schema(f.resolver, schema(R"({"type": "string", "title": "ΟΔΟΣ"})"), "Road");
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->as<ast::TypeDefinition::Object>()->fields.at(0).name, "οδος");

  auto names = parse_component_schema(f.resolver, schema(R"({"type": "array", "title": "T"})"), "Names");
  ASSERT_FALSE(names);
  // The error names the component, `Names`, and not the title `T`.
  EXPECT_EQ(names.error().display(), "Unsupported to none-defined type for array from reference: Names");
}

TEST(SchemaConversion, ObjectsListsAndOptionality) {
  Fixture f;
  auto object = parse_component_schema(f.resolver, schema(R"({"type": "object", "required": ["id", "Tags"],
      "properties": {"id": {"type": "integer"}, "tags": {"type": "array", "items": {"type": "string", "maxLength": 3}},
                     "grid": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}}}})"),
                                       "Pet");
  ASSERT_TRUE(object);
  const auto* o = object->as<ast::TypeDefinition::Object>();
  ASSERT_EQ(o->fields.size(), 3u);
  // `id` is listed as required, so its type is not wrapped in an Option. The indexes also pin the
  // document's order, since sorting by name would put `grid` first.
  EXPECT_EQ(o->fields[0].ty.kind(), ast::TypeKind::S64);
  // `Tags` is not `tags`: the test is case-sensitive.
  ASSERT_EQ(o->fields[1].ty.kind(), ast::TypeKind::Option);
  const auto& tags = *o->fields[1].ty.as<ast::Type::Option>()->ty;
  ASSERT_EQ(tags.kind(), ast::TypeKind::List);
  // The items' own rule is dropped; the list keeps its own rule inside the list type.
  EXPECT_EQ(tags.as<ast::List>()->ty->kind(), ast::TypeKind::String);
  EXPECT_TRUE(tags.as<ast::List>()->validation_rule);
  EXPECT_FALSE(o->fields[1].validation_rule);
  const auto& grid = *o->fields[2].ty.as<ast::Type::Option>()->ty;
  EXPECT_EQ(grid.as<ast::List>()->ty->as<ast::List>()->ty->kind(), ast::TypeKind::S64);
  // The required list is kept as written, including `Tags`, which matches no property.
  EXPECT_EQ(std::get<ast::ObjectValidationRules>(o->validation_rule->value).required,
            (std::vector<std::string>{"id", "Tags"}));

  // An object is accepted as a component, as `Pet` shows, but refused where a type is expected
  // inline.
  auto inline_object = parse_schema_type(f.resolver, schema(R"({"type": "object", "title": "Address"})"));
  ASSERT_FALSE(inline_object);
  EXPECT_EQ(inline_object.error().code(), OpenApiParserErrorCode::UnsupportedCantIncludeObjectInAObject);
  auto one_of = parse_schema_type(f.resolver, schema(R"({"oneOf": [{"type": "string"}]})"));
  ASSERT_FALSE(one_of);
  EXPECT_EQ(one_of.error().texts().at(0), "OneOf");
  // Without a `type` the schema counts as "Any", even though its `properties` suggest an object.
  auto untyped = parse_schema_type(f.resolver, schema(R"({"properties": {"a": {"type": "string"}}})"));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().texts().at(0), "Any");
}

TEST(SchemaConversion, BodySchemas) {
  Fixture f;
  auto first = parse_body_schema(f.resolver, schema(R"({"type": "object", "title": "NewPet", "required": ["a"],
      "properties": {"a": {"type": "string", "description": "kept off"}, "b": {"type": "string"}}})"),
                                 "createPetRequestBody", "POST /pets, its request body");
  ASSERT_TRUE(first);
  // The caller gets a type id made from the name it passed in, and the tree is keyed by that name;
  // the title `NewPet` shows up only as the definition's own name.
  EXPECT_EQ(ast::debug_text(**first), ast::debug_text(ast::Type::type_id("createPetRequestBody")));
  const auto* body = f.tree.get_type("createPetRequestBody")->as<ast::TypeDefinition::Object>();
  EXPECT_EQ(body->name, "NewPet");
  // Property descriptions are not carried over to the fields of a body.
  EXPECT_FALSE(body->fields[0].docs.contents);
  EXPECT_EQ(body->fields[1].ty.kind(), ast::TypeKind::Option);
  // The same name from the same place again (a second media type): the first definition stays.
  auto again = parse_body_schema(f.resolver, schema(R"({"type": "object", "properties": {"z": {"type": "string"}}})"),
                                 "createPetRequestBody", "POST /pets, its request body");
  ASSERT_TRUE(again);
  EXPECT_EQ(f.tree.get_type("createPetRequestBody")->name(), "NewPet");
  // From another place it would stand for another payload: refused, naming both places.
  auto other = parse_body_schema(f.resolver, schema(R"({"type": "object", "properties": {"z": {"type": "string"}}})"),
                                 "createPetRequestBody", "PUT /pets, its request body");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), OpenApiParserErrorCode::TypeNameClash);
  EXPECT_NE(other.error().display().find("`createPetRequestBody` would stand for two payloads, POST /pets, its request "
                                         "body and PUT /pets, its request body"),
            std::string::npos)
      << other.error().display();
  // Bodies that are no objects succeed with an empty result, so callers must check both the
  // expected and the optional inside it.
  for (const char* nothing : {R"({"type": "string"})", R"({"type": "array", "items": {"type": "string"}})",
                              R"({"anyOf": [{"type": "string"}]})"}) {
    auto none = parse_body_schema(f.resolver, schema(nothing), "x", "GET /x");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << nothing;
  }
  // Only the first call added a type: the repeat, the refused clash and the three non-object
  // bodies left the tree alone.
  EXPECT_EQ(f.tree.types.size(), 1u);
}

TEST(SchemaConversion, TypeIdOfAReference) {
  // The id is whatever follows the last slash, or the whole text if there is none. A file name
  // keeps its extension, and a trailing slash gives an empty id instead of an error.
  for (auto [reference, id] : std::initializer_list<std::pair<const char*, const char*>>{
           {"#/components/schemas/Pet", "Pet"}, {"./models.yaml#/Pet", "Pet"}, {"./pet.json", "pet.json"},
           {"#/components/schemas/", ""}, {"Pet", "Pet"}}) {
    EXPECT_EQ(extract_type_id(reference).value(), id);
  }
}

}  // namespace
}  // namespace kelv::openapi
