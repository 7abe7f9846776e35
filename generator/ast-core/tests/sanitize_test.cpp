/*
 * Runs `sanitize` over a table of inputs and exact results, grouped by the rule each row shows. A
 * failing row prints its input and the others still run.
 */
#include "ast-core/sanitize.h"

#include <gtest/gtest.h>

namespace kelv::ast {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(Sanitize, Table) {
  // A blank followed by a capital yields two dashes, later folded into one: "My Name" passes
  // through "my--name". " - O" yields four, which fold pairwise to two. A digit is dropped at the
  // very start or straight after a dash, so "123" loses only its 1 and "v-2" ends as "v-".
  const Case cases[] = {
      // words from capitals, blanks and underscores
      {"HelloWorld", "hello-world"},
      {"getUserById", "get-user-by-id"},
      {"listPets", "list-pets"},
      {"HTTPServer", "httpserver"},
      {"ABCDef", "abcdef"},
      {"my_name", "my-name"},
      {"My Name", "my-name"},
      {"snake_case_name", "snake-case-name"},
      {"Pet Store API", "pet-store-api"},
      {"Swagger Petstore - OpenAPI 3.0", "swagger-petstore--open-api-"},
      // keywords are tested before dashes collapse
      {"type", "%type"},
      {"Record", "%record"},
      {"interface", "%interface"},
      {"Type-Alias", "type-alias"},
      {"re--cord", "re-cord"},
      // digits
      {"v2", "v2"},
      {"x1y2", "x1y2"},
      {"v-2", "v-"},
      {"a 1", "a-"},
      {"2fa", "fa"},
      {"123", "23"},
      {"200 Ok", "00-ok"},
      // dropped characters
      {"A!B", "ab"},
      {"!Foo", "-foo"},
      {"\xC3\x9C" "ber", "ber"},
      {"\xC3\xA9" "2", "2"},
      {"/pets/{petId}", "petspet-id"},
      // dashes
      {"-x-", "-x-"},
      {"user-id", "user-id"},
      {"_", "-"},
      {"a---b", "a--b"},
      {"a----b", "a--b"},
      {"", ""},
      {"!?%", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
}  // namespace kelv::ast
