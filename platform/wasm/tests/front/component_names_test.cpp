// The name rules of component imports and exports, on the forms real components use and the
// faults a hand-made binary can carry.
#include <optional>

#include <gtest/gtest.h>

#include "front/component_names.h"

namespace wasm::component::names {
namespace {

TEST(ComponentNames, KebabCase) {
  // Fragments after the first may start with a digit (`sha-256`, `go-1`), or be all digits.
  for (const char* ok : {"a", "a-b", "abc-def1", "HTTP", "get-HTTP2", "a1", "go-1", "sha-256", "a-1b", "B-1", "B-1C",
                         "a11-B11-123-ABC-abc"})
    EXPECT_TRUE(is_kebab(ok)) << ok;
  for (const char* bad : {"", "-a", "a-", "a--b", "1a", "1", "1-a", "aB", "a_b", "a.b", "Ab", "a-1bC", "a-B1c"})
    EXPECT_FALSE(is_kebab(bad)) << bad;
  // Namespaces and packages: lower-case words only.
  for (const char* ok : {"wasi", "ns-1-a", "b-1-c"}) EXPECT_TRUE(is_words(ok)) << ok;
  for (const char* bad : {"A", "ns-A", "pkg-A", "1", "HTTP"}) EXPECT_FALSE(is_words(bad)) << bad;
}

TEST(ComponentNames, LabelsOfATypeAreUniqueWithoutCase) {
  LabelSet fields;
  EXPECT_EQ(fields.add("a-B-c-D", "record field", "field"), std::nullopt);
  EXPECT_EQ(fields.add("a-b-c", "record field", "field"), std::nullopt);
  EXPECT_EQ(fields.add("A-b-C-d", "record field", "field"),
            "record field name `A-b-C-d` conflicts with previous field name `a-B-c-D`");
  EXPECT_EQ(fields.add("", "record field", "field"), "record field name cannot be empty");
  LabelSet tags;
  EXPECT_EQ(tags.add("x", "enum tag", "tag"), std::nullopt);
  EXPECT_EQ(tags.add("X", "enum tag", "tag"), "enum tag name `X` conflicts with previous tag name `x`");
}

TEST(ComponentNames, ParsesEachFormOrSaysWhy) {
  using K = ExternName::Kind;
  struct Case {
    const char* name;
    std::optional<K> kind;   // nullopt: refused
    const char* fragment;    // part of the key, or of the refusal
  };
  const Case cases[] = {
      {"run", K::Label, "run"},
      {"Run-It", std::nullopt, "kebab"},
      {"[constructor]fields", K::Constructor, "[constructor]fields"},
      {"[method]input-stream.read", K::Method, "inputstream.read"},
      {"[static]fields.from-list", K::Static, "fields.fromlist"},
      {"[method]stream", std::nullopt, "failed to find `.`"},
      {"[method]a.b.c", std::nullopt, "kebab"},
      {"[other]a", std::nullopt, "unknown annotation"},
      {"wasi:http/types@0.2.3", K::Interface, "wasi:http/types@0.2.3"},
      {"wasi:http/types", K::Interface, "wasi:http/types"},
      {"a:b/c@0.0.0-pre.1+build.5", K::Interface, "a:b/c"},
      {"a:b/c@1.", std::nullopt, "unexpected end of input"},
      {"a:b/c@01.0.0", std::nullopt, "leading zero"},
      {"a:b/c@1.0.0+", std::nullopt, "empty identifier segment"},
      {"a:b:c/d", std::nullopt, "expected `/` after package name"},
      {"a:b/c/d", std::nullopt, "trailing characters"},
      {"a:b", std::nullopt, "expected `/`"},
      {"ns-1-a:b-1-c/D-2", K::Interface, "ns-1-a:b-1-c/d-2"},
      {"A:b/c", std::nullopt, "not a valid extern name"},
      {"ns-A:b/c", std::nullopt, "not a valid extern name"},
      {"ns:A/b", std::nullopt, "not a valid extern name"},
      {"ns:pkg-A/b", std::nullopt, "not a valid extern name"},
      {"ns:1/a", std::nullopt, "kebab"},
      {"WaSi:http/types", std::nullopt, "`WaSi` is not in kebab case"},
      {"[implements=<a:b/c>]one", K::Label, "one"},
      {"[implements=<a:b/c>]", std::nullopt, "kebab"},
      {"[implements=<one>]two", std::nullopt, "does not name an interface"},
      {"[implements=<a:b/c>two", std::nullopt, "unknown annotation"},
  };
  for (const Case& c : cases) {
    auto n = parse_extern_name(c.name);
    if (!c.kind) {
      ASSERT_FALSE(n) << c.name;
      EXPECT_NE(n.error().find(c.fragment), std::string::npos) << c.name << ": " << n.error();
      continue;
    }
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(n->kind, *c.kind) << c.name;
    EXPECT_NE(n->key.find(c.fragment), std::string::npos) << c.name << ": " << n->key;
  }
  // Keys compare without case and without hyphens; a method and a static function of one name
  // share one key.
  EXPECT_EQ(parse_extern_name("FIELDS")->key, parse_extern_name("fields")->key);
  EXPECT_EQ(parse_extern_name("foo-bar")->key, parse_extern_name("FOOB-ar")->key);
  EXPECT_EQ(parse_extern_name("[static]foo-bar.FO-ob-AR")->label_key, parse_extern_name("foobar")->key);
  EXPECT_EQ(parse_extern_name("[method]r.get")->key, parse_extern_name("[static]r.get")->key);
  EXPECT_NE(parse_extern_name("[method]r.get")->key, parse_extern_name("[method]s.get")->key);
  EXPECT_EQ(parse_extern_name("[method]r.r")->label_key, "r");
  EXPECT_EQ(parse_extern_name("[method]r.get")->label_key, "");
}

// The attributes of a name: a version suffix completes the version of the name (or of the
// interface it implements) only in its canonical split, `implements` names an interface beside a
// plain label, and both are for instances only.
TEST(ComponentNames, AttributesFollowTheirRules) {
  struct Case {
    const char* name;
    std::optional<std::string> implements, suffix;
    bool instance;
    const char* fault;  // nullptr: valid; else part of the refusal
  };
  const Case cases[] = {
      {"a:b/c@1", std::nullopt, ".2.3", true, nullptr},                    // 1.2.3
      {"a:b/c@0.2", std::nullopt, ".6+sha.5114f85", true, nullptr},        // 0.2.6+sha.5114f85
      {"a:b/c@0.0.1", std::nullopt, "+b", true, nullptr},                  // 0.0.1+b
      {"a:b/c@1.2.3-alpha.1", std::nullopt, "+sha", true, nullptr},        // a pre-release is whole
      {"a:b/c@1.2.3", std::nullopt, std::nullopt, false, nullptr},         // no suffix: any version, any sort
      {"a:b/c@1", std::nullopt, ".2.3-alpha", true, "is not the canonical version of `1.2.3-alpha`"},
      {"a:b/c@1.2", std::nullopt, ".3", true, "is not the canonical version of `1.2.3`"},
      {"a:b/c@0", std::nullopt, ".1.0", true, "is not the canonical version of `0.1.0`"},
      {"a:b/c@1.2.3", std::nullopt, "+sha", true, "is not the canonical version of `1.2.3+sha`"},
      {"a:b/c@1", std::nullopt, ".2", true, "invalid interface version"},
      {"a:b/c@1", std::nullopt, ".02.3", true, "invalid interface version"},
      {"a:b/c@1", std::nullopt, "", true, "version suffix cannot be empty"},
      {"a:b/c", std::nullopt, ".2.3", true, "requires the name to have a version"},
      {"a", std::nullopt, ".2.3", true, "requires an interface name or `implements`"},
      {"a:b/c@1", std::nullopt, ".2.3", false, "only instances can have a `version-suffix`"},
      {"a", "a:b/c", std::nullopt, true, nullptr},
      {"a", "a:b/c@1", ".2.3", true, nullptr},                             // the suffix is the interface's
      {"a", "a:b/c@1", std::nullopt, true, "not a valid name"},
      {"a", "a:b/c", ".2.3", true, "requires the name to have a version"},
      {"a", "not-valid", std::nullopt, true, "must be an interface"},
      {"a", "", std::nullopt, true, "not a valid name"},
      {"a", "a:b/c", std::nullopt, false, "only instances can have an `implements`"},
      {"a1:b/c", "a2:b/c", std::nullopt, true, "name `a1:b/c` is not valid with `implements`"},
  };
  for (const Case& c : cases) {
    NameAttributes a;
    a.implements = c.implements;
    a.version_suffix = c.suffix;
    std::optional<std::string> fault;
    if (auto n = parse_extern_name(c.name, &a); !n) fault = n.error();
    else fault = check_attributes(c.name, *n, a, c.instance);
    if (!c.fault) {
      EXPECT_EQ(fault, std::nullopt) << c.name << " " << c.suffix.value_or("-");
      continue;
    }
    ASSERT_TRUE(fault) << c.name << " " << c.suffix.value_or("-") << " is accepted";
    EXPECT_NE(fault->find(c.fault), std::string::npos) << c.name << ": " << *fault;
  }
  // An external id may be anything, on any item.
  NameAttributes id;
  id.external_id = "";
  EXPECT_EQ(check_attributes("f", *parse_extern_name("f", &id), id, false), std::nullopt);
}

}  // namespace
}  // namespace wasm::component::names
