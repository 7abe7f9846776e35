// The C# project's files on the worked examples, byte for byte except the lines that mended
// faults change (each named where it is replaced), and the naming tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "csharp-generator/generator.h"
#include "ast-core/testing/model.h"

namespace kelv::csgen {
namespace {

using namespace gentest;
using ast::FieldLocation;
using ast::HttpMethod;
using ast::Type;

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that can't be opened yields an empty string, so the comparison fails and shows the whole
// generated text as the difference.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(CSHARP_GENERATOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The syntax model of the router's and the application interface's worked examples.
ast::Ast pets_model() {
  // The model covers both verbs on one path, an optional query parameter, a required header and a
  // body. Tests copy it and change parts by position, so `create-pet` must stay `operations[1]` of
  // the only interface.
  ast::Ast ast;
  // The application's name and version end up in the generated namespaces, here
  // `PetsWorld.wit.exports.kelv.pets.v1_0_0`, and the name is also the WIT world in the project
  // file.
  ast.application_information = ast::ApplicationInformation{"pets", "1.0.0", std::nullopt};
  // `pet-list` is referred to by name but not defined in this model. The same holds for `new-pet`
  // below, which `OptionalNumbersAndListsOfTexts` adds as a record.
  add_variant(ast, "list-pets-ok", {variant_case("ok", Type::type_id("pet-list"), "A page of pets")});
  add_variant(ast, "list-pets-error", {variant_case("internal-server-error", std::nullopt, "500 Internal server error")});
  add_variant(ast, "create-pet-ok", {variant_case("created", std::nullopt, "Pet stored")});
  // A case given by name alone has neither payload nor text, unlike its neighbour, which has a
  // text but no payload.
  add_variant(ast, "create-pet-error", {variant_case("bad-request"),
                                        variant_case("internal-server-error", std::nullopt, "500 Internal server error")});
  ast::Interface pets{"pets", {}, std::nullopt};
  // The option type makes `max-items` a parameter that may be absent; the router test expects it
  // as `int?`.
  pets.operations.push_back(operation("list-pets", HttpMethod::GET, "/pets",
                                      {param("max-items", Type::option(Type{Type::S32{}}), FieldLocation::QUERY)},
                                      result("list-pets-ok", "list-pets-error"), "List all pets"));
  // Both parameters are required, and they come from different places: one from a header, the
  // other from the body as a named type.
  pets.operations.push_back(operation("create-pet", HttpMethod::POST, "/pets",
                                      {param("x-request-id", Type{Type::String{}}, FieldLocation::HEADER),
                                       param("pet", Type::type_id("new-pet"), FieldLocation::BODY)},
                                      result("create-pet-ok", "create-pet-error")));
  ast.interfaces.push_back(std::move(pets));
  return ast;
}

// Runs the generator with a predictable GUID source. The counter starts again on each call, so the
// first GUID ends in `000000000001`, the second in `000000000002`, and so on. The lambda holds `n`
// by reference, which is fine because `generate()` finishes within the same statement.
GeneratedFiles generate(const ast::Ast& ast, std::string_view name = "pets", std::string_view base = "",
                        bool router = true) {
  int n = 0;
  auto files = CsharpGenerator::make(ast, name, base, "0.1.0", router, [&n] {
                 return fmt::format("00000000-0000-4000-8000-{:012}", ++n);
               }).generate();
  // `EXPECT_TRUE` doesn't leave the function, so a failed run is reported with its message and
  // then continues with an empty set of files. The conditional keeps `error()` from being called
  // on a successful result.
  EXPECT_TRUE(files.has_value()) << (files ? "" : files.error().display());
  return files ? *files : GeneratedFiles{};
}

// The worked example as this generator writes it. Mended against the first form of the example:
// an absent optional value is null instead of a KeyNotFoundException; a query key given twice
// keeps its last value; the body is read to the end of its stream; the switch is on the variant's
// own case with each payload read by its case's accessor (the result's tag and `AsOk.AsOk` answer
// the wrong case or throw); error payloads are sent as JSON; a success case without payload is
// plain text; a missing or unparsable parameter and a body that does not match answer 400; query
// keys and values are percent-decoded; texts are UTF-8, not ASCII.
TEST(CsharpRouter, WorkedExample) {
  // `generate` returns a temporary, so the text is copied out of it. Binding a reference to the
  // result of `at` would leave it dangling after this statement.
  const std::string text = generate(pets_model()).at(".kelv/Router.cs");
  // With the environment variable set, the fixture is rewritten from the current output before it
  // is compared. The temporary stream is closed at the end of its statement, so the comparison
  // below reads the new text and agrees with it; the change then has to be checked in the
  // fixture's diff.
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(CSHARP_GENERATOR_FIXTURES) + "/worked/Router.cs", std::ios::binary) << text;
  }
  EXPECT_EQ(text, fixture("worked/Router.cs"));
}

// The faults of the first router, each on the generated text.
TEST(CsharpRouter, CasesParametersAndErrors) {
  // Checks single pieces of the router's text, so a failure points at one behaviour where the
  // worked example only shows that something differs.
  ast::Ast ast = pets_model();
  // `pets_model` has already added variants under these two names. The expectations below are met
  // only if the later definition takes effect, with a payload on each case.
  add_variant(ast, "create-pet-ok", {variant_case("ok", Type::type_id("new-pet")), variant_case("created", Type::type_id("new-pet"))});
  add_variant(ast, "create-pet-error", {variant_case("bad-request", Type::type_id("problem")),
                                        variant_case("conflict", Type::type_id("problem"))});
  // Both error cases carry this record, so it is defined for the JSON side as well.
  add_record(ast, "problem", {{"error", Type{Type::String{}}}});
  const auto router = generate(ast).at(".kelv/Router.cs");
  // The switch must be on the tag of the unwrapped value. `res.IsOk` only tells success from
  // error, not which success case was returned.
  EXPECT_NE(router.find("                    if (res.IsOk) {\n                        var ok = res.AsOk;\n"
                        "                        switch (ok.Tag) {\n"),
            std::string::npos);
  // `ok` and `created` carry the same payload type, so a wrong accessor would still compile in C#.
  // Checking both accessors shows that each case reads its own payload.
  EXPECT_NE(router.find("content = Encoding.UTF8.GetBytes(JsonHelper.Serialize(ok.AsCreated));"), std::string::npos);
  EXPECT_NE(router.find("content = Encoding.UTF8.GetBytes(JsonHelper.Serialize(ok.AsOk));"), std::string::npos);
  // The status follows from the case name: `bad-request` becomes the tag `BadRequest` and the code
  // 400. The payload goes out as JSON, just as on the success side.
  EXPECT_NE(router.find("                        var err = res.AsErr;\n                        switch (err.Tag) {\n"
                        "                            case Import.ITypes.CreatePetError.Tags.BadRequest:\n"
                        "                                response_code = 400;\n"
                        "                                content_type = \"application/json\";\n"
                        "                                content = Encoding.UTF8.GetBytes(JsonHelper.Serialize(err.AsBadRequest));\n"),
            std::string::npos);
  EXPECT_NE(router.find("JsonHelper.Serialize(err.AsConflict)"), std::string::npos);
  // The two `EXPECT_EQ` checks against `npos` demand absence. `ok.Tag` and `err.Tag` don't contain
  // `res.Tag`, so the correct switches can't trip the first one.
  EXPECT_EQ(router.find("res.Tag"), std::string::npos);
  EXPECT_EQ(router.find("Encoding.ASCII"), std::string::npos);
  // The local variable gets the camel-case name `xRequestId`, while the lookup and the message
  // keep the document's `x-request-id`. `Required` wraps the lookup because this parameter isn't
  // optional.
  EXPECT_NE(router.find("string xRequestId = TypeParser.Required(HeaderValue(request, \"x-request-id\"), \"header "
                        "`x-request-id`\");\n"),
            std::string::npos);
  // An optional parameter isn't wrapped in `Required`. `GetValueOrDefault` returns null for a key
  // that isn't in the query, where the plain indexer would throw.
  EXPECT_NE(router.find("int? maxItems = TypeParser.Parse<int>(queryParams.GetValueOrDefault(\"max-items\"), \"query "
                        "parameter `max-items`\");\n"),
            std::string::npos);
  EXPECT_NE(router.find("var pet = JsonHelper.ReadBody<Import.ITypes.NewPet>(ParseBodyAsString(request));"), std::string::npos);
  // A query part without `=` splits into one piece, so `?flag` stores the key `flag` with null.
  // Assigning through the indexer lets a repeated key overwrite the earlier entry, where `Add`
  // would throw: `?a=1&a=2` leaves `2`.
  EXPECT_NE(router.find("queryParams[Unescape(kv[0])] = kv.Length > 1 ? Unescape(kv[1]) : null;"), std::string::npos);
  // The handler for `BadRequestException` sets the code to 400, so a request the helpers refuse is
  // answered as the caller's error.
  EXPECT_NE(router.find("        catch(BadRequestException ex)\n        {\n            response_code = 400;\n"), std::string::npos);
}

// Each interface yields two files: the export glue under `.kelv` and the implementation file at
// the project root. `KELV_UPDATE_GOLDEN` is read only in the router's worked example, so a wanted
// change to these two fixtures has to be made by hand.
TEST(CsharpInterfaceFiles, WorkedExample) {
  const auto files = generate(pets_model());
  EXPECT_EQ(files.at(".kelv/Pets.cs"), fixture("worked/Pets.export.cs"));
  EXPECT_EQ(files.at("Pets.cs"), fixture("worked/Pets.impl.cs"));
}

// This model has no application information, so the namespaces fall back to `ApiWorld` and
// `kelv.api` and carry no version suffix.
TEST(CsharpInterfaceFiles, EdgeForms) {
  ast::Ast ast;
  // An interface without operations still gets both of its files, each with an empty class body.
  ast::Interface empty{"pet-store", {}, std::nullopt};
  ast::Interface other{"other", {}, std::nullopt};
  // `ping` has no result and a documentation text of two lines, which puts a line break where a
  // careless comment would spill into code.
  ast::Operation ping = operation("ping", HttpMethod::GET, "/ping", {}, std::nullopt, "two\nlines");
  other.operations.push_back(ping);
  // The last case has a payload and the first has none, so the default error built from the last
  // case needs an argument.
  add_variant(ast, "x-error", {variant_case("bad-request"), variant_case("not-found", Type{Type::String{}})});
  other.operations.push_back(operation("get", HttpMethod::GET, "/get", {}, result("x-ok", "x-error")));
  ast.interfaces = {empty, other};
  const auto files = generate(ast);
  // The whole file is compared, so the blank line in the empty class body and the closing region
  // line count too.
  EXPECT_EQ(files.at(".kelv/PetStore.cs"),
            "#region KELV-AUTOGENERATED\nusing ApiWorld.wit.imports.kelv.api;\nnamespace ApiWorld.wit.exports.kelv.api;\n"
            "public partial class PetStoreImpl : IPetStore\n{\n\n}\n#endregion KELV-AUTOGENERATED\n");
  // The implementation file has no region markers, and a blank line separates its `using` from its
  // namespace.
  EXPECT_EQ(files.at("PetStore.cs"),
            "using ApiWorld.wit.imports.kelv.api;\n\nnamespace ApiWorld.wit.exports.kelv.api;\n\n"
            "public partial class PetStoreImpl : IPetStore\n{\n\n}\n");
  // `files` is a named variable that outlives these references, so nothing has to be copied here.
  const auto& exports = files.at(".kelv/Other.cs");
  // Each line of the docs is a comment line.
  EXPECT_NE(exports.find("    // two\n    // lines\n    public static void Ping()\n    {\n        \n"), std::string::npos);
  // Without a result there is no value to hand back: the exported method awaits the implementation
  // and returns nothing.
  EXPECT_NE(exports.find("            await PingAsync();\n"), std::string::npos);
  EXPECT_NE(exports.find("        return;\n"), std::string::npos);
  // The last case carries a payload: its default stands in.
  EXPECT_NE(exports.find(".Err(ITypes.XError.NotFound(default!));"), std::string::npos);
  const auto& impl = files.at("Other.cs");
  // The stub awaits a task that has already been given an exception, so calling it throws
  // `NotImplementedException` until the body is replaced. The plain `TaskCompletionSource` and the
  // bare `return` fit an operation without a result.
  EXPECT_NE(impl.find("    public static async Task PingAsync()\n    {\n        // REPLACE WITH IMPLEMENTATION\n"
                      "        var tcs = new TaskCompletionSource();\n        tcs.SetException(new NotImplementedException());\n"
                      "        await tcs.Task;\n        return;\n    }\n"),
            std::string::npos);
}

// `order` refers to `item` before `item` is added, so the generator has to cope with a type used
// ahead of its definition.
TEST(CsharpJson, WorkedExample) {
  ast::Ast ast;
  // The name and version here give `kelv.shop.v1_0_0`. The interface is called `orders`, which
  // shows that the namespace comes from the application and not from the interface.
  ast.application_information = ast::ApplicationInformation{"shop", "1.0.0", std::nullopt};
  add_record(ast, "order", {{"order-id", Type{Type::String{}}}, {"items", Type::list(Type::type_id("item"))}});
  add_record(ast, "item", {{"name", Type{Type::String{}}}, {"quantity", Type{Type::S32{}}}});
  // `order` is a success payload, an error payload and the request body. The expected text below
  // still lists it once.
  add_variant(ast, "create-order-ok", {variant_case("ok", Type::type_id("order"))});
  add_variant(ast, "create-order-error", {variant_case("bad-request", Type::type_id("order"))});
  ast::Interface shop{"orders", {}, std::nullopt};
  shop.operations.push_back(operation("create-order", HttpMethod::POST, "/orders",
                                      {param("order", Type::type_id("order"), FieldLocation::BODY)},
                                      result("create-order-ok", "create-order-error")));
  ast.interfaces.push_back(shop);
  const auto json = generate(ast).at(".kelv/Json.cs");
  // The prefix runs as far as the first converter, which fixes the complete list of serializable
  // types and its order: the two records, then the list type that `order` uses. An additional or
  // repeated entry would break it.
  EXPECT_TRUE(json.starts_with("#pragma warning disable CS8603\n#pragma warning disable CS8600\n#pragma warning disable CS8604\n"
                               "#pragma warning disable CS8629\nusing System.Diagnostics.CodeAnalysis;\nusing System.Text.Json;\n"
                               "using System.Text.Json.Serialization;\nusing Import = ShopWorld.wit.imports.kelv.shop.v1_0_0;\n\n"
                               "namespace ShopWorld.wit.exports.kelv.shop.v1_0_0;\n\n"
                               "[JsonSerializable(typeof(Import.ITypes.Order))]\n[JsonSerializable(typeof(Import.ITypes.Item))]\n"
                               "[JsonSerializable(typeof(List<Import.ITypes.Item>))]\n"
                               "internal partial class MyJsonContext : JsonSerializerContext\n{\n}\n"
                               "public class OrderConverter : JsonConverter<Import.ITypes.Order>\n{\n"));
  // The read body of the worked example; the case labels are the document's member names (mended:
  // "order-id", where the camelCase label would never match).
  // Mended: a required member that is absent or null is refused instead of read as a default.
  EXPECT_NE(json.find("        string orderId = null;\n        bool seen_orderId = false;\n"
                      "        List<Import.ITypes.Item> items = null;\n        bool seen_items = false;\n"
                      "        while (reader.Read())\n        {\n            if (reader.TokenType == JsonTokenType.EndObject)\n"
                      "            {\n"
                      "                if (!seen_orderId) throw new JsonException(\"The required member `order-id` is missing\");\n"
                      "                if (!seen_items) throw new JsonException(\"The required member `items` is missing\");\n"
                      "                return new Import.ITypes.Order(orderId, items);\n            }\n"
                      "            else\n            {\n                string propertyName = reader.GetString();\n"
                      "                reader.Read(); \n                switch (propertyName)\n                {\n"
                      "                    case \"order-id\":\n"
                      "                        if (reader.TokenType == JsonTokenType.Null) throw new JsonException(\"The member "
                      "`order-id` must not be null\");\n"
                      "                        orderId = reader.GetString();\n                        seen_orderId = true;\n"
                      "                        break;\n                    case \"items\":\n"
                      "                        if (reader.TokenType == JsonTokenType.Null) throw new JsonException(\"The member "
                      "`items` must not be null\");\n"
                      "                        items = JsonSerializer.Deserialize<List<Import.ITypes.Item>>(ref reader, options);\n"
                      "                        seen_items = true;\n"
                      "                        break;\n                    default:\n                        reader.Skip();\n"
                      "                        break;\n\n                }\n            }\n        }\n        throw new JsonException();\n\n    }\n"),
            std::string::npos)
      << json;
  // The writing side mirrors the reading side: the document's name `order-id` is the JSON key and
  // `orderId` the C# member. A text is written directly, while a list goes through the serializer
  // with `options`, so its items reach their own converter.
  EXPECT_NE(json.find("        writer.WriteStartObject();\n        writer.WriteString(\"order-id\", value.orderId);\n\n"
                      "        writer.WritePropertyName(\"items\");\n        JsonSerializer.Serialize(writer, value.items, options);\n\n\n"
                      "        writer.WriteEndObject();\n\n    }\n}\n"),
            std::string::npos);
  // An `int` local can't start as null, so it starts at 0. That value alone can't tell an absent
  // member from a real 0, which is what the `seen_` flags shown for `order` are for.
  EXPECT_NE(json.find("        int quantity = 0;\n"), std::string::npos);
  // The constructor's arguments follow the order of the record's fields, whatever order the
  // members have in the JSON text.
  EXPECT_NE(json.find("                return new Import.ITypes.Item(name, quantity);\n"), std::string::npos);
  EXPECT_NE(json.find("                        quantity = reader.GetInt32();\n"), std::string::npos);
  EXPECT_NE(json.find("    public static T ReadBody<T>(string json)\n"), std::string::npos);
  EXPECT_NE(json.find("public class BadRequestException : Exception\n"), std::string::npos);
  EXPECT_NE(json.find("        writer.WriteNumber(\"quantity\", (int)value.quantity);\n"), std::string::npos);
  // Both converters are registered in the serializer's options. Reading the `items` list passes
  // those options on, so each element is read by `ItemConverter`.
  EXPECT_NE(json.find("                {\n                    new OrderConverter(),\n                    new ItemConverter(),\n"
                      "                },\n"),
            std::string::npos);
  // Three of the four restore lines end in a blank, and the comparison includes it. An editor that
  // trims trailing blanks inside these literals makes the test fail.
  EXPECT_TRUE(json.ends_with("    }\n}\n\n#pragma warning restore CS8629\n#pragma warning restore CS8603 \n"
                             "#pragma warning restore CS8600 \n#pragma warning restore CS8604 \n"));
}

// `new-pet` is the body type of `create-pet`, so adding the record here gives the JSON file a
// converter to check. Its fields cover an optional number, a float, a list of texts and an
// optional list of lists.
TEST(CsharpJson, OptionalNumbersAndListsOfTexts) {
  ast::Ast ast = pets_model();
  add_record(ast, "new-pet", {{"count", Type::option(Type{Type::S32{}})}, {"ratio", Type{Type::F32{}}},
                              {"tags", Type::list(Type{Type::String{}})},
                              {"grid", Type::option(Type::list(Type::list(Type{Type::S64{}})))}});
  const auto json = generate(ast).at(".kelv/Json.cs");
  // An optional number is held in a nullable local that starts as null, so an absent member needs
  // no flag to be told from 0.
  EXPECT_NE(json.find("        int? count = null;\n"), std::string::npos);
  // Mended: JSON null is an absent optional value; GetInt32 would throw on it.
  EXPECT_NE(json.find("                        count = reader.TokenType == JsonTokenType.Null ? (int?)null : "
                      "reader.GetInt32();\n"),
            std::string::npos)
      << json;
  // `F32` is read with `GetSingle`, and `ratio` isn't optional, so this line has no null branch.
  EXPECT_NE(json.find("                        ratio = reader.GetSingle();\n"), std::string::npos);
  // Mended: an absent value is written as null instead of failing the cast.
  EXPECT_NE(json.find("        if (value.count is null) writer.WriteNull(\"count\"); else writer.WriteNumber(\"count\", "
                      "(int)value.count);\n\n\n"),
            std::string::npos);
  // Lists of texts and of lists are read and written by the serializer with their metadata listed.
  EXPECT_NE(json.find("                        tags = JsonSerializer.Deserialize<List<string>>(ref reader, options);\n"),
            std::string::npos);
  // A list is a reference type, so a bare `null` is enough here. The optional number above needs
  // `(int?)null` to give its conditional a nullable type.
  EXPECT_NE(json.find("grid = reader.TokenType == JsonTokenType.Null ? null : "
                      "JsonSerializer.Deserialize<List<List<long>>>(ref reader, options);\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("[JsonSerializable(typeof(List<string>))]\n"), std::string::npos);
  // A nested list needs metadata for each level, the outer list and the inner one. Both lines are
  // in one search string, so their order and adjacency are checked as well.
  EXPECT_NE(json.find("[JsonSerializable(typeof(List<List<long>>))]\n[JsonSerializable(typeof(List<long>))]\n"),
            std::string::npos);
}

// The project name differs from the application's on purpose of the checks: file names and
// manifests must show `my-proj`, the WIT world and the namespace `pets`.
TEST(CsharpProjectFiles, ManifestsSolutionAndProject) {
  // The base path ends in two slashes, and the triggers below must still read `/api/pets`.
  const auto files = generate(pets_model(), "my-proj", "/api//");
  // There is one trigger for each operation, in the model's order. Both have the same path and
  // differ only in the method, so paths aren't merged.
  EXPECT_EQ(files.at("application.toml"),
            "name = \"my-proj\"\ncomponent_target = 'my-proj:0.1.0'\n\n[[trigger]]\ntype = \"http\"\npath = \"/api/pets\"\n"
            "method = \"GET\"\n\n[[trigger]]\ntype = \"http\"\npath = \"/api/pets\"\nmethod = \"POST\"\n");
  EXPECT_NE(files.at("component.toml").find("wasm_path = \"./bin/Debug/net10.0/wasi-wasm/native/my-proj.wasm\"\n"),
            std::string::npos);
  EXPECT_EQ(files.at("component.toml").find("language"), std::string::npos);
  EXPECT_EQ(files.at(".gitignore"), "bin\nobj\n.vs\n");
  const auto& sln = files.at("my-proj.sln");
  // The number at the end of each GUID shows when it was drawn. The solution's own GUID is the
  // first although it is printed last, so these lines fail if the draws in `render_solution`
  // change places.
  EXPECT_NE(sln.find("Project(\"{00000000-0000-4000-8000-000000000002}\") = \"my-proj\",\"my-proj.csproj\", "
                     "\"{00000000-0000-4000-8000-000000000003}\"\n"),
            std::string::npos);
  EXPECT_NE(sln.find("        SolutionGuid = {00000000-0000-4000-8000-000000000001}\n"), std::string::npos);
  const auto& project = files.at("my-proj.csproj");
  EXPECT_NE(project.find("        <Wit Include=\"wit\" World=\"pets\" />\n"), std::string::npos);
  // The single search string fixes the order of the entries: interfaces first, then the event
  // loop, then the router's two files. It also checks that the computed indentation matches the
  // fixed groups around it.
  EXPECT_NE(project.find("    <ItemGroup>\n        <Compile Include=\".kelv\\Pets.cs\" />\n"
                         "        <Compile Include=\".kelv\\WasiEventLoop.cs\" />\n        <Compile Include=\".kelv\\Router.cs\" />\n"
                         "        <Compile Include=\".kelv\\Json.cs\" />\n    </ItemGroup>\n"),
            std::string::npos);
  EXPECT_NE(files.at(".kelv/WasiEventLoop.cs").find("namespace PetsWorld.wit.exports.kelv.pets.v1_0_0;\n"), std::string::npos);
  // The line breaks on both sides make sure the element stands on its own line; the comment in the
  // same file mentions `<clear/>` too and must not satisfy the check.
  EXPECT_EQ(files.at("nuget.config").find("\n        <clear />\n") != std::string::npos, true);

  // The same model without the router: neither its file nor its entry in the project may remain.
  const auto plain = generate(pets_model(), "p", "", false);
  EXPECT_EQ(plain.count(".kelv/Router.cs"), 0u);
  // The line of eight blanks stands where the `proxy` world would be.
  EXPECT_NE(plain.at("p.csproj").find("    <Wit Include=\"wit\" World=\"pets\" />\n        \n    </ItemGroup>"),
            std::string::npos);
  EXPECT_EQ(plain.at("p.csproj").find("Router.cs"), std::string::npos);
}

TEST(CsharpProjectFiles, RandomGuidsHaveTheirForm) {
  // A random GUID of version 4 has a fixed 4 at the start of its third group and one of 8, 9, A or
  // B at the start of the fourth. Lower-case digits don't match this form.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const auto a = random_guid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // A second call must give another value; by chance alone two random GUIDs practically never
  // agree.
  EXPECT_NE(a, random_guid());
}

TEST(CsharpNames, Tables) {
  // A separator is dropped and the next letter raised, and a run of separators counts as one:
  // `a--b` gives `aB`. The first letter is left as it is, so `Pet-store` keeps its capital, and
  // the leading hyphen in `-pet` raises the `p`.
  const std::tuple<const char*, const char*> camel[] = {
      {"types", "types"}, {"pet-store", "petStore"}, {"pet-store_id", "petStoreId"}, {"pet_store", "petStore"},
      {"Pet-store", "PetStore"}, {"a--b", "aB"}, {"pet__id", "petId"}, {"-pet", "Pet"}, {"2nd-item", "2ndItem"}, {"", ""}};
  for (const auto& [input, expected] : camel) EXPECT_EQ(to_camel_case(input), expected) << input;
  // Dots become underscores because a dot would split the namespace into further parts: `1.0.0`
  // gives `.v1_0_0`. The suffix brings its own leading dot, so an empty version adds nothing and
  // leaves no dot at the end.
  EXPECT_EQ(version_suffix("1.0.0"), ".v1_0_0");
  EXPECT_EQ(version_suffix("2.1.0-beta.1"), ".v2_1_0-beta_1");
  EXPECT_EQ(version_suffix("1"), ".v1");
  EXPECT_EQ(version_suffix(""), "");
  // Pairs are replaced from left to right in one pass, without looking at the result again. Three
  // underscores are one pair and one left over, which makes two; four are two pairs, which also
  // makes two.
  EXPECT_EQ(collapse_underscores("my__api"), "my_api");
  EXPECT_EQ(collapse_underscores("a___b"), "a__b");
  EXPECT_EQ(collapse_underscores("a____b"), "a__b");
  // The last argument chooses between `imports` and `exports`. The package name is turned to camel
  // case here, while the world name and the version suffix are used as passed.
  EXPECT_EQ(wit_binding_namespace("PetStore", "pet-store", ".v1_0_0", false), "PetStoreWorld.wit.exports.kelv.petStore.v1_0_0");
  EXPECT_EQ(wit_binding_namespace("PetStore", "pet-store", ".v1_0_0", true), "PetStoreWorld.wit.imports.kelv.petStore.v1_0_0");
  EXPECT_EQ(wit_binding_namespace("Api", "api", "", false), "ApiWorld.wit.exports.kelv.api");
  EXPECT_EQ(wit_binding_namespace("MyApi", "my--api", ".v2_0_0", true), "MyApiWorld.wit.imports.kelv.myApi.v2_0_0");
  EXPECT_EQ(wit_binding_namespace("X", "a_b-c", "", false), "XWorld.wit.exports.kelv.aBC");
  // `class` is a C# keyword, so the member needs the `@` prefix to be a valid identifier. Other
  // names only go through the camel-case rule, which leaves `petId` unchanged.
  EXPECT_EQ(binding_member_name("class"), "@class");
  EXPECT_EQ(binding_member_name("max-items"), "maxItems");
  EXPECT_EQ(binding_member_name("petId"), "petId");
}

TEST(CsharpTypes, Table) {
  EXPECT_EQ(to_csharp_type(Type{Type::S32{}}, ""), "int");
  EXPECT_EQ(to_csharp_type(Type{Type::U8{}}, ""), "byte");
  EXPECT_EQ(to_csharp_type(Type{Type::F32{}}, ""), "float");
  // The prefix is put in front of named types only, and `ITypes.` follows it. The option case
  // below shows that it is also passed down to the inner type.
  EXPECT_EQ(to_csharp_type(Type::type_id("pet-store"), "Import."), "Import.ITypes.PetStore");
  EXPECT_EQ(to_csharp_type(Type::type_id("pet_store"), ""), "ITypes.PetStore");  // the bindings' name of `pet-store`
  EXPECT_EQ(to_csharp_type(Type::option(Type::type_id("pet")), "Import."), "Import.ITypes.Pet?");
  EXPECT_EQ(to_csharp_type(Type::list(Type::option(Type{Type::S32{}})), ""), "List<int?>");
  EXPECT_EQ(to_csharp_type(Type::option(Type::option(Type{Type::S32{}})), ""), "int??");
  EXPECT_EQ(to_csharp_type(Type::tuple({}), ""), "()");
  EXPECT_EQ(to_csharp_type(Type::tuple({Type{Type::S32{}}, Type{Type::String{}}}), ""), "(int, string)");
  // The result's two types are joined by a comma without a blank, unlike the members of a tuple.
  EXPECT_EQ(to_csharp_type(Type::result(Type::type_id("get-pet-ok"), Type::type_id("get-pet-error")), ""),
            "Result<ITypes.GetPetOk,ITypes.GetPetError>");
}

// Each entry pairs one change to the model with a piece of the message the generator must stop
// with, so a model it can't handle gives an error and no files.
TEST(CsharpRouter, Stops) {
  const std::pair<std::function<void(ast::Ast&)>, const char*> cases[] = {
      {[](ast::Ast& a) { add_variant(a, "create-pet-ok", {variant_case("default")}); },
       "We don't support the http status code Default"},
      {[](ast::Ast& a) {
         // The body parameter is a list where a named type such as `new-pet` is accepted. The
         // message names the parameter, `tags`.
         a.interfaces[0].operations[1].parameters =
             std::vector<ast::Field>{param("tags", Type::list(Type{Type::String{}}), FieldLocation::BODY)};
       },
       "We don't support none objects as params from the body! tags => "},
      {[](ast::Ast& a) {
         // One level of option works, as `max-items` shows; an option inside an option is refused
         // for a query parameter.
         a.interfaces[0].operations[1].parameters =
             std::vector<ast::Field>{param("x", Type::option(Type::option(Type{Type::S32{}})), FieldLocation::QUERY)};
       },
       "not yet implemented"},
      {[](ast::Ast& a) {
         // With no location the router can't know where to read the value, so the message names
         // both the parameter and its operation.
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{param("ref", Type{Type::String{}}, std::nullopt)};
       },
       "The parameter `ref` of `create-pet` has no location"},
      {[](ast::Ast& a) { a.interfaces[0].name = "json"; }, "The JSON file and `json` both become `.kelv/Json.cs`"},
      {[](ast::Ast& a) { a.interfaces[0].name = "router"; }, "`.kelv/Router.cs`"},
      {[](ast::Ast& a) {
         // The copy differs from the original only in the capital of its name. `pets` and `Pets`
         // are different names, but both give the class `Pets` and so the same path, and one file
         // would take the other's place.
         a.interfaces.push_back(a.interfaces[0]);
         a.interfaces[1].name = "Pets";
       },
       "`pets` and `Pets` both become `.kelv/Pets.cs`"},
      {[](ast::Ast& a) {
         // The generated router assigns its response body to a variable called `content`, so a
         // parameter of that name would collide with it.
         a.interfaces[0].operations[1].parameters = std::vector<ast::Field>{
             param("content", Type{Type::String{}}, FieldLocation::QUERY)};
       },
       "The generated code's own name and `content` both become `content`"},
  };
  // Every case starts from a fresh model, so a change can't leak into the next one.
  for (const auto& [change, message] : cases) {
    ast::Ast ast = pets_model();
    change(ast);
    // The router is switched on because several of the cases fail only in the code that reads
    // parameters and picks status codes.
    auto files = CsharpGenerator::make(ast, "p", "", "0.1.0", true).generate();
    // `ASSERT_FALSE` ends the test if a run succeeds, since `error()` may not be called on a
    // result that holds a value. Later cases then aren't run.
    ASSERT_FALSE(files.has_value()) << message;
    // The message is searched for and not compared as a whole, which lets a case give just the
    // telling part, such as the path of the router's file.
    EXPECT_NE(files.error().display().find(message), std::string::npos) << files.error().display();
  }
}

}  // namespace
}  // namespace kelv::csgen
