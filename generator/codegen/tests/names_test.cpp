/*
 * Table tests that pin the results of the shared naming functions: PascalCase, binding names,
 * status codes and JSON content types. The calls are pure functions of their input, so the tests
 * share no state and may run in any order.
 */
#include "codegen/names.h"

#include <gtest/gtest.h>

namespace kelv::codegen {
namespace {

TEST(ToPascalCase, Table) {
  // The "é" literals are split because a hex escape takes every hex digit after it: the "c" of
  // "clair" would otherwise join \xA9. The sharp s shows that upper-casing can lengthen the text,
  // one character becoming "SS".
  const std::pair<const char*, const char*> cases[] = {
      {"pet", "Pet"},
      {"pet-store", "PetStore"},
      {"list-pets-error", "ListPetsError"},
      {"-a--b-", "AB"},
      {"petStore", "PetStore"},
      {"pet_store", "Pet_store"},
      {"", ""},
      {"a--b", "AB"},
      {"x-1", "X1"},
      {"\xC3\xA9"
       "clair",
       "\xC3\x89"
       "clair"},
      {"\xC3\x9F"
       "x",
       "SSx"},
      {"PET-store", "PETStore"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(to_pascal_case(input), expected) << input;
}

TEST(BindingNames, FollowTheWitIdentifier) {
  // The bindings name the WIT identifier, not the model's key.
  EXPECT_EQ(binding_type_name("pet_store"), "PetStore");
  // `sanitize` keeps a run of capitals as one word, so "UserDTO" becomes "user-dto" and the last
  // word ends up with one capital.
  EXPECT_EQ(binding_type_name("UserDTO"), "UserDto");
  // The "%" is dropped as a foreign character, the keyword "interface" gets one back, and
  // `wit_name` strips it again.
  EXPECT_EQ(binding_type_name("%interface"), "Interface");
  EXPECT_EQ(binding_type_name("list-pets-ok"), "ListPetsOk");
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
  // The first letter's case counts, so this finds nothing.
  EXPECT_EQ(status_code_for_name("notFound"), std::nullopt);
  EXPECT_EQ(status_code_for_name("Default"), std::nullopt);
}

// A JSON payload is sent with the document's media type when that is a JSON one.
TEST(JsonContentType, DocumentsJsonMediaTypesOnly) {
  // Media types match regardless of case but come back as written. A bare "+json", or a value
  // holding a line break, falls back to the default.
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
}  // namespace kelv::codegen
