// .kelv/Json.cs: a converter per registered type the operations exchange, the source-generation
// context and JsonHelper, which the router calls for request values and response bodies.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "ast-core/debug_text.h"
#include "csharp-generator/generator.h"

namespace kelv::csgen {

namespace {

using Error = CsharpGeneratorError;
using Code = CsharpGeneratorErrorCode;

constexpr std::string_view kSuppressions =
    "    [UnconditionalSuppressMessage(\"AOT analysis\", \"IL3050::RequiresUnreferencedCode\",\n"
    "    Justification = \"Everything referenced in the loaded assembly is manually preserved, so it's safe\")]\n"
    "    [UnconditionalSuppressMessage(\"AssemblyLoadTrimming\", \"IL2026:RequiresUnreferencedCode\",\n"
    "    Justification = \"Everything referenced in the loaded assembly is manually preserved, so it's safe\")]\n";

class JsonTypes {
 public:
  explicit JsonTypes(const ast::TypeRegistry& registry) : registry_(registry) {}
  void walk(const ast::Type& type) {
    using K = ast::TypeKind;
    switch (type.kind()) {
      case K::TypeId: {
        const std::string& name = type.as<ast::Type::TypeId>()->name;
        if (!seen_.insert(name).second) return;
        names_.push_back(name);
        const auto* definition = registry_.get(name);
        if (definition == nullptr) return;
        if (const auto* record = definition->as<ast::TypeDefinition::Object>()) {
          for (const auto& field : record->fields) walk(field.ty);
        } else if (const auto* variant = definition->as<ast::TypeDefinition::Variant>()) {
          for (const auto& c : variant->cases) {
            if (c.ty) walk(*c.ty);
          }
        } else if (const auto* tuple = definition->as<ast::TypeDefinition::Tuple>()) {
          for (const auto& t : tuple->types) walk(t);
        }
        return;
      }
      case K::List: walk(*type.as<ast::List>()->ty); return;
      case K::Option: walk(*type.as<ast::Type::Option>()->ty); return;
      case K::Tuple:
        for (const auto& t : type.as<ast::Tuple>()->types) walk(t);
        return;
      case K::Result: {
        const auto* result = type.as<ast::Type::Result>();
        if (result->ok) walk(**result->ok);
        if (result->err) walk(**result->err);
        return;
      }
      default: return;
    }
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  const ast::TypeRegistry& registry_;
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

std::string default_value(ast::TypeKind kind) {
  if (kind == ast::TypeKind::Bool) return "false";
  if (kind >= ast::TypeKind::S8 && kind <= ast::TypeKind::F64) return "0";
  return "null";
}

// The C# types of the lists the members and payloads hold, for the serializer context: the
// source-generated metadata covers only the types it lists.
void collect_lists(const ast::Type& type, std::vector<std::string>& lists) {
  using K = ast::TypeKind;
  if (type.kind() == K::List) {
    const std::string t = to_csharp_type(type, "Import.");
    if (std::find(lists.begin(), lists.end(), t) == lists.end()) lists.push_back(t);
    collect_lists(*type.as<ast::List>()->ty, lists);
  } else if (type.kind() == K::Option) {
    collect_lists(*type.as<ast::Type::Option>()->ty, lists);
  }
}

std::expected<std::string, Error> json_read_expression(const ast::Type& type) {
  using K = ast::TypeKind;
  switch (type.kind()) {
    case K::Bool: return "reader.GetBoolean()";
    case K::S8: return "reader.GetSByte()";
    case K::S16: return "reader.GetInt16()";
    case K::S32: return "reader.GetInt32()";
    case K::S64: return "reader.GetInt64()";
    case K::U8: return "reader.GetByte()";
    case K::U16: return "reader.GetUInt16()";
    case K::U32: return "reader.GetUInt32()";
    case K::U64: return "reader.GetUInt64()";
    case K::F32: return "reader.GetSingle()";
    case K::F64: return "reader.GetDouble()";
    case K::String: return "reader.GetString()";
    // Records and lists (of records, texts, numbers or lists) go through the serializer, which
    // finds the records' converters and the lists' metadata in the options.
    case K::TypeId:
    case K::List: return fmt::format("JsonSerializer.Deserialize<{}>(ref reader, options)", to_csharp_type(type, "Import."));
    case K::Option: {
      const ast::Type& inner = *type.as<ast::Type::Option>()->ty;
      auto read = json_read_expression(inner);
      if (!read) return read;
      // JSON null is an absent optional value; the typed getters would throw on it.
      const K k = inner.kind();
      const std::string none =
          k <= K::F64 ? fmt::format("({}?)null", to_csharp_type(inner, "Import.")) : std::string("null");
      return fmt::format("reader.TokenType == JsonTokenType.Null ? {} : {}", none, *read);
    }
    default: break;
  }
  return std::unexpected(Error(Code::Unsupported, "not yet implemented"));
}

// The write statements of one field; `json_name` is the member name the document uses.
std::string json_write_statements(const ast::Type& type, const std::string& json_name, const std::string& member,
                                  const std::string& i2, bool optional) {
  using K = ast::TypeKind;
  const K kind = type.kind();
  if (kind == K::List || kind == K::Option) {
    const bool inner_optional = optional || kind == K::Option;
    const ast::Type& inner = kind == K::List ? *type.as<ast::List>()->ty : *type.as<ast::Type::Option>()->ty;
    // A list is written whole by the serializer below; only an option changes how a value is written.
    if (kind == K::List) {
      return fmt::format("{0}writer.WritePropertyName(\"{1}\");\n{0}JsonSerializer.Serialize(writer, value.{2}, options);\n",
                         i2, json_name, member) +
             "\n";
    }
    return json_write_statements(inner, json_name, member, i2, inner_optional) + "\n";
  }
  const std::string p = to_csharp_type(type, "");
  // An absent optional number or flag is written as null; a cast of null would throw.
  const std::string guard = optional ? fmt::format("{}if (value.{} is null) writer.WriteNull(\"{}\"); else ", i2, member, json_name) : i2;
  if (kind == K::Bool) return fmt::format("{}writer.WriteBoolean(\"{}\", ({})value.{});\n", guard, json_name, p, member);
  if (kind >= K::S8 && kind <= K::F64) {
    return fmt::format("{}writer.WriteNumber(\"{}\", ({})value.{});\n", guard, json_name, p, member);
  }
  if (kind == K::String) return fmt::format("{}writer.WriteString(\"{}\", value.{});\n", i2, json_name, member);
  return fmt::format("{0}writer.WritePropertyName(\"{1}\");\n{0}JsonSerializer.Serialize(writer, value.{2}, options);\n", i2,
                     json_name, member);
}

}  // namespace

RenderResult render_csharp_json(const CsharpRenderContext& context, const Indentation& indentation) {
  const auto& generator = context.generator;
  const std::string i1 = indentation.at(1);
  const std::string i2 = indentation.at(2);
  const std::string i5 = indentation.at(5);
  JsonTypes types(generator.registered_types());
  for (const auto& interface : generator.interfaces()) {
    for (const auto& operation : interface.operations) {
      if (operation.parameters) {
        for (const auto& parameter : *operation.parameters) types.walk(parameter.ty);
      }
      if (operation.results) {
        for (const auto& result : *operation.results) types.walk(result.ty);
      }
    }
  }
  std::vector<std::string> listed;
  for (const auto& name : types.names()) {
    if (!name.ends_with("-ok") && !name.ends_with("-error")) listed.push_back(name);
  }
  std::string out = fmt::format(
      "#pragma warning disable CS8603\n#pragma warning disable CS8600\n#pragma warning disable CS8604\n"
      "#pragma warning disable CS8629\nusing System.Diagnostics.CodeAnalysis;\nusing System.Text.Json;\n"
      "using System.Text.Json.Serialization;\nusing Import = {};\n\nnamespace {};\n\n",
      import_namespace(generator), export_namespace(generator));
  for (const auto& name : listed) {
    out += fmt::format("[JsonSerializable(typeof({}))]\n", to_csharp_type(ast::Type::type_id(name), "Import."));
  }
  std::vector<std::string> lists;
  for (const auto& name : listed) {
    const auto* definition = generator.registered_types().get(name);
    if (const auto* record = definition != nullptr ? definition->as<ast::TypeDefinition::Object>() : nullptr) {
      for (const auto& field : record->fields) collect_lists(field.ty, lists);
    } else if (const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr) {
      for (const auto& c : variant->cases) {
        if (c.ty) collect_lists(*c.ty, lists);
      }
    }
  }
  for (const auto& name : types.names()) {
    const auto* definition = generator.registered_types().get(name);
    const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
    if (variant == nullptr) continue;
    for (const auto& c : variant->cases) {
      if (c.ty) collect_lists(*c.ty, lists);
    }
  }
  for (const auto& list : lists) out += fmt::format("[JsonSerializable(typeof({}))]\n", list);
  out += "internal partial class MyJsonContext : JsonSerializerContext\n{\n}\n";
  for (const auto& name : listed) {
    const std::string t = to_csharp_type(ast::Type::type_id(name), "Import.");
    out += fmt::format("public class {}Converter : JsonConverter<{}>\n{{\n", binding_class_name(name), t);
    out += kSuppressions;
    const auto* definition = generator.registered_types().get(name);
    const auto* record = definition != nullptr ? definition->as<ast::TypeDefinition::Object>() : nullptr;
    // A record that wraps an array or scalar component travels as that value, not as an object.
    const bool bare = record != nullptr && record->wraps_value && record->fields.size() == 1;
    out += fmt::format("{0}public override {1} Read(ref Utf8JsonReader reader, Type typeToConverter, JsonSerializerOptions "
                       "options)\n{0}{{\n",
                       i1, t);
    if (!bare) {
      out += fmt::format("{0}    if (reader.TokenType != JsonTokenType.StartObject)\n{0}    {{\n"
                         "{0}        throw new JsonException();\n{0}    }}\n",
                         i1);
    }
    std::string write_body;
    if (bare) {
      const auto& field = record->fields.front();
      const std::string f = binding_member_name(field.name);
      auto expression = json_read_expression(field.ty);
      if (!expression) return std::unexpected(std::move(expression.error()));
      if (field.ty.kind() != ast::TypeKind::Option) {
        out += fmt::format("{}if (reader.TokenType == JsonTokenType.Null) throw new JsonException(\"The value must not be "
                           "null\");\n",
                           i2);
      }
      out += fmt::format("{0}{1} {2} = {3};\n{0}return new {4}({2});\n", i2, to_csharp_type(field.ty, "Import."), f,
                         *expression, t);
      // The value written alone: the member's statements write a name first, which the
      // serializer's own writer has no object for.
      using K = ast::TypeKind;
      const bool optional = field.ty.kind() == K::Option;
      const ast::Type& inner = optional ? *field.ty.as<ast::Type::Option>()->ty : field.ty;
      std::string write;
      if (inner.kind() == K::Bool) {
        write = fmt::format("writer.WriteBooleanValue((bool)value.{});", f);
      } else if (inner.kind() >= K::S8 && inner.kind() <= K::F64) {
        write = fmt::format("writer.WriteNumberValue(({})value.{});", to_csharp_type(inner, ""), f);
      } else if (inner.kind() == K::String) {
        write = fmt::format("writer.WriteStringValue(value.{});", f);
      } else {
        write = fmt::format("JsonSerializer.Serialize(writer, value.{}, options);", f);
      }
      write_body = optional ? fmt::format("{}if (value.{} is null) writer.WriteNullValue(); else {}\n", i2, f, write)
                            : fmt::format("{}{}\n", i2, write);
    } else if (record != nullptr) {
      std::string declarations;
      std::string labels;
      std::string args;
      std::string checks;
      for (const auto& field : record->fields) {
        const std::string f = binding_member_name(field.name);
        const std::string json_name = csharp_string_escape(field.name);
        auto expression = json_read_expression(field.ty);
        if (!expression) return std::unexpected(std::move(expression.error()));
        declarations += fmt::format("{}{} {} = {};\n", i2, to_csharp_type(field.ty, "Import."), f,
                                    default_value(field.ty.kind()));
        if (field.ty.kind() == ast::TypeKind::Option) {
          labels += fmt::format("{0}case \"{1}\":\n{0}    {2} = {3};\n{0}    break;\n", i5, json_name, f, *expression);
        } else {
          // A required member must be there and must not be null: a default in its place would
          // pass for a value the client never sent.
          std::string seen = "seen_" + f;
          std::erase(seen, '@');
          declarations += fmt::format("{}bool {} = false;\n", i2, seen);
          labels += fmt::format(
              "{0}case \"{1}\":\n{0}    if (reader.TokenType == JsonTokenType.Null) throw new JsonException(\"The member "
              "`{1}` must not be null\");\n{0}    {2} = {3};\n{0}    {4} = true;\n{0}    break;\n",
              i5, json_name, f, *expression, seen);
          checks += fmt::format("{0}        if (!{1}) throw new JsonException(\"The required member `{2}` is missing\");\n",
                                i2, seen, json_name);
        }
        args += (args.empty() ? "" : ", ") + f;
        write_body += json_write_statements(field.ty, json_name, f, i2, false) + "\n";
      }
      out += declarations;
      out += fmt::format(
          "{0}while (reader.Read())\n{0}{{\n{0}    if (reader.TokenType == JsonTokenType.EndObject)\n{0}    {{\n"
          "{3}{0}        return new {1}({2});\n{0}    }}\n{0}    else\n{0}    {{\n"
          "{0}        string propertyName = reader.GetString();\n{0}        reader.Read(); \n"
          "{0}        switch (propertyName)\n{0}        {{\n",
          i2, t, args, checks);
      out += labels + fmt::format("{0}default:\n{0}    reader.Skip();\n{0}    break;\n", i5) + "\n";
      out += fmt::format("{0}        }}\n{0}    }}\n{0}}}\n{0}throw new JsonException();\n", i2);
      write_body = fmt::format("{}writer.WriteStartObject();\n", i2) + write_body +
                   fmt::format("{}writer.WriteEndObject();\n", i2);
    } else {
      // The bindings give enums and variants no constructor from members; they are not read or
      // written as objects here.
      out += i2 + "throw new JsonException();\n";
      write_body = i2 + "throw new NotSupportedException();\n";
    }
    out += "\n" + i1 + "}\n";
    out += kSuppressions;
    out += fmt::format("{0}public override void Write(Utf8JsonWriter writer, {1} value, JsonSerializerOptions options)\n{0}{{\n",
                       i1, t);
    out += write_body + "\n" + i1 + "}\n}\n";
  }
  out +=
      "public static class JsonHelper\n{\n    public static JsonSerializerOptions GetJsonOptions()\n    {\n"
      "        return new JsonSerializerOptions \n            {\n                Converters = \n                {\n";
  for (const auto& name : listed) out += fmt::format("{}new {}Converter(),\n", i5, binding_class_name(name));
  out += "                },\n                TypeInfoResolver = new MyJsonContext(),\n            };\n    }\n\n";
  out += kSuppressions;
  out += "    public static T Deserialize<T>(string json)\n    {\n        return JsonSerializer.Deserialize<T>(json, GetJsonOptions());\n    }\n\n";
  out += kSuppressions;
  out += "    public static string Serialize<T>(T value)\n    {\n        return JsonSerializer.Serialize(value, GetJsonOptions());\n    }\n\n";
  // A request body that does not match the document is the client's fault: the router answers
  // 400 with the reason.
  out += kSuppressions;
  out += "    public static T ReadBody<T>(string json)\n    {\n        try\n        {\n"
         "            return JsonSerializer.Deserialize<T>(json, GetJsonOptions()) ?? throw new BadRequestException(\"The "
         "request body is missing\");\n        }\n"
         "        catch (Exception ex) when (ex is JsonException || ex is InvalidOperationException || ex is FormatException)\n"
         "        {\n            throw new BadRequestException($\"The request body does not match the document: "
         "{ex.Message}\");\n        }\n    }\n\n";
  out += kSuppressions;
  out += "    public static T? ReadOptionalBody<T>(string json) where T : class\n    {\n"
         "        return string.IsNullOrWhiteSpace(json) ? null : ReadBody<T>(json);\n    }\n}\n\n";
  out += "// What the router answers with 400: a request that the document does not allow.\n"
         "public class BadRequestException : Exception\n{\n    public BadRequestException(string message) : base(message)\n"
         "    {\n    }\n}\n";
  out += "\n#pragma warning restore CS8629\n#pragma warning restore CS8603 \n#pragma warning restore CS8600 \n"
         "#pragma warning restore CS8604 \n";
  GeneratedFiles files;
  files.emplace(".kelv/Json.cs", std::move(out));
  return files;
}

}  // namespace kelv::csgen
