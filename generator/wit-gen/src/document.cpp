/*
 * Prints the package model as WIT text by passing one output string down through the writers, from
 * package items to type definitions and functions. `render_world_file` and `render_types_file`
 * split a package between them: both ask `is_types_interface`, so an item lands in exactly one of
 * the two texts. Names stay unescaped in the model and get their "%" only on writing, through
 * `render_identifier`.
 */
#include "wit-gen/document.h"

#include <array>
#include <string_view>

namespace kelv::wit {

namespace {

// The size is written out and must match the list: one entry too many does not compile, and a size
// too large would add empty entries, which match an empty name.
constexpr std::array<std::string_view, 42> kReserved = {
    "as",       "u8",      "s8",        "u16",         "u32",           "u64",    "s16",    "s32",
    "s64",      "f32",     "f64",       "use",         "own",           "char",   "bool",   "list",
    "type",     "func",    "enum",      "with",        "from",          "tuple",  "flags",  "world",
    "async",    "string",  "option",    "result",      "record",        "static", "import", "export",
    "borrow",   "future",  "stream",    "variant",     "package",       "include", "resource", "interface",
    "constructor", "error-context"};

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// Absent and empty documentation write nothing. A final line break adds no extra line: "a\n" gives
// one `///` line, while "a\n\nb" gives three, the middle one blank.
void write_docs(std::string& out, const std::optional<std::string>& docs, int level) {
  if (!docs || docs->empty()) return;
  std::string_view rest = *docs;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Drops the carriage return of a CRLF line end, which would otherwise stay in the comment.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += indent(level) + "/// ";
    out += line;
    out += '\n';
    // Must come before the next step: `npos + 1` wraps to zero, so nothing would be removed and
    // the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void write_typedef(std::string& out, const TypeDef& def, int level) {
  const std::string pad = indent(level);
  const std::string inner = indent(level + 1);
  const std::string name = render_identifier(def.name);
  if (const auto* record = std::get_if<Record>(&def.body)) {
    out += pad + "record " + name + " {";
    if (record->fields.empty()) {
      out += pad + "}\n";
      return;
    }
    out += '\n';
    for (const auto& [field, type] : record->fields) out += inner + render_identifier(field) + ": " + render_type(type) + ",\n";
    out += pad + "}\n";
  } else if (const auto* variant = std::get_if<Variant>(&def.body)) {
    out += pad + "variant " + name + " {\n";
    for (const auto& [label, type] : variant->cases) {
      out += inner + render_identifier(label);
      // A case without a payload is its label alone: `ok(string),` against `ok,`.
      if (type) out += "(" + render_type(*type) + ")";
      out += ",\n";
    }
    out += pad + "}\n";
  } else if (const auto* enumeration = std::get_if<Enum>(&def.body)) {
    out += pad + "enum " + name + " {\n";
    for (const auto& label : enumeration->cases) out += inner + render_identifier(label) + ",\n";
    out += pad + "}\n";
  } else if (const auto* flags = std::get_if<Flags>(&def.body)) {
    out += pad + "flags " + name + " {\n";
    for (const auto& label : flags->flags) out += inner + render_identifier(label) + ",\n";
    out += pad + "}\n";
  } else {
    // Alias is the remaining alternative. A new kind of body needs its own branch above, or
    // `std::get` throws here.
    out += pad + "type " + name + " = " + render_type(std::get<Alias>(def.body).target) + ";\n";
  }
}

void write_function(std::string& out, const Function& function, int level) {
  write_docs(out, function.docs, level);
  out += indent(level) + render_identifier(function.name) + ": func(";
  for (std::size_t i = 0; i < function.params.size(); ++i) {
    if (i) out += ", ";
    out += render_identifier(function.params[i].first) + ": " + render_type(function.params[i].second);
  }
  out += ")";
  // A function without a result has no arrow at all: `ping: func();`.
  if (function.result) out += " -> " + render_type(*function.result);
  out += ";\n";
}

// Starts with a blank line to set the interface off from what precedes it, so the types text,
// which has no header, begins with one.
void write_interface(std::string& out, const Interface& interface) {
  out += '\n';
  write_docs(out, interface.docs, 0);
  out += "interface " + render_identifier(interface.name) + " {";
  // An interface with neither uses nor items closes on its opening line, as `interface pets {}`.
  if (interface.uses.empty() && interface.items.empty()) {
    out += "}\n";
    return;
  }
  out += '\n';
  for (const auto& use : interface.uses) {
    out += indent(1) + "use " + render_identifier(use.from) + ".{ ";
    for (std::size_t i = 0; i < use.names.size(); ++i) {
      if (i) out += ", ";
      out += render_identifier(use.names[i]);
    }
    out += " };\n";
  }
  for (const auto& item : interface.items) {
    if (const auto* def = std::get_if<TypeDef>(&item)) {
      write_typedef(out, *def, 1);
    } else {
      write_function(out, std::get<Function>(item), 1);
    }
  }
  out += "}\n";
}

void write_world(std::string& out, const World& world) {
  out += '\n';
  write_docs(out, world.docs, 0);
  out += "world " + render_identifier(world.name) + " {\n";
  for (const auto& item : world.items) {
    out += indent(1) + (item.import ? "import " : "export ") + render_identifier(item.name) + ";\n";
  }
  out += "}\n";
}

// Compares the stored name exactly. A world called "types" does not count and stays in the world
// file.
bool is_types_interface(const std::variant<Interface, World>& item) {
  const auto* interface = std::get_if<Interface>(&item);
  return interface != nullptr && interface->name == "types";
}

}  // namespace

// Only a whole-name match is escaped: `record` becomes `%record`, but `record-id` stays as it is.
std::string render_identifier(const std::string& name) {
  for (auto word : kReserved) {
    if (name == word) return "%" + name;
  }
  return name;
}

// Nested types are resolved by recursion through `joined`: a List holding an Option of S32 becomes
// `list<option<s32>>`. The number of arguments is not checked, so the caller must supply what each
// kind needs.
std::string render_type(const WitType& type) {
  using K = WitType::Kind;
  // Indexed by the value of `Kind`, so the order must follow the enum from Bool (0) to String
  // (11); U8 is 5 and finds "u8".
  static constexpr std::string_view kPrimitive[] = {"bool", "s8",  "s16", "s32", "s64", "u8",
                                                    "u16",  "u32", "u64", "f32", "f64", "string"};
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < type.args.size(); ++i) {
      if (i) out += ", ";
      out += render_type(type.args[i]);
    }
    return out;
  };
  switch (type.kind) {
    case K::List: return "list<" + joined() + ">";
    case K::Tuple: return "tuple<" + joined() + ">";
    case K::Option: return "option<" + joined() + ">";
    case K::Result: return "result<" + joined() + ">";
    case K::Named: return render_identifier(type.name);
    // Reached by the primitive kinds only. A new kind with arguments needs its own case, or it
    // would index the wrong entry or run past the table.
    default: return std::string(kPrimitive[static_cast<int>(type.kind)]);
  }
}

std::string render_world_file(const Package& package) {
  std::string out = "package " + package.ns + ":" + render_identifier(package.name);
  if (package.version) out += "@" + package.version->to_string();
  out += ";\n";
  for (const auto& item : package.items) {
    if (is_types_interface(item)) continue;
    if (const auto* interface = std::get_if<Interface>(&item)) {
      write_interface(out, *interface);
    } else {
      write_world(out, std::get<World>(item));
    }
  }
  return out;
}

std::string render_types_file(const Package& package) {
  std::string out;
  for (const auto& item : package.items) {
    if (is_types_interface(item)) write_interface(out, std::get<Interface>(item));
  }
  return out;
}

}  // namespace kelv::wit
