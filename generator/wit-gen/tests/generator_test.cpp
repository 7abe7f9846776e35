/*
 * Tests the generator from syntax tree to file texts, and its naming, type translation and type
 * collection on their own. Successful cases go through `render`, and most refused ones through
 * `failure`, both of which run `make` and then `generate`. The trees come from the shared fixtures
 * or are built in place, and the expected WIT is compared as text, so a change in the printer's
 * layout shows up here as well.
 */
#include "wit-gen/generator.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace kelv::wit {
namespace {

using namespace kelv::wit::testing;

FileMap render(const ast::Ast& ast, bool import = true, std::optional<std::string> filter = std::nullopt) {
  auto generator = WitGenerator::make(ast);
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a generator that holds a value.
  EXPECT_TRUE(generator.has_value()) << generator.error().display();
  auto filled = generator->generate(filter, import);
  EXPECT_TRUE(filled.has_value()) << filled.error().display();
  return filled->render_files();
}

// Returns the first error from either stage, so a case need not say whether `make` or `generate`
// refuses the tree. A tree that generates without error fails the test.
WitGeneratorError failure(const ast::Ast& ast) {
  auto generator = WitGenerator::make(ast);
  if (!generator) return generator.error();
  auto filled = generator->generate(std::nullopt, true);
  EXPECT_FALSE(filled.has_value());
  return filled.error();
}

TEST(WitGenerator, PetStoreLayout) {
  const auto files = render(pet_store());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->first, "wit/types.wit");
  // Definitions follow registration order, and the key `Pet`, the field `petId` and the case
  // "Internal Server Error" all appear in dashed lower case.
  EXPECT_EQ(files.at("wit/types.wit"),
            "\n"
            "interface types {\n"
            "  record pet {\n"
            "    pet-id: s64,\n"
            "    tag: option<string>,\n"
            "  }\n"
            "  variant list-pets-ok {\n"
            "    ok(list<pet>),\n"
            "  }\n"
            "  variant list-pets-error {\n"
            "    not-found,\n"
            "    internal-server-error(string),\n"
            "  }\n"
            "  variant get-pet-ok {\n"
            "    ok(pet),\n"
            "  }\n"
            "}\n");
  // `list-pets-error` is used by both functions but listed once, at its first use. `pet` is absent
  // from the `use` clause because the functions reach it only through the variants in `types`.
  EXPECT_EQ(files.at("wit/world.wit"),
            "package kelv:pet-store@1.0.0;\n"
            "\n"
            "interface pets {\n"
            "  use types.{ list-pets-ok, list-pets-error, get-pet-ok };\n"
            "  /// List all pets, newest first\n"
            "  list-pets: func(limit: option<s32>) -> result<list-pets-ok, list-pets-error>;\n"
            "  get-pet: func(pet-id: s64) -> result<get-pet-ok, list-pets-error>;\n"
            "}\n"
            "\n"
            "interface store {\n"
            "  ping: func();\n"
            "}\n"
            "\n"
            "/// A store.\n"
            "/// Of pets.\n"
            "world pet-store {\n"
            "  import pets;\n"
            "  import store;\n"
            "}\n");
}

TEST(WitGenerator, ExportWorldAndInterfaceFilter) {
  // Passing `false` switches every world item from import to export.
  const auto exported = render(pet_store(), false).at("wit/world.wit");
  EXPECT_NE(exported.find("world pet-store {\n  export pets;\n  export store;\n}\n"), std::string::npos);

  // "Pets" matches `pets` because the filter is sanitised before the comparison. The world imports
  // the selected interface alone, while `get-pet-ok` stays in the types file.
  const auto files = render(pet_store(), true, "Pets");
  EXPECT_EQ(files.at("wit/world.wit").find("interface store"), std::string::npos);
  EXPECT_NE(files.at("wit/world.wit").find("world pet-store {\n  import pets;\n}\n"), std::string::npos);
  EXPECT_NE(files.at("wit/types.wit").find("variant get-pet-ok"), std::string::npos);  // every type stays
}

TEST(WitGenerator, EmptyTree) {
  // With no application information the fallback name `api` is used and the header has no version.
  // The `types` interface is still written, though empty.
  ast::Ast ast;
  const auto files = render(ast);
  EXPECT_EQ(files.at("wit/types.wit"), "\ninterface types {}\n");
  EXPECT_EQ(files.at("wit/world.wit"), "package kelv:api;\n\nworld api {\n}\n");
}

TEST(WitGenerator, OtherDefinitionKinds) {
  ast::Ast ast;
  // The case "type" is a reserved word, so the printer puts a percent sign before it. The inner
  // name "x" is ignored in favour of the key.
  ast.register_type("Status", {ast::TypeDefinition::Enum{std::nullopt, "x", std::vector<ast::EnumCase>{
                                                                              {std::nullopt, "available"},
                                                                              {std::nullopt, "type"}}}});
  // No case list at all, as opposed to an empty one; it prints as an enum without cases.
  ast.register_type("Nothing", {ast::TypeDefinition::Enum{std::nullopt, "x", std::nullopt}});
  ast.register_type("Perms", {ast::TypeDefinition::Flags{std::nullopt, "x", {"read", "write"}}});
  // A named tuple comes out as a type alias.
  ast.register_type("Pair", {ast::TypeDefinition::Tuple{std::nullopt, "x", {str(), ast::Type{ast::Type::U32{}}}}});
  // A reserved word is escaped both as a definition name and as a field name, and a tuple without
  // elements keeps its brackets.
  ast.register_type("record", object({field("type", ast::Type::tuple({}))}));
  EXPECT_EQ(render(ast).at("wit/types.wit"),
            "\n"
            "interface types {\n"
            "  enum status {\n    available,\n    %type,\n  }\n"
            "  enum nothing {\n  }\n"
            "  flags perms {\n    read,\n    write,\n  }\n"
            "  type pair = tuple<string, u32>;\n"
            "  record %record {\n    %type: tuple<>,\n  }\n"
            "}\n");
}

TEST(WitGenerator, PackageNames) {
  struct Case {
    const char* title;
    const char* version;
    const char* header;
  };
  // The first three rows cover an ordinary title, a version with pre-release and build parts, and
  // a title that is a reserved word. The rest lose what an identifier cannot hold: "2fa service"
  // drops its leading digit and becomes `fa-service`.
  const Case cases[] = {
      {"Pet Store", "1.0.0", "package kelv:pet-store@1.0.0;"},
      {"Pet Store", "2.1.0-beta.1+build.5", "package kelv:pet-store@2.1.0-beta.1+build.5;"},
      {"bool", "1.0.0", "package kelv:%bool@1.0.0;"},
      // names that the sanitiser leaves invalid still give valid identifiers
      {"Pet Store - API 3.0", "1.0.0", "package kelv:pet-store-api@1.0.0;"},
      {"Swagger Petstore - OpenAPI 3.0", "1.0.0", "package kelv:swagger-petstore-open-api@1.0.0;"},
      {"2fa service", "1.0.0", "package kelv:fa-service@1.0.0;"},
  };
  for (const auto& c : cases) {
    ast::Ast ast;
    ast.application_information = ast::ApplicationInformation{c.title, c.version, std::nullopt};
    const auto world = render(ast).at("wit/world.wit");
    // Only the header line is compared, so the rest of the world text plays no part here.
    EXPECT_EQ(world.substr(0, world.find('\n')), c.header) << c.title;
  }
}

TEST(WitGenerator, InvalidVersionsAndTitles) {
  // Each breaks the semantic version form in its own way: a missing part, a leading space, a "v"
  // prefix, a leading zero, and no text at all. Nothing is trimmed or filled in to rescue them.
  for (const char* version : {"1.0", " 1.0.0", "v1.0.0", "01.0.0", ""}) {
    ast::Ast ast;
    ast.application_information = ast::ApplicationInformation{"Pet Store", version, std::nullopt};
    auto generator = WitGenerator::make(ast);
    // Must be an assertion that stops the test, since the next lines read `error()`, which needs a
    // failed result.
    ASSERT_FALSE(generator.has_value()) << version;
    EXPECT_EQ(generator.error().code(), WitGeneratorErrorCode::InvalidVersion);
    EXPECT_EQ(generator.error().display(), std::string("Invalid version provided: ") + version +
                                               " (at #/info/version, which must be a semantic version such as 1.0.0)");
  }
  ast::Ast ast;
  // The version is valid here, so the refusal can come only from the title.
  ast.application_information = ast::ApplicationInformation{"3.0 !!", "1.0.0", std::nullopt};
  auto generator = WitGenerator::make(ast);
  ASSERT_FALSE(generator.has_value());
  EXPECT_EQ(generator.error().code(), WitGeneratorErrorCode::InvalidName);
  // The payload is the title as given, not its sanitised form.
  EXPECT_EQ(generator.error().debug_text(), "InvalidName(\"3.0 !!\")");
}

TEST(WitGenerator, ErrorTexts) {
  EXPECT_EQ(WitGeneratorError::invalid_version("1.0").debug_text(), "InvalidVersion(\"1.0\")");
  // The display text carries the path as it is, while the debug text quotes it and escapes the
  // inner quote.
  EXPECT_EQ(WitGeneratorError::unable_to_write_file("a\"b").display(), "Failed to write the wit-file to the path: a\"b");
  EXPECT_EQ(WitGeneratorError::unable_to_write_file("a\"b").debug_text(), "UnableToWriteFile(\"a\\\"b\")");
}

TEST(WitGenerator, NamesThatWouldBreakTheWitAreRefused) {
  // `edit` changes one thing in a fresh pet store, and `what` labels the row in a failure message.
  struct Case {
    const char* what;
    std::function<void(ast::Ast&)> edit;
    WitGeneratorErrorCode code;
    const char* display;
  };
  // The order of the two names in a duplicate message is part of the contract: the earlier holder
  // comes first. The interface `pet-store` is registered before the world, so the message reads
  // `pet-store` and then `Pet Store`. For a function against a used type both names read the same,
  // because a used type's identifier serves as its own source.
  const Case cases[] = {
      {"two keys, one identifier",
       [](ast::Ast& a) { a.register_type("pet", object({field("x", s32())})); },
       WitGeneratorErrorCode::DuplicateName,
       "The names `Pet` and `pet` both become the WIT identifier `pet` in the interface `types`"},
      {"an API interface named types",
       [](ast::Ast& a) { a.interfaces.push_back(ast::Interface{"types", {}, std::nullopt}); },
       WitGeneratorErrorCode::ReservedInterfaceName,
       "The interface `types` would be named `types`, the name of the interface that holds the generated types"},
      {"an interface named like the world",
       [](ast::Ast& a) { a.interfaces.push_back(ast::Interface{"pet-store", {}, std::nullopt}); },
       WitGeneratorErrorCode::DuplicateName,
       "The names `pet-store` and `Pet Store` both become the WIT identifier `pet-store` in the package"},
      {"a function named like a used type",
       [](ast::Ast& a) { a.interfaces[0].operations.push_back(operation("get-pet-ok", {}, std::nullopt)); },
       WitGeneratorErrorCode::DuplicateName,
       "The names `get-pet-ok` and `get-pet-ok` both become the WIT identifier `get-pet-ok` in the interface `pets`"},
      {"a field without identifier",
       [](ast::Ast& a) { a.register_type("Odd", object({field("%%", s32())})); },
       WitGeneratorErrorCode::InvalidName,
       "The name `%%` gives no WIT identifier: nothing of it is left once sanitised"},
      {"two parameters, one identifier",
       [](ast::Ast& a) {
         // Gives `ping` two parameters that both turn into `pet-id`. The message shows the two
         // original spellings, so the author of the API can find them.
         a.interfaces[1].operations[0].parameters = std::vector<ast::Field>{field("pet_id", s32()), field("petId", s32())};
       },
       WitGeneratorErrorCode::DuplicateName,
       "The names `pet_id` and `petId` both become the WIT identifier `pet-id` in the function `ping`"},
      {"a result without error side",
       [](ast::Ast& a) { a.interfaces[1].operations[0].results = std::vector<ast::Field>{field("r", ast::Type::result(s32(), std::nullopt))}; },
       WitGeneratorErrorCode::UnsupportedResultSet,
       "We don't support None as the result set, use variant instead with empty body."},
      {"two results",
       [](ast::Ast& a) { a.interfaces[1].operations[0].results = std::vector<ast::Field>{field("a", s32()), field("b", s32())}; },
       WitGeneratorErrorCode::TooManyResults,
       "The operation `ping` has 2 result values, but a WIT function carries one result type: combine the result "
       "values into one type of their own"},
      {"a stream",
       [](ast::Ast& a) { a.register_type("S", object({field("s", ast::Type{ast::Type::Stream{}})})); },
       WitGeneratorErrorCode::UnsupportedType,
       "The type Stream has no WIT translation"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, because the edits change it in place and would otherwise pile up.
    ast::Ast ast = pet_store();
    c.edit(ast);
    const auto error = failure(ast);
    // The code is checked as well as the text, since several rows share a code and callers may
    // branch on it.
    EXPECT_EQ(error.code(), c.code) << c.what;
    EXPECT_EQ(error.display(), c.display) << c.what;
  }
}

TEST(WitGenerator, OneRuleForDefinitionsReferencesAndUses) {
  ast::Ast ast;
  // The key `a___b` must give `a-b` in four places: the record's definition, the variant's
  // payload, the `use` clause and the function's parameter. If one of them used another rule, the
  // WIT would refer to a type that is not defined.
  ast.register_type("a___b", object({field("x", s32())}));
  ast.register_type("c___d", variant({{std::nullopt, "one", id("a___b")}}));
  // The interface name has to lose its slash and digit in the same way in its own block and in the
  // world's import.
  ast::Interface api{"/2fa", {}, std::nullopt};
  // `c___d` stands on both sides of the result but is expected once in the `use` clause, after
  // `a-b`, because parameters are collected first.
  api.operations.push_back(operation("f", {field("p", id("a___b"))}, ast::Type::result(id("c___d"), id("c___d"))));
  ast.interfaces.push_back(std::move(api));
  const auto files = render(ast);
  EXPECT_NE(files.at("wit/types.wit").find("record a-b {"), std::string::npos);
  EXPECT_NE(files.at("wit/types.wit").find("variant c-d {\n    one(a-b),"), std::string::npos);
  EXPECT_NE(files.at("wit/world.wit").find("interface fa {\n  use types.{ a-b, c-d };\n  f: func(p: a-b) -> result<c-d, c-d>;"),
            std::string::npos);
  EXPECT_NE(files.at("wit/world.wit").find("  import fa;\n"), std::string::npos);
}

TEST(WitName, OrdinaryNamesStayAsTheSanitiserGivesThem) {
  // Reserved words such as "type" come back without a percent sign, since the printer adds it.
  // "123" and the empty name give an empty identifier rather than an error; refusing it is left to
  // the caller. A letter outside ASCII is dropped, so "Über" becomes "ber".
  const std::pair<const char*, const char*> cases[] = {
      {"listPets", "list-pets"}, {"Pet", "pet"},      {"type", "type"},   {"a___b", "a-b"},
      {"-x-", "x"},              {"/2fa", "fa"},      {"200 Ok", "ok"},   {"v2", "v2"},
      {"", ""},                  {"123", ""},         {"Über", "ber"},
  };
  for (const auto& [name, identifier] : cases) EXPECT_EQ(wit_identifier(name), identifier) << name;
}

TEST(ToWitType, Kinds) {
  // The nested rows show that translation goes to any depth and that references inside are renamed
  // too: `getUser` within a tuple within an option becomes `get-user`.
  const std::pair<ast::Type, const char*> cases[] = {
      {ast::Type{ast::Type::Bool{}}, "bool"},
      {ast::Type{ast::Type::U8{}}, "u8"},
      {ast::Type::list(ast::Type::list(id("Pet"))), "list<list<pet>>"},
      {ast::Type::option(ast::Type::tuple({str(), id("getUser")})), "option<tuple<string, get-user>>"},
      {ast::Type::result(id("a"), ast::Type::option(s64())), "result<a, option<s64>>"},
  };
  for (const auto& [type, text] : cases) {
    auto translated = to_wit_type(type);
    ASSERT_TRUE(translated.has_value());
    EXPECT_EQ(render_type(*translated), text);
  }
  EXPECT_EQ(to_wit_type(ast::Type{ast::Type::Future{}}).error().code(), WitGeneratorErrorCode::UnsupportedType);
  // The success side is missing here, whereas the refused-names test leaves out the error side;
  // both give the same code.
  EXPECT_EQ(to_wit_type(ast::Type::result(std::nullopt, s32())).error().code(), WitGeneratorErrorCode::UnsupportedResultSet);
}

TEST(CollectUsedTypes, ShallowShapesOnlyInFirstSeenOrder) {
  // The tuple row skips `B` because it sits in a list inside the tuple, while the option row
  // reaches `pet` because the option is peeled off before the one-level look. Two nested lists or
  // two nested options are one level too deep and yield nothing.
  const std::pair<ast::Type, std::vector<std::string>> cases[] = {
      {id("Pet"), {"pet"}},
      {ast::Type::list(id("Pet")), {"pet"}},
      {ast::Type::tuple({id("A"), s32(), ast::Type::list(id("B")), id("C")}), {"a", "c"}},
      {ast::Type::option(ast::Type::list(id("Pet"))), {"pet"}},
      {ast::Type::result(ast::Type::tuple({id("A")}), id("E")), {"a", "e"}},
      {ast::Type::list(ast::Type::list(id("Pet"))), {}},
      {ast::Type::option(ast::Type::option(id("Pet"))), {}},
  };
  for (const auto& [type, names] : cases) {
    UsedTypes used;
    collect_used_types(used, type);
    EXPECT_EQ(used.names(), names);
  }
  UsedTypes used;
  // The second "B" neither adds an entry nor moves the first, so the order is that of first sight
  // and not alphabetical.
  for (const char* name : {"B", "A", "B"}) collect_used_types(used, id(name));
  EXPECT_EQ(used.names(), (std::vector<std::string>{"b", "a"}));
}

TEST(WitGenerator, SameBytesEveryRun) {
  const auto first = render(pet_store());
  // Each round builds a new tree and a new generator, so no state carries over and any difference
  // would come from the generation itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(render(pet_store()), first);
}

}  // namespace
}  // namespace kelv::wit
