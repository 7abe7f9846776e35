#include <array>
#include <random>

#include <fmt/format.h>

#include "codegen/names.h"
#include "csharp-generator/generator.h"

namespace kelv::csgen {

std::string to_camel_case(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("-_", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    out += first ? std::string(piece) : codegen::to_pascal_case(piece);  // a piece holds no "-"
    first = false;
    start = end + 1;
  }
  return out;
}

std::string version_suffix(std::string_view version) {
  if (version.empty()) return "";
  std::string out = ".v";
  for (char c : version) out.push_back(c == '.' ? '_' : c);
  return out;
}

std::string collapse_underscores(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_') ++i;
  }
  return out;
}

std::string wit_binding_namespace(std::string_view world, std::string_view package, std::string_view suffix,
                                  bool imports) {
  std::string underscored(package);
  for (char& c : underscored) {
    if (c == '-') c = '_';
  }
  return fmt::format("{}World.wit.{}.kelv.{}{}", world, imports ? "imports" : "exports",
                     to_camel_case(collapse_underscores(underscored)), suffix);
}

std::string application_name(const CsharpGenerator& generator) {
  const auto& info = generator.application_information();
  return info ? codegen::wit_name(info->title) : std::string("api");
}

std::string application_version_suffix(const CsharpGenerator& generator) {
  const auto& info = generator.application_information();
  if (!info) return "";
  std::string suffix = version_suffix(info->version);
  for (char& c : suffix) {
    if (c == '-' || c == '+') c = '_';
  }
  return suffix;
}

namespace {
std::string binding_namespace(const CsharpGenerator& generator, bool imports) {
  const std::string app = application_name(generator);
  return wit_binding_namespace(codegen::binding_camel_name(app), app, application_version_suffix(generator), imports);
}
}  // namespace

std::string export_namespace(const CsharpGenerator& generator) { return binding_namespace(generator, false); }
std::string import_namespace(const CsharpGenerator& generator) { return binding_namespace(generator, true); }

bool is_csharp_keyword(std::string_view word) {
  static constexpr std::array<std::string_view, 77> kKeywords = {
      "abstract", "as",       "base",     "bool",      "break",     "byte",     "case",     "catch",
      "char",     "checked",  "class",    "const",     "continue",  "decimal",  "default",  "delegate",
      "do",       "double",   "else",     "enum",      "event",     "explicit", "extern",   "false",
      "finally",  "fixed",    "float",    "for",       "foreach",   "goto",     "if",       "implicit",
      "in",       "int",      "interface", "internal", "is",        "lock",     "long",     "namespace",
      "new",      "null",     "object",   "operator",  "out",       "override", "params",   "private",
      "protected", "public",  "readonly", "ref",       "return",    "sbyte",    "sealed",   "short",
      "sizeof",   "stackalloc", "static", "string",    "struct",    "switch",   "this",     "throw",
      "true",     "try",      "typeof",   "uint",      "ulong",     "unchecked", "unsafe",  "ushort",
      "using",    "virtual",  "void",     "volatile",  "while"};
  for (auto keyword : kKeywords) {
    if (keyword == word) return true;
  }
  return false;
}

std::string binding_class_name(std::string_view name) {
  return codegen::binding_type_name(name);
}

std::string binding_member_name(std::string_view name) {
  const std::string camel = codegen::binding_camel_name(codegen::wit_name(name));
  std::string out = camel;
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  if (is_csharp_keyword(out)) return "@" + out;
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) return "_" + out;
  return out;
}

std::string to_csharp_type(const ast::Type& type, std::string_view prefix) {
  using K = ast::TypeKind;
  switch (type.kind()) {
    case K::Bool: return "bool";
    case K::S8: return "sbyte";
    case K::S16: return "short";
    case K::S32: return "int";
    case K::S64: return "long";
    case K::U8: return "byte";
    case K::U16: return "ushort";
    case K::U32: return "uint";
    case K::U64: return "ulong";
    case K::F32: return "float";
    case K::F64: return "double";
    case K::String: return "string";
    case K::TypeId: return std::string(prefix) + "ITypes." + binding_class_name(type.as<ast::Type::TypeId>()->name);
    case K::List: return "List<" + to_csharp_type(*type.as<ast::List>()->ty, prefix) + ">";
    case K::Tuple: {
      std::string out = "(";
      bool first = true;
      for (const auto& member : type.as<ast::Tuple>()->types) {
        if (!first) out += ", ";
        first = false;
        out += to_csharp_type(member, prefix);
      }
      return out + ")";
    }
    case K::Option: return to_csharp_type(*type.as<ast::Type::Option>()->ty, prefix) + "?";
    case K::Result: {
      const auto* result = type.as<ast::Type::Result>();
      return "Result<" + (result->ok ? to_csharp_type(**result->ok, prefix) : std::string("object")) + "," +
             (result->err ? to_csharp_type(**result->err, prefix) : std::string("object")) + ">";
    }
    case K::Future:
    case K::Stream: break;  // outside the precondition; the reader builds neither
  }
  return "object";
}

std::string csharp_string_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{:04x}", byte);
        else out.push_back(c);
    }
  }
  // U+0085, U+2028 and U+2029 end a line in C# source, also inside a string literal.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"\xC2\x85", "\\u0085"},
                          {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}}) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

std::string csharp_comment(std::string_view indent, std::string_view text) {
  std::string out = std::string(indent) + "// ";
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t skip = 0;
    if (text[i] == '\r') skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (text[i] == '\n') skip = 1;
    else if (text.substr(i, 2) == "\xC2\x85") skip = 2;
    else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") skip = 3;
    if (skip == 0) {
      out.push_back(text[i]);
      continue;
    }
    out += "\n" + std::string(indent) + "// ";
    i += skip - 1;
  }
  return out;
}

std::string random_guid() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<unsigned char, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = engine();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace kelv::csgen
