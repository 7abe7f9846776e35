// Deep copies and diagnostic texts of the recursive value records.
#include <gtest/gtest.h>

#include <memory>

#include "ast-core/debug_text.h"
#include "ast-core/type.h"

namespace kelv::ast {
namespace {

Field field(std::string name, Type ty) { return Field{Docs{}, std::move(name), std::move(ty), {}, {}, {}}; }

// The expected text spells out absent members as `None`, so adding a member to the printed form or
// reordering it breaks this test.
TEST(Field, DiagnosticTextShowsEveryMember) {
  Field f = field("limit", Type::option(Type{Type::S32{}}));
  f.metadata = FieldMetadata{std::nullopt, FieldLocation::QUERY};
  EXPECT_EQ(debug_text(f),
            "Field { docs: Docs { contents: None }, name: \"limit\", ty: Option(S32), default: None, "
            "validation_rule: None, metadata: Some(FieldMetadata { annotations: None, location: Some(QUERY) }) }");
}

TEST(Type, DiagnosticTexts) {
  // One bound is set and the other left out, so the printed text shows both `Some(1)` and `None`.
  ListValidationRules list_rules{Box<Type>(Type{Type::String{}}), 1, std::nullopt, true};
  const std::pair<Type, const char*> cases[] = {
      {Type::type_id("Pet"), "TypeId(\"Pet\")"},
      {Type::result(Type::type_id("ok"), std::nullopt), "Result(Some(TypeId(\"ok\")), None)"},
      {Type::tuple({}), "Tuple(Tuple { types: [], default: None })"},
      {Type::list(Type{Type::String{}}, ValidationRule{list_rules}),
       "List(List { ty: String, validation_rule: Some(List(ListValidationRules { items: Some(String), "
       "min_items: Some(1), max_items: None, unique_items: true })) })"},
      {Type{Type::Stream{}}, "Stream(None, None)"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(debug_text(type), text);
}

// An enumeration that is absent and one that is present but empty are different states, and
// copying must not merge them.
TEST(ValidationRule, NumberRulesKeepAbsentAndEmptyEnumerationsApart) {
  NumberValidationRules<double> absent;
  NumberValidationRules<double> empty;
  // Calling `emplace()` with no arguments makes the optional hold an empty list, which prints as
  // `Some([])` instead of `None`.
  empty.enumeration.emplace();
  empty.minimum = 1.0;
  ValidationRule a{absent}, e{empty};
  ValidationRule ca = a, ce = e;
  EXPECT_FALSE(std::get<NumberValidationRules<double>>(ca.value).enumeration.has_value());
  ASSERT_TRUE(std::get<NumberValidationRules<double>>(ce.value).enumeration.has_value());
  EXPECT_TRUE(std::get<NumberValidationRules<double>>(ce.value).enumeration->empty());
  EXPECT_EQ(debug_text(ce),
            "F64(NumberValidationRules { multiple_of: None, exclusive_minimum: false, exclusive_maximum: false, "
            "minimum: Some(1.0), maximum: None, enumeration: Some([]) })");
}

// A null entry is an element in its own right: it keeps its position between the two strings and
// prints as `None`. The quote inside the last string is escaped in the output.
TEST(ValidationRule, StringEnumerationKeepsNullEntriesInOrder) {
  StringValidationRules rules;
  rules.enumeration = {"a", std::nullopt, "c\"q"};
  ValidationRule copy = ValidationRule{rules};
  EXPECT_EQ(debug_text(copy),
            "String(StringValidationRules { pattern: None, enumeration: [Some(\"a\"), None, Some(\"c\\\"q\")], "
            "min_length: None, max_length: None })");
}

TEST(DefaultValue, ObjectCopyKeepsEntriesAndNestedLists) {
  DefaultValue nested{std::vector<DefaultValue>{DefaultValue{std::int32_t{1}}, DefaultValue{std::string("x")}}};
  // The three entries differ in kind: "a" holds a nested list, "b" has no value at all, and "c"
  // holds a value that is itself none. The last two print as `None` and `Some(None)`, so a copy
  // that confused them would show.
  DefaultValue object{std::vector<DefaultValue::ObjectEntry>{
      {"a", Box<DefaultValue>(nested)}, {"b", std::nullopt}, {"c", Box<DefaultValue>(DefaultValue{DefaultValue::None{}})}}};
  auto original = std::make_unique<DefaultValue>(object);
  DefaultValue copy = *original;
  // Releasing the source first means the text below can come only from what the copy owns.
  original.reset();
  EXPECT_EQ(copy.kind(), DefaultValueKind::Object);
  EXPECT_EQ(debug_text(copy), "Object([(\"a\", Some(List([I32(1), String(\"x\")]))), (\"b\", None), (\"c\", Some(None))])");
}

TEST(ValidationRule, ListItemsCopyOwnsItsElementType) {
  auto original = std::make_unique<ListValidationRules>();
  original->items.emplace(Type::option(Type::type_id("Pet")));
  ListValidationRules copy = *original;
  original.reset();
  ASSERT_TRUE(copy.items.has_value());
  // The first star opens the optional, the second the box, which leaves the `Type` itself.
  EXPECT_EQ(debug_text(**copy.items), "Option(TypeId(\"Pet\"))");
}

// Exercises copying and destruction where rules, schemas and fields contain one another. A shallow
// copy at one of the levels would leave the copy depending on storage that `reset()` has released.
TEST(ValidationRule, DeepObjectRulesCopyAndReleaseToFullDepth) {
  // Object rule -> schema -> field with an object rule -> schema -> field, three levels down.
  auto level = [](std::optional<ValidationRule> inner) {
    AnySchema schema;
    Field f = field("deep", Type{Type::Bool{}});
    f.validation_rule = std::move(inner);
    // The field is copied here and again into `one_of`, so each level holds the inner rule twice.
    // Three levels therefore give 1 + 2 + 4 = 7 object rules, reached both through the map and
    // through the list.
    schema.properties.emplace("deep", f);
    schema.one_of.push_back(f);
    // A number, a string and a JSON null check that raw JSON values are printed as JSON, with null
    // kept as an entry.
    schema.enumeration = {nlohmann::json(1), nlohmann::json("x"), nlohmann::json(nullptr)};
    ObjectValidationRules rules;
    rules.additional_properties = std::vector<AdditionalProperties>{
        AdditionalProperties{AdditionalProperties::Schema{Box<AnySchema>(std::move(schema))}},
        AdditionalProperties{AdditionalProperties::Any{true}}};
    return ValidationRule{std::move(rules)};
  };
  // The innermost call gets no rule, which ends the nesting; each outer call takes the finished
  // rule as its field's validation rule.
  auto original = std::make_unique<ValidationRule>(level(level(level(std::nullopt))));
  // The text has to be taken now, because the original is gone by the time the copy is compared
  // with it.
  const std::string before = debug_text(*original);
  ValidationRule copy = *original;
  original.reset();
  EXPECT_EQ(debug_text(copy), before);
  // Comparing two texts would also succeed if both left something out, so these checks make sure
  // the deep parts were printed at all.
  EXPECT_NE(before.find("enumeration: [1, \"x\", null]"), std::string::npos);
  EXPECT_NE(before.find("Any(true)"), std::string::npos);
}

}  // namespace
}  // namespace kelv::ast
