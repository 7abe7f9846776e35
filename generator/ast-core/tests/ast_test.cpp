/*
 * Checks that the tree's type table keeps insertion order, finds keys by exact text and survives a
 * deep copy. Registering an existing key leaves the first definition in place, while inserting
 * replaces it without moving the key. The tests compare both the iteration order and the index
 * that `find_type` returns, since the two have to agree.
 */
#include "ast-core/ast.h"

#include <gtest/gtest.h>

#include "ast-core/debug_text.h"

namespace kelv::ast {
namespace {

// The object's own name is separate from the key it is stored under, so a test can tell which
// definition survived under a key.
TypeDefinition object(std::string name, std::vector<Field> fields = {}) {
  return TypeDefinition{TypeDefinition::Object{std::nullopt, std::move(name), std::move(fields), std::nullopt}};
}

Field field(std::string name, Type ty) { return Field{Docs{}, std::move(name), std::move(ty), {}, {}, {}}; }

std::vector<std::string> keys(const Ast& ast) {
  std::vector<std::string> out;
  for (const auto& [key, definition] : ast.types) out.push_back(key);
  return out;
}

TEST(Ast, NewTreeIsEmptyAndSoIsItsCopy) {
  Ast ast;
  Ast copy = ast.clone();
  for (const Ast* tree : {&ast, &copy}) {
    EXPECT_TRUE(tree->types.empty());
    EXPECT_TRUE(tree->interfaces.empty());
    EXPECT_FALSE(tree->application_information.has_value());
  }
}

TEST(Ast, RegisterKeepsTheFirstDefinitionAndInsertionOrder) {
  Ast ast;
  ast.register_type("A", object("first"));
  ast.register_type("B", object("b"));
  ast.register_type("A", object("second"));
  EXPECT_EQ(keys(ast), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ast.get_type("A")->name(), "first");
  EXPECT_EQ(ast.find_type("B"), 1u);
}

TEST(Ast, InsertReplacesInPlace) {
  Ast ast;
  for (const char* key : {"A", "B", "C"}) ast.insert_type(key, object(key));
  ast.insert_type("B", object("replaced"));
  EXPECT_EQ(keys(ast), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ast.get_type("B")->name(), "replaced");
}

TEST(Ast, LookupIsExactAndCaseSensitive) {
  Ast ast;
  ast.register_type("Pet", object("Pet"));
  ast.register_type("pet", object("pet"));
  EXPECT_EQ(ast.types.size(), 2u);
  EXPECT_EQ(ast.get_type("pet")->name(), "pet");
  EXPECT_FALSE(ast.find_type("PET").has_value());
  EXPECT_EQ(ast.get_type("missing"), nullptr);
  // The failed lookups above must not have added entries of their own.
  EXPECT_EQ(ast.types.size(), 2u);
}

TEST(Ast, DeepCopyKeepsOrderAndOutlivesTheOriginal) {
  auto original = std::make_unique<Ast>();
  for (const char* key : {"Zeta", "Alpha", "Mid"}) original->register_type(key, object(key, {field("id", Type{Type::S64{}})}));
  original->interfaces = {Interface{"pets", {}, std::nullopt}, Interface{"admin", {}, std::nullopt}};
  original->application_information = ApplicationInformation{"Pet Store", "1.0.0", std::nullopt};
  Ast copy = original->clone();
  // The source is destroyed before the checks, so a copy that still pointed into it would not pass
  // reliably.
  original.reset();
  EXPECT_EQ(keys(copy), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  EXPECT_EQ(copy.interfaces.at(1).name, "admin");
  EXPECT_EQ(copy.application_information->title, "Pet Store");  // never sanitised in the model
  EXPECT_EQ(copy.find_type("Mid"), 2u);                          // the copied index answers too
}

TEST(Ast, ManyKeysStayInInsertionOrder) {
  Ast ast;
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 keys are all distinct and far from sorted: T0,
    // T919, T838 and so on. A table that sorted its keys would fail here.
    expected.push_back("T" + std::to_string((i * 7919) % 1000));
    ast.register_type(expected.back(), object(expected.back()));
  }
  EXPECT_EQ(keys(ast), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ast.find_type(expected[i]), i);
}

}  // namespace
}  // namespace kelv::ast
