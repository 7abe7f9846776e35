/*
 * Pins the exact spelling of generated Rust names, types and string escapes with small input and
 * output pairs. The functions are called directly, with no project generated, so a failure here
 * points at the conversion itself. The expected values include lossy results, such as "!!!"
 * becoming empty, on which generated names depend.
 */
#include <gtest/gtest.h>

#include "rust-generator/generator.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {
namespace {

TEST(SanitizeRustName, Table) {
  // Some literals are split, as in "\xC3\x84" "BC", because a C++ hex escape takes in every hex
  // digit that follows and would swallow the B and C. That input gives "_bc": the dropped first
  // character still counts as a position, so B is not the first and gets an underscore.
  const std::pair<const char*, const char*> cases[] = {
      {"getUserById", "get_user_by_id"}, {"GetUserByID", "get_user_by_id"}, {"Pet Store API", "pet_store_api"},
      {"pet-store", "pet_store"},        {"my-Name", "my_name"},            {"v1Users", "v1_users"},
      {"user2", "user2"},                {"user_2", "user_"},               {"123abc", "23abc"},
      {"my.name", "myname"},             {"a___b", "a__b"},                 {"", ""},
      {"!!!", ""},                       {"\xC3\xA9", ""},                  {"123", "23"},
      {"1_2", "_"},                      {"-1", "_"},                       {"x-1", "x_"},
      {"item-1", "item_"},               {"v12", "v12"},                    {"\xC3\x84" "BC", "_bc"},
      {"_x_", "_x_"},                    {"  ", "_"},                       {"type", "type"},
      {"HTTPServer", "httpserver"},      {"userID", "user_id"},             {"my_Name", "my_name"},
      {"Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9" "e", "crme_brle"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_rust_name(input), expected) << input;
}

// Covers the three repairs: `r#` for ordinary keywords, a trailing underscore where Rust allows no
// raw form, and a leading one before a digit.
TEST(RustIdentifier, KeywordsAndDigits) {
  EXPECT_EQ(rust_identifier("type"), "r#type");
  EXPECT_EQ(rust_identifier("in"), "r#in");
  EXPECT_EQ(rust_identifier("self"), "self_");
  EXPECT_EQ(rust_identifier("crate"), "crate_");
  EXPECT_EQ(rust_identifier("super"), "super_");
  EXPECT_EQ(rust_identifier("1fa"), "_1fa");
  EXPECT_EQ(rust_identifier("pets"), "pets");
}

TEST(BindingNames, SnakeCaseWithTheKeywordRule) {
  EXPECT_EQ(binding_snake_name("pet-store"), "pet_store");
  EXPECT_EQ(binding_snake_name("type"), "type_");
}

TEST(ToRustType, Table) {
  using ast::Type;
  EXPECT_EQ(to_rust_type(Type::list(Type::option(Type::type_id("pet-tag")))), "Vec<Option<PetTag>>");
  EXPECT_EQ(to_rust_type(Type::result(Type::type_id("pet-list"), Type::type_id("list-pets-error"))),
            "Result<PetList, ListPetsError>");
  EXPECT_EQ(to_rust_type(Type::tuple({Type{Type::String{}}, Type{Type::U8{}}})), "(String, u8)");
  EXPECT_EQ(to_rust_type(Type::tuple({})), "()");
  EXPECT_EQ(to_rust_type(Type::tuple({Type{Type::S32{}}})), "(i32)");
  EXPECT_EQ(to_rust_type(Type::option(Type::list(Type::result(Type::type_id("a"), Type::type_id("b"))))),
            "Option<Vec<Result<A, B>>>");
  EXPECT_EQ(to_rust_type(Type{Type::F32{}}), "f32");
}

TEST(RustStringEscape, QuotesBackslashesAndControls) {
  EXPECT_EQ(rust_string_escape("plain text"), "plain text");
  // The control byte comes last so that no following hex digit can join its escape.
  EXPECT_EQ(rust_string_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u{1}");
}

}  // namespace

}  // namespace kelv::rustgen
