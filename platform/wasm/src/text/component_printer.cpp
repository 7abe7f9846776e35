// The component printer. The front's decoded component keeps each kind of definition in its own
// list; the sections are walked again here so that definitions print in binary order, taking the
// next entries of each list as their section comes.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "text/printer_internal.h"
#include "wasm/binary_reader.h"
#include "wasm/component.h"

namespace wasm::text {

namespace {

using namespace wasm::component;

// Prints a decoded component by walking its raw sections and its decoded lists side by side:
// `print` learns the kind and number of entries from the bytes, then takes that many from the
// matching list. The helpers append to the shared `out_` and report nothing, so errors come out
// through `print`. `opts_` and `out_` are references, and both must outlive the printer. Nested
// components go through the same object, told apart by the level argument.
class ComponentPrinter {
 public:
  ComponentPrinter(const PrintOptions& opts, std::string& out) : opts_(opts), out_(out) {}

  // Prints one component at `level` and calls itself for nested ones. On an error it returns at
  // once and leaves the text written so far in `out_`, so the caller has to discard it, as
  // `print_component` does.
  std::expected<void, TextError> print(const Component& c, int level) {
    line(level);
    out_ += "(component";
    auto walker = SectionWalker::open(c.span(c.range), c.range.offset);
    if (!walker) return std::unexpected(from_front(walker.error()));
    // The cursors belong to this call, so a nested component counts its own lists from zero while
    // the outer call keeps its place. They live across sections because one kind can come in
    // several: with type sections of 2 and 1 entries, the first takes types 0 and 1 and the second
    // goes on at 2.
    Cursors at;
    bool custom_last = false;
    while (true) {
      auto s = walker->next();
      if (!s) return std::unexpected(from_front(s.error()));
      if (!*s) break;
      const Section& sec = **s;
      std::uint32_t n = 1;
      // These sections do not begin with an entry count. Each stands for one item, so `n` stays 1,
      // and reading a number here would take part of the content for a count. The others begin
      // with the count that bounds the loops below.
      if (sec.id != 0 && sec.id != static_cast<std::uint8_t>(ComponentSectionId::CoreModule) &&
          sec.id != static_cast<std::uint8_t>(ComponentSectionId::Component) &&
          sec.id != static_cast<std::uint8_t>(ComponentSectionId::Start)) {
        Reader r = sec.reader();
        auto count = r.u32();
        if (!count) return std::unexpected(from_front(count.error()));
        n = *count;
      }
      // Cleared for every section and set by the cases that end in a `;;` comment, so after the
      // loop it speaks about the last section.
      custom_last = false;
      switch (static_cast<ComponentSectionId>(sec.id)) {
        case ComponentSectionId::Custom:
          line(level + 1);
          out_ += ";; custom section ";
          // A `;;` comment runs to the end of its line, so the name must not break it: `quoted`
          // writes a newline as `\0a`.
          quoted(sec.custom_name);
          fmt::format_to(std::back_inserter(out_), ", {} bytes", sec.custom_data.size());
          custom_last = true;
          break;
        case ComponentSectionId::CoreModule: {
          // The number of entries comes from the bytes and the list from the decoder. Here and in
          // the cases below the cursor is checked before each take, so a mismatch ends in an error
          // and not in a read past the list.
          if (at.module >= c.core_modules.size()) return bad();
          const Range r = c.core_modules[at.module++];
          auto printed = print_module_into(c.span(r), opts_, out_, level + 1, "core module");
          if (!printed) return printed;
          break;
        }
        case ComponentSectionId::CoreInstance:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.core_instance >= c.core_instances.size()) return bad();
            core_instance(c.core_instances[at.core_instance++], level + 1);
          }
          break;
        case ComponentSectionId::CoreType:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.core_type >= c.core_types.size()) return bad();
            core_type(c.core_types[at.core_type++], level + 1);
          }
          break;
        case ComponentSectionId::Component: {
          if (at.component >= c.components.size()) return bad();
          // No `line` is needed before this call, as `print` starts with its own.
          if (auto r = print(c.components[at.component++], level + 1); !r) return r;
          break;
        }
        case ComponentSectionId::Instance:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.instance >= c.instances.size()) return bad();
            instance(c.instances[at.instance++], level + 1);
          }
          break;
        case ComponentSectionId::Alias:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.alias >= c.aliases.size()) return bad();
            alias(c.aliases[at.alias++], level + 1);
          }
          break;
        case ComponentSectionId::Type:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.type >= c.types.size()) return bad();
            line(level + 1);
            out_ += "(type ";
            // `type_def` writes just the body, without a line or `(type`, because declarations
            // inside component and instance types use it too. The level goes along so that nested
            // declarations indent from this line.
            type_def(*c.types[at.type++], level + 1);
            out_ += ')';
          }
          break;
        case ComponentSectionId::Canon:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.canon >= c.canons.size()) return bad();
            canon(c.canons[at.canon++], level + 1);
          }
          break;
        case ComponentSectionId::Start: {
          if (at.start >= c.starts.size()) return bad();
          const Start& st = c.starts[at.start++];
          line(level + 1);
          // Results are stored as a number and have no names: function 2 with value 0 as argument
          // and one result prints as `(start 2 (value 0) (result (value)))`.
          fmt::format_to(std::back_inserter(out_), "(start {}", st.func);
          for (auto a : st.args) fmt::format_to(std::back_inserter(out_), " (value {})", a);
          for (std::uint32_t k = 0; k < st.results; ++k) out_ += " (result (value))";
          out_ += ')';
          break;
        }
        case ComponentSectionId::Import:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.import >= c.imports.size()) return bad();
            const auto& im = c.imports[at.import++];
            line(level + 1);
            out_ += "(import ";
            quoted(im.name);
            attributes(im.attributes);
            out_ += ' ';
            extern_desc(im.desc);
            out_ += ')';
          }
          break;
        case ComponentSectionId::Export:
          for (std::uint32_t k = 0; k < n; ++k) {
            if (at.export_ >= c.exports.size()) return bad();
            const auto& ex = c.exports[at.export_++];
            line(level + 1);
            out_ += "(export ";
            quoted(ex.name);
            attributes(ex.attributes);
            out_ += ' ';
            sort_idx(ex.item);
            // The ascribed type, if there is one, follows the item: `(export "f" (func 3) (func
            // (type 1)))`.
            if (ex.desc) {
              out_ += ' ';
              extern_desc(*ex.desc);
            }
            out_ += ')';
          }
          break;
        case ComponentSectionId::Value:
          // No list is read here, so no cursor moves. The line ends in a comment, which is why
          // `custom_last` is set as for a custom section.
          line(level + 1);
          out_ += ";; value section (not shown)";
          custom_last = true;
          break;
      }
    }
    // After a line comment, a `)` on the same line would be part of the comment and the form would
    // stay open, so it gets a new line.
    if (custom_last) line(level);
    out_ += ')';
    return {};
  }

 private:
  // The position of the next unprinted entry in each list of the component.
  struct Cursors {
    std::size_t module = 0, core_instance = 0, core_type = 0, component = 0, instance = 0, alias = 0, type = 0,
                canon = 0, start = 0, import = 0, export_ = 0;
  };

  // Returned when a section announces more entries than its decoded list still holds.
  static std::unexpected<TextError> bad() {
    return std::unexpected(TextError(TextErrorCode::Malformed, "cannot print the component: sections and definitions disagree"));
  }

  // Starts a new line, except when the output is still empty, so the text does not begin with a
  // blank one. Level 2 with an indent of 2 gives 4 spaces.
  void line(int level) {
    if (!out_.empty()) out_ += '\n';
    out_.append(static_cast<std::size_t>(level * opts_.indent), ' ');
  }

  // ` (implements "...") (version-suffix "...") (external-id "...")`, those a name has.
  void attributes(const NameAttributes& a) {
    // The pointers avoid copying the strings. The order is the one `extern_name` in the component
    // reader accepts, so it must not be changed on one side alone.
    const std::pair<const std::optional<std::string>*, std::string_view> all[] = {
        {&a.implements, "implements"}, {&a.version_suffix, "version-suffix"}, {&a.external_id, "external-id"}};
    for (const auto& [value, key] : all) {
      if (!*value) continue;
      fmt::format_to(std::back_inserter(out_), " ({} ", key);
      quoted(**value);
      out_ += ')';
    }
  }

  // Writes a string literal. Quotes and backslashes get a backslash, control bytes and 0x7f become
  // two hex digits, and bytes from 0x80 up pass unchanged so that UTF-8 stays readable. The loop
  // variable is unsigned because as a signed char those bytes would be negative and fail the
  // comparison with 0x20.
  void quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (unsigned char ch : s) {
      if (ch == '"' || ch == '\\') out_ += '\\', out_ += static_cast<char>(ch);
      else if (ch >= 0x20 && ch != 0x7f) out_ += static_cast<char>(ch);
      else out_ += '\\', out_ += kHex[ch >> 4], out_ += kHex[ch & 15];
    }
    out_ += '"';
  }

  static std::string_view core_sort(CoreSort s) {
    switch (s) {
      case CoreSort::Func: return "func";
      case CoreSort::Table: return "table";
      case CoreSort::Memory: return "memory";
      case CoreSort::Global: return "global";
      case CoreSort::Tag: return "tag";
      case CoreSort::Type: return "type";
      case CoreSort::Module: return "module";
      case CoreSort::Instance: return "instance";
    }
    return "func";
  }
  static std::string_view sort_name(ComponentSort s) {
    switch (s) {
      case ComponentSort::CoreModule: return "core module";
      case ComponentSort::Func: return "func";
      case ComponentSort::Value: return "value";
      case ComponentSort::Type: return "type";
      case ComponentSort::Component: return "component";
      case ComponentSort::Instance: return "instance";
    }
    return "func";
  }

  // An item reference such as `(func 3)` or `(core memory 0)`. A core module is a component sort
  // that is written with `core`, so it takes the first branch and its word comes from `s.core`.
  void sort_idx(const SortIdx& s) {
    if (s.is_core || s.sort == ComponentSort::CoreModule) {
      fmt::format_to(std::back_inserter(out_), "(core {} {})", core_sort(s.core), s.index);
    } else {
      fmt::format_to(std::back_inserter(out_), "({} {})", sort_name(s.sort), s.index);
    }
  }

  // A value type is a primitive or an index into the type space. The index is written bare: `(list
  // u8)` holds bytes and `(list 4)` holds values of type 4.
  void val(const CValType& t) {
    if (!t.primitive) {
      fmt::format_to(std::back_inserter(out_), "{}", t.index);
      return;
    }
    switch (t.prim) {
      case PrimValType::Bool: out_ += "bool"; break;
      case PrimValType::S8: out_ += "s8"; break;
      case PrimValType::U8: out_ += "u8"; break;
      case PrimValType::S16: out_ += "s16"; break;
      case PrimValType::U16: out_ += "u16"; break;
      case PrimValType::S32: out_ += "s32"; break;
      case PrimValType::U32: out_ += "u32"; break;
      case PrimValType::S64: out_ += "s64"; break;
      case PrimValType::U64: out_ += "u64"; break;
      case PrimValType::F32: out_ += "f32"; break;
      case PrimValType::F64: out_ += "f64"; break;
      case PrimValType::Char: out_ += "char"; break;
      case PrimValType::String: out_ += "string"; break;
      case PrimValType::ErrorContext: out_ += "error-context"; break;
    }
  }

  // Writes the type of an imported or exported item. For a type, `(sub resource)` introduces a new
  // resource type and needs no index, while `(eq 5)` ties the name to type 5.
  void extern_desc(const ExternDesc& d) {
    switch (d.sort) {
      case ComponentSort::CoreModule: fmt::format_to(std::back_inserter(out_), "(core module (type {}))", d.index); break;
      case ComponentSort::Func: fmt::format_to(std::back_inserter(out_), "(func (type {}))", d.index); break;
      case ComponentSort::Component: fmt::format_to(std::back_inserter(out_), "(component (type {}))", d.index); break;
      case ComponentSort::Instance: fmt::format_to(std::back_inserter(out_), "(instance (type {}))", d.index); break;
      case ComponentSort::Type:
        if (d.sub_resource) out_ += d.optional ? "(type (sub optional resource))" : "(type (sub resource))";
        else fmt::format_to(std::back_inserter(out_), "(type (eq {}))", d.index);
        break;
      case ComponentSort::Value:
        out_ += "(value ";
        if (d.value) val(*d.value);
        out_ += ')';
        break;
    }
  }

  // Prints an instantiation or a bundle of existing items. Module 0 with the argument `env` taken
  // from instance 1 gives `(core instance (instantiate 0 (with "env" (instance 1))))`.
  void core_instance(const CoreInstance& ci, int level) {
    line(level);
    if (ci.instantiate) {
      fmt::format_to(std::back_inserter(out_), "(core instance (instantiate {}", ci.module);
      for (const auto& [name, inst] : ci.args) {
        out_ += " (with ";
        quoted(name);
        fmt::format_to(std::back_inserter(out_), " (instance {}))", inst);
      }
      out_ += "))";
      return;
    }
    out_ += "(core instance";
    for (const auto& [name, item] : ci.exports) {
      out_ += " (export ";
      quoted(name);
      fmt::format_to(std::back_inserter(out_), " ({} {}))", core_sort(item.sort), item.index);
    }
    out_ += ')';
  }

  void core_type(const CoreTypeDef& t, int level) {
    line(level);
    if (t.is_module) {
      // The declarations are replaced by a block comment with their size, so the form still closes
      // on this line and still counts as one core type.
      fmt::format_to(std::back_inserter(out_), "(core type (module (; {} bytes of declarations ;)))", t.module_type.size);
      return;
    }
    out_ += "(core type (func";
    // Empty lists are left out, so a function with neither parameters nor results prints as `(core
    // type (func))`.
    if (!t.func.params.empty()) {
      out_ += " (param";
      for (auto p : t.func.params) out_ += ' ', out_ += to_string(p);
      out_ += ')';
    }
    if (!t.func.results.empty()) {
      out_ += " (result";
      for (auto p : t.func.results) out_ += ' ', out_ += to_string(p);
      out_ += ')';
    }
    out_ += "))";
  }

  void instance(const Instance& in, int level) {
    line(level);
    if (in.instantiate) {
      fmt::format_to(std::back_inserter(out_), "(instance (instantiate {}", in.component);
      for (const auto& [name, item] : in.args) {
        out_ += " (with ";
        quoted(name);
        out_ += ' ';
        // Component arguments can be of several sorts, so the sort is printed with the index; core
        // arguments are instances and have a fixed word.
        sort_idx(item);
        out_ += ')';
      }
      out_ += "))";
      return;
    }
    out_ += "(instance";
    if (in.type) fmt::format_to(std::back_inserter(out_), " (type {})", *in.type);
    for (const auto& [name, item] : in.exports) {
      out_ += " (export ";
      quoted(name);
      out_ += ' ';
      sort_idx(item);
      out_ += ')';
    }
    out_ += ')';
  }

  // An alias names the sort without an index, as in `(alias export 0 "f" (func))`, because the
  // alias itself creates the new index.
  void alias_target_sort(const SortIdx& s) {
    if (s.is_core || s.sort == ComponentSort::CoreModule) fmt::format_to(std::back_inserter(out_), "(core {})", core_sort(s.core));
    else fmt::format_to(std::back_inserter(out_), "({})", sort_name(s.sort));
  }

  void alias(const Alias& a, int level) {
    line(level);
    switch (a.target) {
      case Alias::Target::Export:
        fmt::format_to(std::back_inserter(out_), "(alias export {} ", a.instance);
        quoted(a.name);
        break;
      case Alias::Target::CoreExport:
        fmt::format_to(std::back_inserter(out_), "(alias core export {} ", a.instance);
        quoted(a.name);
        break;
      case Alias::Target::Outer:
        // The count of scopes to go outward comes first, then the index there: `(alias outer 1 4
        // (type))` is type 4 of the directly enclosing component.
        fmt::format_to(std::back_inserter(out_), "(alias outer {} {}", a.outer_count, a.outer_index);
        break;
    }
    out_ += ' ';
    alias_target_sort(a.sort);
    out_ += ')';
  }

  void decls(const std::vector<Decl>& ds, int level) {
    for (const auto& d : ds) {
      line(level);
      switch (d.kind) {
        case Decl::Kind::CoreType:
          // Shown as a definition, so the core type indices the declarations use still count it.
          while (!out_.empty() && out_.back() == ' ') out_.pop_back();
          if (!out_.empty() && out_.back() == '\n') out_.pop_back();  // `core_type` starts its own line
          core_type(d.core_type, level);
          break;
        case Decl::Kind::Type:
          out_ += "(type ";
          if (d.type) type_def(*d.type, level);
          out_ += ')';
          break;
        case Decl::Kind::Alias:
          if (d.alias_outer) {
            fmt::format_to(std::back_inserter(out_), "(alias outer {} {} ", d.alias_count, d.alias_index);
          } else {
            // `alias_index` is the instance in this form: instance 2 and the name `t` give `(alias
            // export 2 "t" (type))`.
            fmt::format_to(std::back_inserter(out_), "(alias {}export {} ", d.alias_core ? "core " : "", d.alias_index);
            quoted(d.alias_name);
            out_ += ' ';
          }
          // A core item here can only be a core type.
          if (d.alias_core) out_ += "(core type))";
          else fmt::format_to(std::back_inserter(out_), "({}))", sort_name(d.alias_sort));
          break;
        case Decl::Kind::Import:
        case Decl::Kind::Export:
          out_ += d.kind == Decl::Kind::Import ? "(import " : "(export ";
          quoted(d.name);
          attributes(d.attributes);
          out_ += ' ';
          extern_desc(d.desc);
          out_ += ')';
          break;
      }
    }
  }

  // Writes the space in front as well, so a missing type leaves no gap: `(stream)` or `(stream
  // u8)`.
  void opt_val(const std::optional<CValType>& t) {
    if (t) out_ += ' ', val(*t);
  }

  // Parts of a value type are primitives or indices and need no recursion. It happens through
  // component and instance types, whose declarations can hold further type definitions.
  void type_def(const TypeDef& t, int level) {
    switch (t.kind) {
      case TypeKind::Prim: val(CValType{true, t.prim, 0}); break;
      case TypeKind::Record:
        out_ += "(record";
        for (const auto& f : t.fields) {
          out_ += " (field ";
          quoted(f.label);
          out_ += ' ';
          val(f.type);
          out_ += ')';
        }
        out_ += ')';
        break;
      case TypeKind::Variant:
        out_ += "(variant";
        for (const auto& c : t.cases) {
          out_ += " (case ";
          quoted(c.label);
          opt_val(c.type);
          out_ += ')';
        }
        out_ += ')';
        break;
      case TypeKind::List:
        out_ += "(list";
        opt_val(t.elem);
        out_ += ')';
        break;
      case TypeKind::FixedList:
        out_ += "(list";
        opt_val(t.elem);
        fmt::format_to(std::back_inserter(out_), " {})", t.length);
        break;
      case TypeKind::Map:
        out_ += "(map ";
        // Key and value are the first two elements, read with the bounds-checked `at`.
        val(t.elems.at(0));
        out_ += ' ';
        val(t.elems.at(1));
        out_ += ')';
        break;
      case TypeKind::Tuple:
        out_ += "(tuple";
        for (const auto& e : t.elems) out_ += ' ', val(e);
        out_ += ')';
        break;
      case TypeKind::Flags:
      case TypeKind::Enum:
        out_ += t.kind == TypeKind::Flags ? "(flags" : "(enum";
        for (const auto& n : t.names) out_ += ' ', quoted(n);
        out_ += ')';
        break;
      case TypeKind::Option:
        out_ += "(option";
        opt_val(t.elem);
        out_ += ')';
        break;
      case TypeKind::Result:
        // Both sides are optional, which gives `(result)`, `(result u8)`, `(result (error
        // string))` or `(result u8 (error string))`.
        out_ += "(result";
        opt_val(t.elem);
        if (t.error) {
          out_ += " (error ";
          val(*t.error);
          out_ += ')';
        }
        out_ += ')';
        break;
      case TypeKind::Own: fmt::format_to(std::back_inserter(out_), "(own {})", t.resource); break;
      case TypeKind::Borrow: fmt::format_to(std::back_inserter(out_), "(borrow {})", t.resource); break;
      case TypeKind::Stream:
        out_ += "(stream";
        opt_val(t.elem);
        out_ += ')';
        break;
      case TypeKind::Future:
        out_ += "(future";
        opt_val(t.elem);
        out_ += ')';
        break;
      case TypeKind::Resource:
        out_ += "(resource (rep i32)";
        if (t.destructor) fmt::format_to(std::back_inserter(out_), " (dtor (func {}))", *t.destructor);
        out_ += ')';
        break;
      case TypeKind::Func:
        out_ += "(func";
        if (t.func.optional) out_ += " optional";
        if (t.func.async) out_ += " async";
        for (const auto& p : t.func.params) {
          out_ += " (param ";
          quoted(p.label);
          out_ += ' ';
          val(p.type);
          out_ += ')';
        }
        if (t.func.result) {
          out_ += " (result ";
          val(*t.func.result);
          out_ += ')';
        }
        out_ += ')';
        break;
      case TypeKind::Component:
      case TypeKind::Instance:
        out_ += t.kind == TypeKind::Component ? "(component" : t.optional ? "(instance optional" : "(instance";
        decls(t.decls, level + 1);
        // With declarations, the closing parenthesis goes on a line at the level of the opening
        // one; an empty type stays on one line as `(component)`.
        if (!t.decls.empty()) line(level);
        out_ += ')';
        break;
    }
  }

  // Each option brings its own leading space, so callers append them straight after the function:
  // `(canon lower (func 1) string-encoding=utf16 (memory 0))`.
  void options(const CanonOptions& o) {
    switch (o.encoding) {
      case StringEncoding::Utf8: break;  // the default
      case StringEncoding::Utf16: out_ += " string-encoding=utf16"; break;
      case StringEncoding::Latin1Utf16: out_ += " string-encoding=latin1+utf16"; break;
    }
    if (o.memory) fmt::format_to(std::back_inserter(out_), " (memory {})", *o.memory);
    if (o.realloc) fmt::format_to(std::back_inserter(out_), " (realloc {})", *o.realloc);
    if (o.post_return) fmt::format_to(std::back_inserter(out_), " (post-return {})", *o.post_return);
    if (o.async) out_ += " async";
    if (o.callback) fmt::format_to(std::back_inserter(out_), " (callback {})", *o.callback);
  }

  // Each built-in is printed inside a definition of the sort it creates: a component function for
  // a lift, a core global for `optional.present`, a core function for the rest. Lifting core
  // function 0 with type 3 gives `(func (type 3) (canon lift (core func 0)))`.
  void canon(const Canon& c, int level) {
    line(level);
    switch (c.kind) {
      case Canon::Kind::Lift:
        fmt::format_to(std::back_inserter(out_), "(func (type {}) (canon lift (core func {})", c.type, c.func);
        options(c.options);
        out_ += "))";
        break;
      case Canon::Kind::Lower:
        fmt::format_to(std::back_inserter(out_), "(core func (canon lower (func {})", c.func);
        options(c.options);
        out_ += "))";
        break;
      case Canon::Kind::ResourceNew: fmt::format_to(std::back_inserter(out_), "(core func (canon resource.new {}))", c.type); break;
      case Canon::Kind::ResourceDrop: fmt::format_to(std::back_inserter(out_), "(core func (canon resource.drop {}))", c.type); break;
      case Canon::Kind::OptionalPresent:
        out_ += "(core global (canon optional.present ";
        sort_idx(c.item);
        out_ += "))";
        break;
      case Canon::Kind::ResourceRep: fmt::format_to(std::back_inserter(out_), "(core func (canon resource.rep {}))", c.type); break;
    }
  }

  const PrintOptions& opts_;
  std::string& out_;
};

}  // namespace

// Text written before a failure is dropped with `out`, so the caller gets a whole component or an
// error. The final newline is added here because `print` also serves nested components.
std::expected<std::string, TextError> print_component(std::span<const std::uint8_t> bytes, const PrintOptions& options) {
  auto c = decode_component(bytes);
  if (!c) return std::unexpected(from_front(c.error()));
  std::string out;
  // An estimate that saves regrowth and no limit: 1000 bytes of input reserve 4000 characters.
  out.reserve(bytes.size() * 4);
  ComponentPrinter p(options, out);
  if (auto r = p.print(*c, 0); !r) return std::unexpected(r.error());
  out += '\n';
  return out;
}

}  // namespace wasm::text
