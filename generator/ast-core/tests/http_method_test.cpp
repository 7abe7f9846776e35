/*
 * Covers parsing, rejection and formatting of HTTP methods, and the route record that pairs a
 * method with a path. Parsing ignores letter case but nothing else, and a rejected text comes back
 * upper-cased in the error.
 */
#include "ast-core/operation.h"

#include <gtest/gtest.h>

namespace kelv::ast {
namespace {

TEST(HttpMethod, ParsesAnyLetterCase) {
  const std::pair<const char*, HttpMethod> cases[] = {
      {"get", HttpMethod::GET}, {"Get", HttpMethod::GET}, {"GET", HttpMethod::GET},
      {"patch", HttpMethod::PATCH}, {"options", HttpMethod::OPTIONS}, {"connect", HttpMethod::CONNECT}};
  for (const auto& [text, method] : cases) {
    auto parsed = HttpMethod::from_str(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, method) << text;
  }
}

TEST(HttpMethod, RejectsOtherTextsWithTheUpperCasedValue) {
  // Surrounding blanks are not trimmed, so " get" fails. The literal with the sharp s is split
  // because a hex escape would otherwise take the following "e" as one more digit.
  const std::pair<const char*, const char*> cases[] = {
      {"ALL", "ALL"}, {"gets", "GETS"}, {"", ""}, {" get", " GET"},
      // full Unicode upper-casing: one character may become two
      {"stra\xC3\x9F" "e", "STRASSE"}};
  for (const auto& [text, value] : cases) {
    auto parsed = HttpMethod::from_str(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code(), AstErrorCode::UnknownEnumValue);
    EXPECT_EQ(parsed.error().type_name(), "HttpMethod");
    EXPECT_EQ(parsed.error().value(), value);
  }
}

TEST(HttpMethod, WritesItsTextAndReadsItBack) {
  EXPECT_EQ(fmt::format("{}", HttpMethod(HttpMethod::DELETE)), "DELETE");
  EXPECT_EQ(fmt::format("{:>10}", HttpMethod(HttpMethod::GET)), "GET");  // width is not applied
  // The loop relies on GET being the lowest value, PATCH the highest, and no gaps between them.
  for (int i = HttpMethod::GET; i <= HttpMethod::PATCH; ++i) {
    HttpMethod method(static_cast<HttpMethod::Value>(i));
    auto again = HttpMethod::from_str(fmt::format("{}", method));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, method);
  }
}

TEST(HttpRoute, KeepsThePathVerbatim) {
  auto route = HttpRoute::make(HttpMethod::GET, "/pets/{petId}");
  EXPECT_EQ(route.method, HttpMethod(HttpMethod::GET));
  EXPECT_EQ(route.path, "/pets/{petId}");
}

}  // namespace
}  // namespace kelv::ast
