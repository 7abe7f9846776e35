/*
 * Pins the exact text that the WIT printer gives for types, identifiers, packages and
 * documentation lines. The packages are built by hand, without the generator, so a failure here
 * points at the printing alone.
 */
#include "wit-gen/document.h"

#include <gtest/gtest.h>

namespace kelv::wit {
namespace {

WitType prim(WitType::Kind kind) { return WitType{kind, {}, {}}; }

TEST(WitDocument, TypesAreWrittenWithoutExtraBlanks) {
  using K = WitType::Kind;
  // `WitType::named("list")` refers to a user type that happens to be called `list`, so it is
  // escaped, unlike the built-in list of the first case.
  const std::pair<WitType, const char*> cases[] = {
      {WitType{K::List, {WitType{K::Option, {prim(K::S32)}, {}}}, {}}, "list<option<s32>>"},
      {WitType{K::Result, {WitType::named("a"), WitType::named("b")}, {}}, "result<a, b>"},
      {WitType{K::Tuple, {}, {}}, "tuple<>"},
      {WitType{K::Tuple, {prim(K::String), prim(K::U32)}, {}}, "tuple<string, u32>"},
      {WitType::named("list"), "%list"},
      {prim(K::F64), "f64"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(render_type(type), text);
}

TEST(WitDocument, ReservedWordsGetAPercentSign) {
  for (const char* word : {"bool", "type", "world", "error-context", "constructor", "use"}) {
    EXPECT_EQ(render_identifier(word), std::string("%") + word);
  }
  // The match is exact and case-sensitive: "Type" and "types" are ordinary names, and "%type" does
  // not get a second sign.
  for (const char* word : {"Type", "types", "pet", "%type"}) EXPECT_EQ(render_identifier(word), word);
}

TEST(WitDocument, EmptyPackageAndEmptyMembers) {
  Package empty{"kelv", "api", std::nullopt, {}};
  EXPECT_EQ(render_world_file(empty), "package kelv:api;\n");
  // Without a `types` interface the file is an empty string, not a header.
  EXPECT_EQ(render_types_file(empty), "");

  Interface types{"types", std::nullopt, {}, {}};
  types.items.emplace_back(TypeDef{"r", Record{}});
  types.items.emplace_back(TypeDef{"v", Variant{}});
  types.items.emplace_back(TypeDef{"e", Enum{}});
  types.items.emplace_back(TypeDef{"f", Flags{}});
  // An empty package name still keeps the colon, giving `kelv:@1.0.0`.
  Package package{"kelv", "", support::semver::Version::parse("1.0.0").value(), {}};
  package.items.emplace_back(types);
  package.items.emplace_back(World{"w", std::nullopt, {}});
  EXPECT_EQ(render_world_file(package), "package kelv:@1.0.0;\n\nworld w {\n}\n");
  EXPECT_EQ(render_types_file(package),
            "\ninterface types {\n"
            "  record r {  }\n"
            "  variant v {\n  }\n"
            "  enum e {\n  }\n"
            "  flags f {\n  }\n"
            "}\n");
}

TEST(WitDocument, DocumentationLines) {
  // Covers both line endings. A final newline adds no extra line, an inner blank line keeps "/// "
  // with its trailing space, and empty text prints nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"one\ntwo\r\nthree\n", "/// one\n/// two\n/// three\n"},
      {"a\n\nb", "/// a\n/// \n/// b\n"},
      {"", ""},
  };
  for (const auto& [docs, lines] : cases) {
    Package package{"kelv", "api", std::nullopt, {}};
    package.items.emplace_back(World{"api", std::string(docs), {}});
    EXPECT_EQ(render_world_file(package), std::string("package kelv:api;\n\n") + lines + "world api {\n}\n");
  }
}

}  // namespace
}  // namespace kelv::wit
