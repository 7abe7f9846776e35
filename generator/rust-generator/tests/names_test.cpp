#include <gtest/gtest.h>

#include "rust-generator/generator.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {
namespace {

TEST(SanitizeRustName, Table) {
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

TEST(ToPascalCase, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"pet", "Pet"},       {"pet-store", "PetStore"}, {"list-pets-error", "ListPetsError"}, {"-a--b-", "AB"},
      {"petStore", "PetStore"}, {"pet_store", "Pet_store"}, {"", ""}, {"a--b", "AB"}, {"x-1", "X1"},
      {"\xC3\xA9" "clair", "\xC3\x89" "clair"}, {"\xC3\x9F" "x", "SSx"}, {"PET-store", "PETStore"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(to_pascal_case(input), expected) << input;
}

TEST(RustIdentifier, KeywordsAndDigits) {
  EXPECT_EQ(rust_identifier("type"), "r#type");
  EXPECT_EQ(rust_identifier("in"), "r#in");
  EXPECT_EQ(rust_identifier("self"), "self_");
  EXPECT_EQ(rust_identifier("crate"), "crate_");
  EXPECT_EQ(rust_identifier("super"), "super_");
  EXPECT_EQ(rust_identifier("1fa"), "_1fa");
  EXPECT_EQ(rust_identifier("pets"), "pets");
}

TEST(BindingNames, FollowTheWitIdentifier) {
  // The bindings name the WIT identifier, not the model's key.
  EXPECT_EQ(binding_type_name("pet_store"), "PetStore");
  EXPECT_EQ(binding_type_name("UserDTO"), "UserDto");
  EXPECT_EQ(binding_type_name("%interface"), "Interface");
  EXPECT_EQ(binding_type_name("list-pets-ok"), "ListPetsOk");
  EXPECT_EQ(binding_snake_name("pet-store"), "pet_store");
  EXPECT_EQ(binding_snake_name("type"), "type_");
}

TEST(StatusCodeForName, TableAndTheReadersCaseNames) {
  EXPECT_EQ(status_code_for_name("Ok"), 200);
  EXPECT_EQ(status_code_for_name("InternalServerError"), 500);
  EXPECT_EQ(status_code_for_name("NotFound"), 404);
  EXPECT_EQ(status_code_for_name("MultiStatus"), 207);
  EXPECT_EQ(status_code_for_name("ImATeapot"), 418);
  EXPECT_EQ(status_code_for_name("IMUsed"), 226);
  EXPECT_EQ(status_code_for_name("ImUsed"), 226);
  EXPECT_EQ(status_code_for_name("URITooLong"), 414);
  EXPECT_EQ(status_code_for_name("UriTooLong"), 414);
  EXPECT_EQ(status_code_for_name("HTTPVersionNotSupported"), 505);
  EXPECT_EQ(status_code_for_name("HttpVersionNotSupported"), 505);
  EXPECT_EQ(status_code_for_name(""), std::nullopt);
  EXPECT_EQ(status_code_for_name("notFound"), std::nullopt);
  EXPECT_EQ(status_code_for_name("Default"), std::nullopt);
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
  EXPECT_EQ(rust_string_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u{1}");
}

// A JSON payload is sent with the document's media type when that is a JSON one.
TEST(JsonContentType, DocumentsJsonMediaTypesOnly) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "application/json"},
      {"application/json", "application/json"},
      {"application/problem+json", "application/problem+json"},
      {"Application/JSON; charset=utf-8", "Application/JSON; charset=utf-8"},
      {"application/xml", "application/json"},
      {"*/*", "application/json"},
      {"text/plain", "application/json"},
      {"+json", "application/json"},
      {"application/x+json\r\nSet-Cookie: a", "application/json"},
  };
  for (const auto& [media, expected] : cases) EXPECT_EQ(json_content_type(media), expected) << media.value_or("(none)");
}

}  // namespace

}  // namespace kelv::rustgen
