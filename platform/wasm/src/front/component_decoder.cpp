/*
 * Decodes a component binary into a Component record and validates it on the way. decode_component
 * moves the bytes into shared storage and starts a ComponentDecoder, whose run walks the sections
 * in file order and hands their items to the reader methods; a nested component recurses with a
 * new decoder over the same bytes. Index spaces in c_ record where an index came from, while
 * scope_ holds what is known of its type under the same number. References are checked against the
 * spaces as they stand at that moment, so the order of reading is part of the validation. The
 * first error stops the decoding and travels up through std::expected.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "component_decoder.h"
#include "component_names.h"
#include "try.h"
#include "wasm/component.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"

namespace wasm::component {

namespace decoding {

// The walker sees just the bytes of c_.range but is given range.offset as its base, so offsets
// count from the start of the whole file. A component nested at offset 100 reports a wrong
// preamble at 104, not at 4.
std::expected<void, FrontError> ComponentDecoder::run() {
  const Bytes all(*c_.bytes);
  WASM_TRY(walker, SectionWalker::open(all.subspan(c_.range.offset, c_.range.size), c_.range.offset));
  // The offset in the error skips the four-byte magic, which modules and components share, and
  // points at the field that tells the two apart.
  if (walker->preamble().kind != BinaryKind::Component) {
    return std::unexpected(malformed("expected a component, found a core module", c_.range.offset + 4));
  }
  for (;;) {
    WASM_TRY(next, walker->next());
    // next has three outcomes: an error, which has already returned, a section, or an empty value
    // once the input is used up.
    if (!*next) break;
    const Section& s = **next;
    Reader r = s.reader();
    switch (static_cast<ComponentSectionId>(s.id)) {
      case ComponentSectionId::Custom:
        // The payload is not copied, just located. The data is the tail of the section, so its
        // start is the end minus its size: a section ending at 200 with 30 bytes of data gives
        // offset 170.
        c_.customs.push_back(CustomSection{std::string(s.custom_name),
                                           Range{static_cast<std::uint32_t>(s.end_offset() - s.custom_data.size()),
                                                 static_cast<std::uint32_t>(s.custom_data.size())},
                                           0});
        // Skips the size check after the switch: r has not been advanced for this kind of section,
        // so at_end would not describe it.
        continue;
      case ComponentSectionId::CoreModule: {
        // The preamble is read ahead of the full decode so that a component placed in a module
        // section gets its own message instead of a general decoding error.
        auto pre = read_preamble(s.payload);
        if (!pre) return std::unexpected(malformed("core module section: " + pre.error().display(), s.payload_offset));
        if (pre->kind != BinaryKind::Module) {
          return std::unexpected(malformed("core module section holds a component", s.payload_offset));
        }
        WASM_TRY(info, module_info(s.payload, c_.core_module_space.size(), s.payload_offset));
        // The order of these steps matters. put uses the size of the space as the new module's
        // index, so it precedes add; add is told core_modules.size(), the position that the
        // push_back below fills.
        put(scope_.core_modules, c_.core_module_space.size(), *info);
        add(c_.core_module_space, Origin::Kind::CoreModule, c_.core_modules.size());
        c_.core_modules.push_back(Range{static_cast<std::uint32_t>(s.payload_offset),
                                        static_cast<std::uint32_t>(s.payload.size())});
        continue;
      }
      case ComponentSectionId::Component: {
        // Bounds the recursion of run. Without it, the depth of the native stack would be set by
        // the input.
        if (depth_ + 1 > kMaxNesting) return std::unexpected(invalid("components nested too deeply", s.offset));
        Component nested;
        // The nested record shares ownership of the one byte buffer, and its range is given in
        // whole-file offsets, as run expects when it takes its subspan.
        nested.bytes = c_.bytes;
        nested.range = Range{static_cast<std::uint32_t>(s.payload_offset), static_cast<std::uint32_t>(s.payload.size())};
        // Outer aliases in the nested component count back from the end of parents_, so this
        // component has to be the last entry while d runs. It is removed before the result is
        // tested, so the list is restored on failure too.
        parents_.push_back(&c_);
        ComponentDecoder d(nested, parents_, depth_ + 1, &scope_);
        auto ok = d.run();
        parents_.pop_back();
        if (!ok) return ok;
        // The type is taken from d after its run has filled it and before nested, the record d
        // works on, is moved away.
        put(scope_.components, c_.component_space.size(), d.component_type());
        add(c_.component_space, Origin::Kind::Component, c_.components.size());
        c_.components.push_back(std::move(nested));
        continue;
      }
      case ComponentSectionId::CoreInstance: WASM_TRY_VOID(vec(r, &ComponentDecoder::core_instance)); break;
      case ComponentSectionId::CoreType: WASM_TRY_VOID(vec(r, &ComponentDecoder::core_type_item)); break;
      case ComponentSectionId::Instance: WASM_TRY_VOID(vec(r, &ComponentDecoder::instance)); break;
      case ComponentSectionId::Alias: WASM_TRY_VOID(vec(r, &ComponentDecoder::alias)); break;
      case ComponentSectionId::Type: WASM_TRY_VOID(vec(r, &ComponentDecoder::type_item)); break;
      case ComponentSectionId::Canon: WASM_TRY_VOID(vec(r, &ComponentDecoder::canon)); break;
      case ComponentSectionId::Start: WASM_TRY_VOID(start(r)); break;
      case ComponentSectionId::Import: WASM_TRY_VOID(vec(r, &ComponentDecoder::import)); break;
      case ComponentSectionId::Export: WASM_TRY_VOID(vec(r, &ComponentDecoder::export_)); break;
      case ComponentSectionId::Value:
        return std::unexpected(unsupported("component value sections are not supported", s.offset));
    }
    // Bytes left after the last item mean that the section's declared size is larger than its
    // content. Section kinds that leave the switch with continue do not come here.
    if (!r.at_end()) return std::unexpected(malformed("section size mismatch", r.offset()));
  }
  return {};
}

// Takes the component as an argument rather than using c_, so that the same mapping serves an
// enclosing component when an outer alias is checked.
std::vector<Origin>& ComponentDecoder::core_space_in(Component& c, CoreSort s) {
  switch (s) {
    case CoreSort::Func: return c.core_funcs;
    case CoreSort::Table: return c.core_tables;
    case CoreSort::Memory: return c.core_memories;
    case CoreSort::Global: return c.core_globals;
    case CoreSort::Tag: return c.core_tags;
    case CoreSort::Type: return c.core_type_space;
    case CoreSort::Module: return c.core_module_space;
    case CoreSort::Instance: return c.core_instance_space;
  }
  // Reached just for a value that is no enumerator. core_sort lets through the eight listed bytes
  // and nothing else, so sorts read from the input do not get here.
  return c.core_funcs;
}

// is_core decides first, and sort is looked at only when it is false. A core module can be written
// either way, and both forms lead to the same core_module_space.
std::vector<Origin>& ComponentDecoder::space_in(Component& c, const SortIdx& s) {
  if (s.is_core) return core_space_in(c, s.core);
  switch (s.sort) {
    case ComponentSort::CoreModule: return c.core_module_space;
    case ComponentSort::Func: return c.funcs;
    case ComponentSort::Value: return c.values;
    case ComponentSort::Type: return c.type_space;
    case ComponentSort::Component: return c.component_space;
    case ComponentSort::Instance: return c.instance_space;
  }
  return c.funcs;
}

std::string_view ComponentDecoder::core_sort_name(CoreSort s) {
  switch (s) {
    case CoreSort::Func: return "core function";
    case CoreSort::Table: return "core table";
    case CoreSort::Memory: return "core memory";
    case CoreSort::Global: return "core global";
    case CoreSort::Tag: return "core tag";
    case CoreSort::Type: return "core type";
    case CoreSort::Module: return "core module";
    case CoreSort::Instance: return "core instance";
  }
  return "?";
}

// Admits exactly the byte values that have a CoreSort enumerator, with a gap between 0x04 and
// 0x10, which is what makes the cast valid. The offset is taken before the read so that an error
// points at the byte itself.
std::expected<CoreSort, FrontError> ComponentDecoder::core_sort(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  switch (*b) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x10: case 0x11: case 0x12:
      return static_cast<CoreSort>(*b);
    default: return std::unexpected(r.error_at("malformed core sort", at));
  }
}

// One byte is enough for a component-level sort, while 0x00 announces a core sort in a second
// byte. So 0x01 is a component function and 0x00 0x00 a core function. The index is left for
// sort_idx to fill in.
std::expected<SortIdx, FrontError> ComponentDecoder::sort(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  SortIdx s;
  if (*b == 0x00) {
    WASM_TRY(cs, core_sort(r));
    s.is_core = true;
    s.core = *cs;
    // Set for any core sort, even a core function, so sort carries meaning only after is_core has
    // been tested. export_ relies on this when it treats core modules as component-level items.
    s.sort = ComponentSort::CoreModule;
    return s;
  }
  if (*b >= 0x01 && *b <= 0x05) {
    s.sort = static_cast<ComponentSort>(*b);
    return s;
  }
  return std::unexpected(r.error_at("malformed sort", at));
}

std::expected<SortIdx, FrontError> ComponentDecoder::sort_idx(Reader& r) {
  WASM_TRY(s, sort(r));
  WASM_TRY(idx, r.u32());
  s->index = *idx;
  return *s;
}

// The index must lie below the current size of its space: with three functions defined, 2 passes
// and 3 is unknown. The item name and its index serve the message alone.
std::expected<void, FrontError> ComponentDecoder::check(std::string_view item, std::size_t index, const SortIdx& s, std::size_t at) {
  if (s.index >= space(s).size()) {
    return std::unexpected(item_error(item, index, fmt::format("unknown {} {}", sort_name(s), s.index), at));
  }
  return {};
}

std::expected<void, FrontError> ComponentDecoder::check_core(std::string_view item, std::size_t index, CoreSort s, std::uint32_t i,
                                           std::size_t at) {
  if (i >= core_space(s).size()) {
    return std::unexpected(item_error(item, index, fmt::format("unknown {} {}", core_sort_name(s), i), at));
  }
  return {};
}

// Reads the name of an import or export. Leading bytes 0x00 and 0x01 are treated alike, a name and
// nothing more; 0x02 is followed by a counted list of attributes after the name.
std::expected<ComponentDecoder::NameRead, FrontError> ComponentDecoder::extern_name(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(tag, r.u8());
  if (*tag > 0x02) return std::unexpected(r.error_at(fmt::format("invalid leading byte ({:#x}) for component name", *tag), at));
  NameRead out;
  WASM_TRY(name, r.name());
  out.name = *name;
  if (*tag != 0x02) return out;
  // 0x02: the name, then its attributes, each kind at most once.
  WASM_TRY(n, r.count(1));
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t kat = r.offset();
    WASM_TRY(kind, r.u8());
    // Points at the attribute field for the kind just read, so one piece of code below stores the
    // value and detects repeats for the three kinds.
    std::optional<std::string>* slot = nullptr;
    std::string_view what;
    switch (*kind) {
      case 0x00: slot = &out.attributes.implements, what = "implements"; break;
      case 0x01: slot = &out.attributes.version_suffix, what = "version-suffix"; break;
      case 0x02: slot = &out.attributes.external_id, what = "external-id"; break;
      default: return std::unexpected(r.error_at(fmt::format("invalid leading byte ({:#x}) for name option", *kind), kat));
    }
    WASM_TRY(value, r.name());
    // A filled slot means this kind came before. The value has been read by now, so a malformed
    // value is reported ahead of the duplicate.
    if (*slot) return std::unexpected(r.error_at(fmt::format("duplicate '{}' option in name", what), kat));
    *slot = std::string(*value);
  }
  return out;
}

// A value type is a one-byte primitive code or a type index. The byte is only peeked at first,
// because for an index it is already part of the number that s33 has to read. Whether the index
// exists is not tested here; type_item and check_desc do that for their own types.
std::expected<CValType, FrontError> ComponentDecoder::valtype(Reader& r) {
  auto b = r.peek();
  if (!b) return std::unexpected(r.end_error());
  CValType t;
  if (is_prim(*b)) {
    (void)r.u8();
    t.prim = static_cast<PrimValType>(*b);
    return t;
  }
  const std::size_t at = r.offset();
  WASM_TRY(v, r.s33());
  // Indices are encoded as signed 33-bit numbers, which leaves room for each 32-bit index as a
  // non-negative value. A negative one that is not a known primitive code has no meaning here, and
  // once it is refused the cast below loses nothing.
  if (*v < 0) return std::unexpected(r.error_at("malformed value type", at));
  t.primitive = false;
  t.index = static_cast<std::uint32_t>(*v);
  return t;
}

// Reads the description of an import or export without judging its indices. check_desc does so for
// the component itself; for declarations inside a type, the description is stored in the Decl.
std::expected<ExternDesc, FrontError> ComponentDecoder::extern_desc(Reader& r) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  ExternDesc d;
  switch (*b) {
    case 0x00: {
      WASM_TRY(b2, r.u8());
      // 0x11 is the core sort byte for modules, the one core sort a description may have. The
      // index that follows names a core type, not a module.
      if (*b2 != 0x11) return std::unexpected(r.error_at("malformed extern descriptor", at));
      WASM_TRY(i, r.u32());
      d.sort = ComponentSort::CoreModule;
      d.index = *i;
      return d;
    }
    case 0x01:
    case 0x04:
    case 0x05: {
      WASM_TRY(i, r.u32());
      // For functions, components and instances the descriptor byte equals the ComponentSort
      // value, so a cast replaces a table. The index refers to the type space in these cases.
      d.sort = static_cast<ComponentSort>(*b);
      d.index = *i;
      return d;
    }
    case 0x02: {
      d.sort = ComponentSort::Value;
      WASM_TRY(vb, r.u8());
      // The two value bounds are told apart later by d.value: it stays empty when the bound is an
      // index and is set when the bound is a type.
      if (*vb == 0x00) {
        WASM_TRY(i, r.u32());
        d.index = *i;
      } else if (*vb == 0x01) {
        WASM_TRY(t, valtype(r));
        d.value = *t;
      } else {
        return std::unexpected(r.error_at("malformed value bound", at));
      }
      return d;
    }
    case 0x03: {
      d.sort = ComponentSort::Type;
      WASM_TRY(tb, r.u8());
      // 0x00 ties the item to an existing type by index. The other two introduce a resource and
      // carry no index, so sub_resource has to be tested before d.index is used.
      if (*tb == 0x00) {
        WASM_TRY(i, r.u32());
        d.index = *i;
      } else if (*tb == 0x01) {
        d.sub_resource = true;
      } else if (*tb == 0x02) {  // 0x02 opt: (sub optional? resource)
        d.sub_resource = true;
        WASM_TRY(opt, optional_flag(r));
        d.optional = *opt;
      } else {
        return std::unexpected(r.error_at("malformed type bound", at));
      }
      return d;
    }
    default: return std::unexpected(r.error_at("malformed extern descriptor", at));
  }
}

// Reads pairs of label and value type for record fields and function parameters. The two texts are
// passed on to the label set for its messages. An empty list is accepted here, since a function
// may have no parameters; the record case refuses it itself.
std::expected<std::vector<LabeledType>, FrontError> ComponentDecoder::labeled_vec(Reader& r, std::string_view what, std::string_view previous) {
  WASM_TRY(n, r.count(1));
  std::vector<LabeledType> out;
  names::LabelSet seen;
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t at = r.offset();
    WASM_TRY(l, r.name());
    WASM_TRY(t, valtype(r));
    // The label set decides what counts as a clash and returns the message for it; an empty result
    // means that the label was accepted. The offset is that of the label, not of the list.
    if (auto clash = seen.add(*l, what, previous)) return std::unexpected(invalid(*clash, at));
    out.push_back(LabeledType{std::string(*l), *t});
  }
  return out;
}

// The counterpart of labeled_vec for labels without types, used by flags and enums. Emptiness and
// the limit on flags are left to type_def, because they differ by kind.
std::expected<std::vector<std::string>, FrontError> ComponentDecoder::label_vec(Reader& r, std::string_view what, std::string_view previous) {
  WASM_TRY(n, r.count(1));
  std::vector<std::string> out;
  names::LabelSet seen;
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t at = r.offset();
    WASM_TRY(l, r.name());
    if (auto clash = seen.add(*l, what, previous)) return std::unexpected(invalid(*clash, at));
    out.emplace_back(*l);
  }
  return out;
}

// Reads one type definition, recursing through decl for component and instance types. type_item
// starts nesting at depth_, so nested components and nested types draw on the same limit. Most
// references are plain indices at this point; type_item checks them once the whole definition has
// been read.
std::expected<std::shared_ptr<const TypeDef>, FrontError> ComponentDecoder::type_def(Reader& r, std::size_t nesting) {
  if (nesting > kMaxNesting) return std::unexpected(invalid("types nested too deeply", r.offset()));
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  auto t = std::make_shared<TypeDef>();
  if (is_prim(*b)) {
    t->kind = TypeKind::Prim;
    t->prim = static_cast<PrimValType>(*b);
    return t;
  }
  switch (*b) {
    case 0x72: {
      t->kind = TypeKind::Record;
      WASM_TRY(f, labeled_vec(r, "record field", "field"));
      t->fields = std::move(*f);
      if (t->fields.empty()) return std::unexpected(invalid("record type must have at least one field", at));
      break;
    }
    case 0x71: {
      t->kind = TypeKind::Variant;
      WASM_TRY(n, r.count(1));
      names::LabelSet seen;
      for (std::uint32_t i = 0; i < *n; ++i) {
        const std::size_t cat = r.offset();
        WASM_TRY(l, r.name());
        if (auto clash = seen.add(*l, "variant case", "case")) return std::unexpected(invalid(*clash, cat));
        WASM_TRY(ct, optional<CValType>(r, &ComponentDecoder::valtype));
        WASM_TRY(refines, r.u8());
        // The byte after a case's type must be zero; no other value is accepted, and nothing of it
        // is stored.
        if (*refines != 0x00) return std::unexpected(r.error_at("malformed variant case", cat));
        t->cases.push_back(VariantCase{std::string(*l), *ct});
      }
      if (t->cases.empty()) return std::unexpected(invalid("variant type must have at least one variant", at));
      break;
    }
    case 0x70:
    case 0x6b: {
      t->kind = *b == 0x70 ? TypeKind::List : TypeKind::Option;
      WASM_TRY(e, valtype(r));
      t->elem = *e;
      break;
    }
    case 0x63: {
      t->kind = TypeKind::Map;
      WASM_TRY(k, valtype(r));
      WASM_TRY(v, valtype(r));
      // The position carries the meaning: the key type comes first, the value type second.
      t->elems = {*k, *v};
      break;
    }
    case 0x67: {
      t->kind = TypeKind::FixedList;
      WASM_TRY(e, valtype(r));
      WASM_TRY(len, r.u32());
      t->elem = *e;
      t->length = *len;
      break;
    }
    case 0x6f: {
      t->kind = TypeKind::Tuple;
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(e, valtype(r));
        t->elems.push_back(*e);
      }
      if (t->elems.empty()) return std::unexpected(invalid("tuple type must have at least one type", at));
      break;
    }
    case 0x6e:
    case 0x6d: {
      t->kind = *b == 0x6e ? TypeKind::Flags : TypeKind::Enum;
      WASM_TRY(names, *b == 0x6e ? label_vec(r, "flag", "flag") : label_vec(r, "enum tag", "tag"));
      t->names = std::move(*names);
      // These limits are tested after the labels are read, but the error points at the start of
      // the type. For flags, 32 labels pass and 33 fail; an enum has a lower bound only.
      if (t->kind == TypeKind::Flags && t->names.empty())
        return std::unexpected(invalid("flags must have at least one entry", at));
      if (t->kind == TypeKind::Flags && t->names.size() > 32)
        return std::unexpected(invalid("cannot have more than 32 flags", at));
      if (t->kind == TypeKind::Enum && t->names.empty())
        return std::unexpected(invalid("enum type must have at least one variant", at));
      break;
    }
    case 0x6a: {
      t->kind = TypeKind::Result;
      // Either side of a result may be absent, so both are optionals: the success type goes to
      // elem and the failure type to error.
      WASM_TRY(ok, optional<CValType>(r, &ComponentDecoder::valtype));
      WASM_TRY(err, optional<CValType>(r, &ComponentDecoder::valtype));
      t->elem = *ok;
      t->error = *err;
      break;
    }
    case 0x69:
    case 0x68: {
      t->kind = *b == 0x69 ? TypeKind::Own : TypeKind::Borrow;
      WASM_TRY(i, r.u32());
      // Kept as a bare index. type_item checks it against the type space when the type is defined
      // directly in the component.
      t->resource = *i;
      break;
    }
    case 0x66:
    case 0x65: {
      t->kind = *b == 0x66 ? TypeKind::Stream : TypeKind::Future;
      WASM_TRY(e, optional<CValType>(r, &ComponentDecoder::valtype));
      t->elem = *e;
      break;
    }
    case 0x40:
    case 0x43:
    case 0x44: {
      t->kind = TypeKind::Func;
      // 0x40 is a plain function and 0x43 an asynchronous one. For 0x44 this sets false, and the
      // flag byte below then decides: 0x01 gives optional, 0x02 async and 0x03 both.
      t->func.async = *b == 0x43;
      if (*b == 0x44) {  // funcimms: bit 0 `optional`, bit 1 `async`
        const std::size_t iat = r.offset();
        WASM_TRY(imms, r.u8());
        if (*imms > 0x03) return std::unexpected(r.error_at(fmt::format("invalid leading byte ({:#x})", *imms), iat));
        t->func.optional = (*imms & 0x01) != 0;
        t->func.async = (*imms & 0x02) != 0;
      }
      WASM_TRY(ps, labeled_vec(r, "function parameter", "parameter"));
      t->func.params = std::move(*ps);
      const std::size_t rat = r.offset();
      WASM_TRY(rk, r.u8());
      // 0x00 is followed by the single result type. 0x01 must be followed by a zero count, the
      // empty list, and leaves result unset.
      if (*rk == 0x00) {
        WASM_TRY(rt, valtype(r));
        t->func.result = *rt;
      } else if (*rk == 0x01) {
        WASM_TRY(none, r.u8());
        if (*none != 0x00) return std::unexpected(r.error_at("malformed result list", rat));
      } else {
        return std::unexpected(r.error_at("malformed result list", rat));
      }
      break;
    }
    case 0x41:
    case 0x42:
    case 0x45: {
      t->kind = *b == 0x41 ? TypeKind::Component : TypeKind::Instance;
      if (*b == 0x45) {  // 0x45 opt vec(instancedecl)
        WASM_TRY(opt, optional_flag(r));
        t->optional = *opt;
      }
      WASM_TRY(n, r.count(1));
      for (std::uint32_t i = 0; i < *n; ++i) {
        // Whether imports are allowed depends on the kind of the enclosing type, so it is passed
        // along. nesting grows by one for each level, which is what makes the limit at the top of
        // type_def stop this recursion.
        WASM_TRY(d, decl(r, t->kind == TypeKind::Component, nesting + 1));
        t->decls.push_back(std::move(*d));
      }
      break;
    }
    case 0x3f: {
      t->kind = TypeKind::Resource;
      WASM_TRY(rep, r.u8());
      // 0x7f is the code of the core type i32, the sole representation accepted. The optional
      // destructor after it is a core function index, which type_item checks.
      if (*rep != 0x7f) return std::unexpected(r.error_at("malformed resource representation", at));
      WASM_TRY(dtor, optional<std::uint32_t>(r, &ComponentDecoder::u32));
      t->destructor = *dtor;
      break;
    }
    default: return std::unexpected(r.error_at(fmt::format("malformed type {:#04x}", *b), at));
  }
  return std::shared_ptr<const TypeDef>(std::move(t));
}

// Reads one declaration inside a component or instance type. Its indices count within that type
// rather than in the spaces of c_, so they are stored unchecked here, and type_item passes the
// finished definition to resolve.
std::expected<Decl, FrontError> ComponentDecoder::decl(Reader& r, bool component_type, std::size_t nesting) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  Decl d;
  switch (*b) {
    case 0x00: {
      d.kind = Decl::Kind::CoreType;
      WASM_TRY_VOID(core_type(r, d.core_type));
      return d;
    }
    case 0x01: {
      d.kind = Decl::Kind::Type;
      WASM_TRY(t, type_def(r, nesting));
      d.type = *t;
      return d;
    }
    case 0x02: {
      d.kind = Decl::Kind::Alias;
      WASM_TRY(s, sort(r));
      d.alias_sort = s->sort;
      d.alias_core = s->is_core;
      // Inside a type only types (and, by export, instances) can be named: a declaration has
      // no functions, components or core items of its own to alias.
      const bool type_like = s->is_core ? s->core == CoreSort::Type : (s->sort == ComponentSort::Type || s->sort == ComponentSort::Instance);
      if (!type_like) return std::unexpected(invalid("aliases inside component and instance types may only refer to types or instances", at));
      const std::size_t tat = r.offset();
      WASM_TRY(target, r.u8());
      // An outer alias leaves alias_outer at its initial value, and the export branch below clears
      // it. Code that reads the Decl must look at that flag first, since alias_index is a type
      // index in one case and an instance index in the other.
      if (*target == 0x02) {
        WASM_TRY(ct, r.u32());
        WASM_TRY(idx, r.u32());
        d.alias_count = *ct;
        d.alias_index = *idx;
      } else if (*target == 0x00 || *target == 0x01) {
        WASM_TRY(inst, r.u32());
        WASM_TRY(name, r.name());
        d.alias_outer = false;
        d.alias_core = *target == 0x01;
        d.alias_index = *inst;
        d.alias_name = std::string(*name);
      } else {
        return std::unexpected(r.error_at("malformed alias target", tat));
      }
      return d;
    }
    case 0x03:
    case 0x04: {
      // Imports and exports share one layout, but an instance type can only export, so the import
      // byte is refused there before anything more is read.
      if (*b == 0x03 && !component_type) return std::unexpected(r.error_at("malformed declaration: import in an instance type", at));
      d.kind = *b == 0x03 ? Decl::Kind::Import : Decl::Kind::Export;
      WASM_TRY(n, extern_name(r));
      WASM_TRY(desc, extern_desc(r));
      d.name = std::string(n->name);
      d.attributes = std::move(n->attributes);
      d.desc = *desc;
      return d;
    }
    default: return std::unexpected(r.error_at("malformed declaration", at));
  }
}

// Reads a core function type or, after 0x50, a module type. A function signature goes into
// ct.func. For a module type, ct keeps the byte range, and the imports and exports found are
// stored in module_types_ under its offset.
std::expected<void, FrontError> ComponentDecoder::core_type(Reader& r, CoreTypeDef& ct) {
  const std::size_t at = r.offset();
  WASM_TRY(form, r.u8());
  Features features;
  // A sub type: `sub final` (0x4f) as in a module, and `sub` behind 0x00 (its own 0x50 would
  // read as a module type here). Its supertypes are kept no further: only function types are
  // used by components, and they are read below.
  if (*form == 0x4f || *form == 0x00) {
    if (*form == 0x00) {
      WASM_TRY(sub, r.u8());
      if (*sub != 0x50) return std::unexpected(r.error_at("malformed core type", at));
    }
    WASM_TRY(supers, r.count(1));
    // Supertype indices are read just to move past them.
    for (std::uint32_t i = 0; i < *supers; ++i) WASM_TRY_VOID(r.u32());
    const std::size_t cat = r.offset();
    WASM_TRY(comp, r.u8());
    if (*comp != 0x60) return std::unexpected(unsupported("core struct and array types in components", cat));
    // Both spellings have now consumed their function type code, as the plain form had when its
    // first byte was read. Changing form sends them into the same parameter and result reader.
    form = 0x60;
  }
  if (*form == 0x60) {
    WASM_TRY(np, r.count(1));
    for (std::uint32_t i = 0; i < *np; ++i) {
      WASM_TRY(t, read_val_type(r, features));
      ct.func.params.push_back(*t);
    }
    WASM_TRY(nr, r.count(1));
    for (std::uint32_t i = 0; i < *nr; ++i) {
      WASM_TRY(t, read_val_type(r, features));
      ct.func.results.push_back(*t);
    }
    return {};
  }
  if (*form != 0x50) return std::unexpected(r.error_at("malformed core type", at));
  ct.is_module = true;
  // Taken after the 0x50 byte and before the count, so the stored range begins with the count of
  // declarations.
  const std::size_t start = r.offset();
  WASM_TRY(n, r.count(1));
  // The module type is checked as a module would be: type indices in bounds, import and
  // export names unique, memory limits.
  std::vector<std::optional<FuncType>> types;
  // Imports are identified by module and name together, so a:x and b:x may both appear, while an
  // export name must be unique on its own.
  std::set<std::pair<std::string, std::string>> imports;
  std::set<std::string, std::less<>> exports;
  auto info = std::make_shared<ModuleInfo>();
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t dat = r.offset();
    WASM_TRY(kind, r.u8());
    switch (*kind) {
      case 0x00: {  // import
        WASM_TRY(module, r.name());
        WASM_TRY(name, r.name());
        if (!imports.emplace(std::string(*module), std::string(*name)).second)
          return std::unexpected(invalid(fmt::format("duplicate import name `{}:{}` in a module type", *module, *name), dat));
        WASM_TRY(item, core_import_desc(r, types));
        info->imports.push_back({{std::string(*module), std::string(*name)}, std::move(*item)});
        break;
      }
      case 0x01: {  // type (function types only inside module types)
        CoreTypeDef inner;
        const std::size_t iat = r.offset();
        // Looking at the next byte before recursing keeps the recursion to one level: the inner
        // call can then end only in a function type or an error.
        if (r.peek() == 0x50) return std::unexpected(invalid("nested module types are not allowed", iat));
        WASM_TRY_VOID(core_type(r, inner));
        // The position in types is the index by which later declarations of this module type refer
        // to it, so each type declaration must push exactly one entry.
        types.push_back(inner.func);
        break;
      }
      case 0x02: {  // outer alias
        WASM_TRY(sort, core_sort(r));
        WASM_TRY(target, r.u8());
        if (*target != 0x01) return std::unexpected(r.error_at("malformed core alias", dat));
        // The outer count and the index are read to keep the reader in step and are then dropped.
        // The sort is judged afterwards.
        WASM_TRY_VOID(r.u32());
        WASM_TRY_VOID(r.u32());
        if (*sort != CoreSort::Type) return std::unexpected(invalid("module types may only alias outer types", dat));
        // The empty entry still takes an index. Leaving it out would shift the later types, and a
        // function import would get the wrong signature.
        types.push_back(std::nullopt);  // the outer type is not followed: unknown
        break;
      }
      case 0x03: {  // export
        WASM_TRY(name, r.name());
        if (!exports.emplace(*name).second)
          return std::unexpected(invalid(fmt::format("export name `{}` already defined in a module type", *name), dat));
        WASM_TRY(item, core_import_desc(r, types));
        info->exports.emplace(std::string(*name), std::move(*item));
        break;
      }
      default: return std::unexpected(r.error_at("malformed module type declaration", dat));
    }
  }
  ct.module_type = Range{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.offset() - start)};
  // Keyed by the start offset in the file, which differs for each module type, so the entry can be
  // found again from ct.module_type alone.
  module_types_[ct.module_type.offset] = std::move(info);
  return {};
}

// Reads the kind and type of one import or export of a module type. types holds the function types
// declared so far, so a function can only use a type that comes before it.
std::expected<CoreItem, FrontError> ComponentDecoder::core_import_desc(Reader& r, const std::vector<std::optional<FuncType>>& types) {
  const std::size_t at = r.offset();
  WASM_TRY(kind, r.u8());
  Features features;
  CoreItem item;
  switch (*kind) {
    case 0x00: {
      WASM_TRY(t, r.u32());
      if (*t >= types.size()) return std::unexpected(invalid(fmt::format("type index {} out of bounds in a module type", *t), at));
      item.kind = ExternKind::Func;
      // May be empty when the type is an outer alias. The item is then known to be a function of
      // unknown signature, which is not an error.
      item.sig = types[*t];
      return item;
    }
    case 0x01: {
      WASM_TRY(elem, read_val_type(r, features));
      // Passing false exempts tables from the page limit; a maximum below the minimum is still
      // refused.
      WASM_TRY(limits, core_limits(r, false));
      item.kind = ExternKind::Table;
      item.table = TableType{*elem, *limits};
      return item;
    }
    case 0x02: {
      WASM_TRY(limits, core_limits(r, true));
      item.kind = ExternKind::Memory;
      item.memory = MemoryType{*limits};
      return item;
    }
    case 0x03: {
      WASM_TRY(t, read_val_type(r, features));
      WASM_TRY(mut, r.u8());
      item.kind = ExternKind::Global;
      item.global = GlobalType{*t, *mut == 0x01};
      return item;
    }
    case 0x04: {
      // The attribute byte and the type index of a tag are consumed but not kept, so for a tag
      // just the kind is known.
      WASM_TRY_VOID(r.u8());
      WASM_TRY_VOID(r.u32());
      item.kind = ExternKind::Tag;
      return item;
    }
    default: return std::unexpected(r.error_at("malformed import kind", at));
  }
}

// Reads size limits for a memory or a table. Bit 0 of the flags says that a maximum follows, bit 1
// marks shared and bit 2 the 64-bit form; 0x05 is thus a 64-bit item with a maximum.
std::expected<Limits, FrontError> ComponentDecoder::core_limits(Reader& r, bool memory) {
  const std::size_t at = r.offset();
  WASM_TRY(flags, r.u8());
  if (*flags > 0x07) return std::unexpected(r.error_at("malformed limits flags", at));
  WASM_TRY(min, r.u64());
  std::optional<std::uint64_t> max;
  if (*flags & 0x01) {
    WASM_TRY(m, r.u64());
    max = *m;
  }
  // The caps cover the address space with pages of 64 KiB: 65536 pages make 4 GiB, and 2 to the
  // power of 48 pages make 2 to the power of 64 bytes.
  const std::uint64_t pages = (*flags & 0x04) ? (1ull << 48) : 65536;
  if (memory && (*min > pages || (max && *max > pages)))
    return std::unexpected(invalid(fmt::format("memory size must be at most {} pages", pages), at));
  if (max && *max < *min) return std::unexpected(invalid("size minimum must not be greater than maximum", at));
  return Limits{*min, max, (*flags & 0x02) != 0, (*flags & 0x04) != 0};
}

std::expected<void, FrontError> ComponentDecoder::core_type_item(Reader& r, std::uint32_t) {
  CoreTypeDef ct;
  WASM_TRY_VOID(core_type(r, ct));
  // The type information is derived from ct before ct is moved into the list two lines further
  // down.
  put(scope_.core_types, c_.core_type_space.size(), core_type_info(ct));
  add(c_.core_type_space, Origin::Kind::CoreType, c_.core_types.size());
  c_.core_types.push_back(std::move(ct));
  return {};
}

// Defines one type in the component: read it, check its references, bound its depth, resolve it,
// and only then register it. Nothing is stored about a type that fails. Declarations inside
// component and instance types are not covered by the checks here and go to resolve with the rest.
std::expected<void, FrontError> ComponentDecoder::type_item(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  WASM_TRY(t, type_def(r, depth_));
  const std::size_t index = c_.type_space.size();
  const TypeDef& def = **t;
  // Only lower indices are accepted, so type 5 may use 0 to 4 but neither itself nor a later type.
  // This rules out cycles among the value types and lets the depth be computed in one pass.
  const auto check_val = [&](const CValType& v) -> std::expected<void, FrontError> {
    if (!v.primitive && v.index >= index) {
      return std::unexpected(item_error("type", index, fmt::format("unknown type {}", v.index), at));
    }
    return {};
  };
  // Members that do not belong to the kind at hand are empty, so these loops can run for any kind
  // without a switch.
  for (const auto& f : def.fields) WASM_TRY_VOID(check_val(f.type));
  for (const auto& c : def.cases) {
    if (c.type) WASM_TRY_VOID(check_val(*c.type));
  }
  for (const auto& e : def.elems) WASM_TRY_VOID(check_val(e));
  if (def.elem) WASM_TRY_VOID(check_val(*def.elem));
  if (def.error) WASM_TRY_VOID(check_val(*def.error));
  for (const auto& p : def.func.params) WASM_TRY_VOID(check_val(p.type));
  if (def.func.result) WASM_TRY_VOID(check_val(*def.func.result));
  // resource is a plain number and not an optional, so the kind has to be tested before its value
  // means anything.
  if ((def.kind == TypeKind::Own || def.kind == TypeKind::Borrow) && def.resource >= index) {
    return std::unexpected(item_error("type", index, fmt::format("unknown resource type {}", def.resource), at));
  }
  if (def.kind == TypeKind::Resource && def.destructor && *def.destructor >= c_.core_funcs.size()) {
    return std::unexpected(item_error("type", index, fmt::format("unknown core function {}", *def.destructor), at));
  }
  // How deep the value type nests, through the types it refers to in this component.
  std::uint32_t depth = 0;
  // Primitives add no depth. An index beyond the end of type_depth_ counts as depth 1, since the
  // table can be shorter than the type space.
  const auto deeper = [&](const CValType& v) {
    if (!v.primitive) depth = std::max(depth, v.index < type_depth_.size() ? type_depth_[v.index] : 1u);
  };
  for (const auto& f : def.fields) deeper(f.type);
  for (const auto& c : def.cases)
    if (c.type) deeper(*c.type);
  for (const auto& e : def.elems) deeper(e);
  if (def.elem) deeper(*def.elem);
  if (def.error) deeper(*def.error);
  for (const auto& p : def.func.params) deeper(p.type);
  if (def.func.result) deeper(*def.func.result);
  // The stored depth is one more than the deepest type referred to. A list of u8 as type 0 gets 1,
  // a list of type 0 gets 2, and so on. The limit keeps later recursive walks over value types
  // bounded.
  if (depth + 1 > kMaxTypeDepth)
    return std::unexpected(item_error("type", index, fmt::format("type nesting is deeper than {} levels", kMaxTypeDepth), at));
  // Growing the table fills skipped indices with 1, the same value that deeper assumes for indices
  // past its end.
  type_depth_.resize(index + 1, 1);
  type_depth_[index] = depth + 1;
  auto resolved = resolve(def, scope_);
  if (!resolved) return std::unexpected(item_error("type", index, resolved.error(), at));
  // Resources are told apart by the address of their resolved type, not by index. canon looks in
  // this set before allowing a representation to be made or read. A null result, meaning an
  // unknown type, is recorded in neither set.
  if (*resolved && (*resolved)->kind == TypeKind::Resource) local_resources_.insert(resolved->get());
  // Named types defined here; export_ consults this set when it looks for types the outside could
  // not name.
  if (*resolved && is_named_kind((*resolved)->kind)) own_named_.insert(resolved->get());
  put(scope_.types, index, *resolved);
  add(c_.type_space, Origin::Kind::Type, c_.types.size());
  c_.types.push_back(*t);
  return {};
}

// Reads a core instance in one of two forms: 0x00 instantiates a module with named arguments, 0x01
// bundles existing core items under names. Either way scope_ receives the table of exports, which
// describes the new instance to later items.
std::expected<void, FrontError> ComponentDecoder::core_instance(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.core_instance_space.size();
  WASM_TRY(kind, r.u8());
  CoreInstance ci;
  if (*kind == 0x00) {
    WASM_TRY(m, r.u32());
    WASM_TRY_VOID(check_core("core instance", index, CoreSort::Module, *m, at));
    ci.module = *m;
    WASM_TRY(n, r.count(1));
    std::unordered_set<std::string_view> seen;
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(name, r.name());
      const std::size_t sat = r.offset();
      WASM_TRY(s, r.u8());
      // 0x12 is the core sort byte for instances, the only thing a module can be instantiated
      // with.
      if (*s != 0x12) return std::unexpected(r.error_at("malformed instantiation argument", sat));
      WASM_TRY(inst, r.u32());
      // The instance being read has not been added yet, so it cannot name itself as an argument.
      WASM_TRY_VOID(check_core("core instance", index, CoreSort::Instance, *inst, at));
      if (!seen.insert(*name).second) {
        return std::unexpected(item_error("core instance", index, fmt::format("duplicate argument \"{}\"", *name), at));
      }
      ci.args.emplace_back(std::string(*name), *inst);
    }
    WASM_TRY_VOID(check_core_args(ci, index, at));
    put(scope_.core_instances, index, module_exports(ci.module));
  } else if (*kind == 0x01) {
    ci.instantiate = false;
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(name, r.name());
      WASM_TRY(s, core_sort(r));
      WASM_TRY(idx, r.u32());
      WASM_TRY_VOID(check_core("core instance", index, *s, *idx, at));
      ci.exports.emplace_back(std::string(*name), CoreSortIdx{*s, *idx});
    }
    auto bag = std::make_shared<CoreExports>();
    for (const auto& [name, item] : ci.exports) {
      // Sorts up to 0x04 share their numbers with ExternKind, which the cast relies on. Types,
      // modules and instances, from 0x10 up, have no such counterpart; they stay in ci.exports but
      // are left out of the table.
      if (static_cast<std::uint8_t>(item.sort) > 0x04) continue;
      CoreItem ce{static_cast<ExternKind>(item.sort), std::nullopt};
      // The signature is copied from what is known of the function and may be empty if its type is
      // unknown. Tables, memories and tags get their kind alone.
      if (item.sort == CoreSort::Func) ce.sig = get(scope_.core_funcs, item.index);
      if (item.sort == CoreSort::Global) ce.global = get(scope_.core_globals, item.index);
      if (!bag->emplace(name, std::move(ce)).second)
        return std::unexpected(item_error("core instance", index, fmt::format("duplicate export name `{}`", name), at));
    }
    put(scope_.core_instances, index, std::shared_ptr<const CoreExports>(std::move(bag)));
  } else {
    return std::unexpected(r.error_at("malformed core instance", at));
  }
  add(c_.core_instance_space, Origin::Kind::CoreInstance, c_.core_instances.size());
  c_.core_instances.push_back(std::move(ci));
  return {};
}

// Reads a component instance: 0x00 instantiates a component with named arguments, while 0x01 and
// 0x02 gather existing items under names, 0x02 giving them a declared instance type as well.
std::expected<void, FrontError> ComponentDecoder::instance(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.instance_space.size();
  WASM_TRY(kind, r.u8());
  Instance in;
  if (*kind == 0x00) {
    WASM_TRY(comp, r.u32());
    if (*comp >= c_.component_space.size()) {
      return std::unexpected(item_error("instance", index, fmt::format("unknown component {}", *comp), at));
    }
    in.component = *comp;
    WASM_TRY(n, r.count(1));
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(name, r.name());
      WASM_TRY(si, sort_idx(r));
      WASM_TRY_VOID(check("instance", index, *si, at));
      in.args.emplace_back(std::string(*name), *si);
    }
    // Runs once the arguments are complete, because the type of the new instance is worked out
    // from the component together with them.
    WASM_TRY(it, instantiated(in, index, at));
    put(scope_.instances, index, *it);
  } else if (*kind == 0x01 || *kind == 0x02) {
    // 0x01 vec(inlineexport); 0x02 typeidx vec(inlineexport): the exports ascribed an instance type
    in.instantiate = false;
    // Stays null for 0x01, and also for 0x02 when the type at that index is not known; the
    // comparison below is then skipped.
    TyP ascribed;
    if (*kind == 0x02) {
      WASM_TRY(ti, r.u32());
      if (*ti >= c_.type_space.size()) return std::unexpected(item_error("instance", index, fmt::format("unknown type {}", *ti), at));
      WASM_TRY_VOID(expect_type_kind("instance", index, *ti, TypeKind::Instance, "an instance type", at));
      in.type = *ti;
      ascribed = get(scope_.types, *ti);
      if (ascribed && ascribed->kind != TypeKind::Instance)
        return std::unexpected(item_error("instance", index, fmt::format("type {} is not an instance type", *ti), at));
    }
    WASM_TRY(n, r.count(1));
    // Collects the exports into an instance type of their own. It becomes the type of the instance
    // for 0x01, and for 0x02 it serves to be compared with the declared type.
    auto t = std::make_shared<Ty>();
    t->kind = TypeKind::Instance;
    Namespace ns;
    for (std::uint32_t i = 0; i < *n; ++i) {
      WASM_TRY(read, extern_name(r));
      const std::string name(read->name);
      WASM_TRY(si, sort_idx(r));
      WASM_TRY_VOID(check("instance", index, *si, at));
      in.exports.emplace_back(name, *si);
      const Entity e = entity_of(*si);
      if (auto ok = name_in(ns, name, e, "export", false, &read->attributes); !ok)
        return std::unexpected(item_error("instance", index, ok.error(), at));
      t->exports.emplace_back(name, e);
    }
    if (*kind == 0x02) {
      // With a declared type, the listed exports have to satisfy it, and afterwards the instance
      // carries that type instead of the one built from the items.
      if (ascribed) WASM_TRY_VOID(check_ascribed_exports(*t, *ascribed, index, at));
      put(scope_.instances, index, instance_of(ascribed, false));
    } else {
      put(scope_.instances, index, TyP(std::move(t)));
    }
  } else {
    return std::unexpected(r.error_at("malformed instance", at));
  }
  add(c_.instance_space, Origin::Kind::Instance, c_.instances.size());
  c_.instances.push_back(std::move(in));
  return {};
}

// Reads an alias and gives the item it names a new index in the space of its sort. The switch
// checks that the source exists and may be aliased; alias_item then runs before the space grows,
// and add before push_back, because the origin stores the position the alias is about to take.
std::expected<void, FrontError> ComponentDecoder::alias(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.aliases.size();
  Alias a;
  WASM_TRY(s, sort(r));
  a.sort = *s;
  WASM_TRY(target, r.u8());
  switch (*target) {
    case 0x00: {
      a.target = Alias::Target::Export;
      WASM_TRY(i, r.u32());
      WASM_TRY(name, r.name());
      if (*i >= c_.instance_space.size()) {
        return std::unexpected(item_error("alias", index, fmt::format("unknown instance {}", *i), at));
      }
      // Of core items, a component instance exports only modules.
      if (s->is_core && s->core != CoreSort::Module)
        return std::unexpected(item_error("alias", index, "a core item can't be exported by a component instance", at));
      a.instance = *i;
      a.name = std::string(*name);
      break;
    }
    case 0x01: {
      a.target = Alias::Target::CoreExport;
      WASM_TRY(i, r.u32());
      WASM_TRY(name, r.name());
      if (*i >= c_.core_instance_space.size()) {
        return std::unexpected(item_error("alias", index, fmt::format("unknown core instance {}", *i), at));
      }
      if (!s->is_core) return std::unexpected(item_error("alias", index, "a core instance exports only core items", at));
      a.instance = *i;
      a.name = std::string(*name);
      break;
    }
    case 0x02: {
      a.target = Alias::Target::Outer;
      WASM_TRY(ct, r.u32());
      WASM_TRY(idx, r.u32());
      a.outer_count = *ct;
      a.outer_index = *idx;
      const bool allowed = (!s->is_core && (s->sort == ComponentSort::Type || s->sort == ComponentSort::Component)) ||
                           (s->is_core && (s->core == CoreSort::Module || s->core == CoreSort::Type));
      if (!allowed) return std::unexpected(item_error("alias", index, "outer aliases may only name types, modules and components", at));
      // The count runs outward: 0 is this component, 1 the one around it, and parents_.size() the
      // outermost, the largest count accepted.
      if (*ct > parents_.size()) {
        return std::unexpected(item_error("alias", index, fmt::format("outer count {} beyond the enclosing components", *ct), at));
      }
      if (*ct > 0) {
        // Counts from the end of the list: with parents A and B, where B is the nearer, a count of
        // 1 gives B and 2 gives A.
        Component* outer = parents_[parents_.size() - *ct];
        SortIdx probe = *s;
        probe.index = *idx;
        // The enclosing component is itself only partly decoded at this time, so the nested one
        // sees just the items that were defined before it.
        if (probe.index >= space_in(*outer, probe).size()) {
          return std::unexpected(item_error("alias", index, fmt::format("unknown outer {} {}", sort_name(probe), *idx), at));
        }
      } else {
        SortIdx probe = *s;
        probe.index = *idx;
        WASM_TRY_VOID(check("alias", index, probe, at));
      }
      break;
    }
    default: return std::unexpected(r.error_at("malformed alias target", at));
  }
  WASM_TRY_VOID(alias_item(a, index, at));
  add(space(a.sort), Origin::Kind::Alias, c_.aliases.size());
  c_.aliases.push_back(std::move(a));
  return {};
}

// Reads one canonical definition. Lift turns a core function into a component function, lower does
// the reverse, and the remaining accepted kinds define a core function or a global. The result is
// registered under the next index of its space, with the position in c_.canons as its origin.
std::expected<void, FrontError> ComponentDecoder::canon(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.canons.size();
  Canon c;
  WASM_TRY(kind, r.u8());
  const auto expect_func_sort = [&](std::uint8_t want) -> std::expected<void, FrontError> {
    WASM_TRY(b, r.u8());
    if (*b != want) return std::unexpected(r.error_at("malformed canonical function", at));
    return {};
  };
  switch (*kind) {
    case 0x00: {
      c.kind = Canon::Kind::Lift;
      WASM_TRY_VOID(expect_func_sort(0x00));
      WASM_TRY(f, r.u32());
      WASM_TRY_VOID(check_core("canon", index, CoreSort::Func, *f, at));
      c.func = *f;
      // Options precede the type in the binary, so they are read first and checked for existence
      // only. Whether they suit the function is decided in check_lift, when the type is known.
      WASM_TRY_VOID(options(r, c.options, index, at));
      WASM_TRY(t, r.u32());
      if (*t >= c_.type_space.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown type {}", *t), at));
      WASM_TRY_VOID(expect_type_kind("canon", index, *t, TypeKind::Func, "a function type", at));
      c.type = *t;
      const TyP ft = get(scope_.types, *t);
      if (ft && ft->kind != TypeKind::Func) return std::unexpected(item_error("canon", index, fmt::format("type {} is not a function type", *t), at));
      // An unknown type skips the comparison but still takes its index in the function space, so
      // that later indices stay right.
      if (ft) WASM_TRY_VOID(check_lift(c, *ft, index, at));
      put(scope_.funcs, c_.funcs.size(), ft);
      add(c_.funcs, Origin::Kind::Canon, c_.canons.size());
      break;
    }
    case 0x01: {
      c.kind = Canon::Kind::Lower;
      WASM_TRY_VOID(expect_func_sort(0x00));
      WASM_TRY(f, r.u32());
      if (*f >= c_.funcs.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown function {}", *f), at));
      c.func = *f;
      WASM_TRY_VOID(options(r, c.options, index, at));
      // post-return runs after a lifted call to release its results, so it has no role in a
      // lowering.
      if (c.options.post_return) return std::unexpected(item_error("canon", index, "canonical option `post-return` cannot be specified for lowerings", at));
      // Stays empty when the component function's type is unknown. The core function is registered
      // all the same, and later checks see that its signature is not known.
      std::optional<FuncType> sig;
      if (const TyP ft = get(scope_.funcs, *f)) {
        WASM_TRY(lowered, check_lower(c, *ft, index, at));
        sig = std::move(*lowered);
      }
      put(scope_.core_funcs, c_.core_funcs.size(), std::move(sig));
      add(c_.core_funcs, Origin::Kind::Canon, c_.canons.size());
      break;
    }
    case 0x07: {  // optional.present sortidx: an immutable i32 global, 1 when the item is present
      c.kind = Canon::Kind::OptionalPresent;
      WASM_TRY(si, sort_idx(r));
      WASM_TRY_VOID(check("canon", index, *si, at));
      if (auto why = not_optional(*si)) return std::unexpected(item_error("canon", index, *why, at));
      c.item = *si;
      put(scope_.core_globals, c_.core_globals.size(), std::optional<GlobalType>(GlobalType{ValType::i32(), false}));
      add(c_.core_globals, Origin::Kind::Canon, c_.canons.size());
      break;
    }
    case 0x02:
    case 0x03:
    case 0x04: {
      c.kind = *kind == 0x02 ? Canon::Kind::ResourceNew : *kind == 0x04 ? Canon::Kind::ResourceRep : Canon::Kind::ResourceDrop;
      WASM_TRY(t, r.u32());
      if (*t >= c_.type_space.size()) return std::unexpected(item_error("canon", index, fmt::format("unknown type {}", *t), at));
      WASM_TRY_VOID(expect_type_kind("canon", index, *t, TypeKind::Resource, "a resource type", at));
      c.type = *t;
      // Lookup gives null for a type that could not be determined; both checks below then let it
      // pass.
      const TyP rt = get(scope_.types, *t);
      if (rt && rt->kind != TypeKind::Resource) return std::unexpected(item_error("canon", index, fmt::format("type {} is not a resource type", *t), at));
      // A component makes and reads the representation only of resources it defines itself.
      if (rt && c.kind != Canon::Kind::ResourceDrop && !local_resources_.contains(rt.get()))
        return std::unexpected(item_error("canon", index, fmt::format("type {} is not a local resource", *t), at));
      FuncType sig;
      // The three built-ins take one i32. Making a handle and reading a representation also return
      // one, while dropping a handle returns nothing.
      sig.params = {ValType::i32()};
      if (c.kind != Canon::Kind::ResourceDrop) sig.results = {ValType::i32()};
      put(scope_.core_funcs, c_.core_funcs.size(), std::optional<FuncType>(std::move(sig)));
      add(c_.core_funcs, Origin::Kind::Canon, c_.canons.size());
      break;
    }
    default:
      return std::unexpected(unsupported(fmt::format("canon {}: built-in {:#04x} (asynchronous component model) is not supported", index, *kind), at));
  }
  c_.canons.push_back(std::move(c));
  return {};
}

// Checks that the options given are sufficient and consistent. The two flags come from check_lift
// and check_lower, which know in which direction the data moves. A realloc always needs a memory,
// even where neither flag asks for one.
std::expected<void, FrontError> ComponentDecoder::check_options(const CanonOptions& o, bool needs_memory, bool needs_realloc, std::size_t index,
                                              std::size_t at) const {
  const auto fail = [&](std::string what) { return std::unexpected(item_error("canon", index, what, at)); };
  if (needs_memory && !o.memory) return fail("canonical option `memory` is required");
  if (needs_realloc && !o.realloc) return fail("canonical option `realloc` is required");
  if (o.realloc && !o.memory) return fail("canonical option `realloc` requires `memory` to also be specified");
  if (o.realloc) {
    const auto sig = get(scope_.core_funcs, *o.realloc);
    const ValType ptr = memory64(o) ? ValType::i64() : ValType::i32();
    // realloc takes the old address, old size, alignment and new size and returns an address, all
    // in the pointer width of the memory: four i32 and an i32 result, or i64 throughout for a
    // 64-bit memory. An unknown signature is accepted.
    const FuncType want{{ptr, ptr, ptr, ptr}, {ptr}};
    if (sig && *sig != want)
      return fail(fmt::format("canonical option `realloc` uses a core function with an incorrect signature: {}, expected {}",
                              to_string(*sig), to_string(want)));
  }
  return {};
}

// Compares a core function with the flattened form of the component function it is lifted to.
// Arguments are written into the component's memory, which takes realloc; results are only read
// back, so for them memory suffices.
std::expected<void, FrontError> ComponentDecoder::check_lift(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const {
  const FuncShape s = func_shape(ft, memory64(c.options));
  const bool params_in_memory = s.params_memory || s.params_spill;
  WASM_TRY_VOID(check_options(c.options, params_in_memory || s.results_memory || s.results_spill, params_in_memory, index, at));
  if (c.options.post_return) {
    const auto sig = get(scope_.core_funcs, *c.options.post_return);
    // post-return receives the flat results of the core function and returns nothing: for a core
    // result of one i32 it must be a function from i32 to no result.
    const FuncType want{s.results, {}};
    if (sig && *sig != want)
      return std::unexpected(item_error("canon", index, fmt::format("canonical option `post-return` uses a core function with an incorrect signature: {}, expected {}",
                                                                    to_string(*sig), to_string(want)), at));
  }
  const auto core = get(scope_.core_funcs, c.func);
  // An asynchronous lift or a core function of unknown signature is not compared; the checks on
  // options and post-return above have applied by then.
  if (!core || c.options.async) return {};
  if (core->params != s.params)
    return std::unexpected(item_error("canon", index, fmt::format("lowered parameter types `{}` do not match parameter types `{}` of core function {}",
                                                                  flat_text(s.params), flat_text(core->params), c.func), at));
  if (core->results != s.results)
    return std::unexpected(item_error("canon", index, fmt::format("lowered result types `{}` do not match result types `{}` of core function {}",
                                                                  flat_text(s.results), flat_text(core->results), c.func), at));
  return {};
}

// Works out the core signature of a lowered function. Here the direction is reversed: arguments
// are read from the caller's memory, and results that live in memory are written there, so realloc
// is needed for the results alone.
std::expected<FuncType, FrontError> ComponentDecoder::check_lower(const Canon& c, const Ty& ft, std::size_t index, std::size_t at) const {
  const FuncShape s = func_shape(ft, memory64(c.options));
  WASM_TRY_VOID(check_options(c.options, s.params_memory || s.params_spill || s.results_memory || s.results_spill, s.results_memory, index, at));
  FuncType sig{s.params, s.results};
  // Results that do not fit the flat form go to an address the caller passes as an additional last
  // parameter. One i32 parameter with spilled results gives two i32 parameters and no result. The
  // caller provides this area, so spilling by itself asks for no realloc.
  if (s.results_spill) {
    sig.params.push_back(memory64(c.options) ? ValType::i64() : ValType::i32());
    sig.results.clear();
  }
  return sig;
}

// Reads the option list, each option at most once. References are checked against the core spaces
// here, while the rules between options are left to check_options.
std::expected<void, FrontError> ComponentDecoder::options(Reader& r, CanonOptions& o, std::size_t index, std::size_t at) {
  WASM_TRY(n, r.count(1));
  // A separate flag is needed because o.encoding is not an optional and holds a value from the
  // start. It also makes two different encodings count as a repeat.
  bool encoding = false;
  for (std::uint32_t i = 0; i < *n; ++i) {
    const std::size_t oat = r.offset();
    WASM_TRY(b, r.u8());
    const auto dup = [&](std::string_view what) {
      return std::unexpected(item_error("canon", index, fmt::format("{} given more than once", what), at));
    };
    switch (*b) {
      case 0x00:
      case 0x01:
      case 0x02:
        if (encoding) return dup("string encoding");
        encoding = true;
        o.encoding = static_cast<StringEncoding>(*b);
        break;
      case 0x03: {
        if (o.memory) return dup("memory");
        WASM_TRY(m, r.u32());
        WASM_TRY_VOID(check_core("canon", index, CoreSort::Memory, *m, at));
        o.memory = *m;
        break;
      }
      case 0x04:
      case 0x05:
      case 0x07: {
        // The three function options differ only in the field they fill, so a reference picks it
        // and the code below is shared.
        std::optional<std::uint32_t>& slot = *b == 0x04 ? o.realloc : *b == 0x05 ? o.post_return : o.callback;
        if (slot) return dup(*b == 0x04 ? "realloc" : *b == 0x05 ? "post-return" : "callback");
        WASM_TRY(f, r.u32());
        WASM_TRY_VOID(check_core("canon", index, CoreSort::Func, *f, at));
        slot = *f;
        break;
      }
      case 0x06:
        if (o.async) return dup("async");
        o.async = true;
        break;
      default: return std::unexpected(r.error_at("malformed canonical option", oat));
    }
  }
  return {};
}

// Reads the start function and its arguments, which are indices of values. Its results become new
// values, added after the arguments are checked, so an argument cannot refer to a result of the
// same call.
std::expected<void, FrontError> ComponentDecoder::start(Reader& r) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.starts.size();
  Start s;
  WASM_TRY(f, r.u32());
  if (*f >= c_.funcs.size()) return std::unexpected(item_error("start", index, fmt::format("unknown function {}", *f), at));
  s.func = *f;
  WASM_TRY(n, r.count(1));
  for (std::uint32_t i = 0; i < *n; ++i) {
    WASM_TRY(v, r.u32());
    if (*v >= c_.values.size()) return std::unexpected(item_error("start", index, fmt::format("unknown value {}", *v), at));
    s.args.push_back(*v);
  }
  WASM_TRY(results, r.u32());
  // Each result adds an entry to c_.values although the input spends only a few bytes on the
  // count. The cap keeps a tiny section from causing a huge allocation.
  if (*results > 1000) return std::unexpected(item_error("start", index, "too many results", at));
  s.results = *results;
  // All results share one origin, the index that this start entry gets in the push_back below.
  for (std::uint32_t i = 0; i < *results; ++i) add(c_.values, Origin::Kind::Start, index);
  c_.starts.push_back(std::move(s));
  return {};
}

// Checks that the index in a description exists and, where this can be told, that it has the kind
// the sort calls for. import and export_ call it before they derive an entity from the
// description.
std::expected<void, FrontError> ComponentDecoder::check_desc(std::string_view item, std::size_t index, const ExternDesc& d, std::size_t at) {
  switch (d.sort) {
    case ComponentSort::CoreModule: {
      WASM_TRY_VOID(check_core(item, index, CoreSort::Type, d.index, at));
      const Origin& o = c_.core_type_space[d.index];
      // o.index is a position in c_.core_types only if the origin is a core type definition, so
      // the kind has to be tested first. Core types of another origin are not examined here.
      if (o.kind == Origin::Kind::CoreType && !c_.core_types[o.index].is_module) {
        return std::unexpected(item_error(item, index, fmt::format("core type {} is not a module type", d.index), at));
      }
      return {};
    }
    case ComponentSort::Func:
    case ComponentSort::Component:
    case ComponentSort::Instance:
      if (d.index >= c_.type_space.size()) {
        return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.index), at));
      }
      if (d.sort == ComponentSort::Func) return expect_type_kind(item, index, d.index, TypeKind::Func, "a function type", at);
      if (d.sort == ComponentSort::Component) return expect_type_kind(item, index, d.index, TypeKind::Component, "a component type", at);
      return expect_type_kind(item, index, d.index, TypeKind::Instance, "an instance type", at);
    case ComponentSort::Type:
      // A resource bound has no index to check, so d.index is ignored when sub_resource is set.
      if (!d.sub_resource && d.index >= c_.type_space.size()) {
        return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.index), at));
      }
      return {};
    case ComponentSort::Value:
      if (d.value && !d.value->primitive && d.value->index >= c_.type_space.size()) {
        return std::unexpected(item_error(item, index, fmt::format("unknown type {}", d.value->index), at));
      }
      return {};
  }
  return {};
}

// Reads one import, checks its name and description, and records what it makes visible. The
// collected resource and named types matter later, when export_ decides whether an item uses
// something the outside cannot name.
std::expected<void, FrontError> ComponentDecoder::import(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.imports.size();
  WASM_TRY(read, extern_name(r));
  const std::string_view name = read->name;
  WASM_TRY(desc, extern_desc(r));
  WASM_TRY_VOID(check_desc("import", index, *desc, at));
  if (!import_names_.insert(std::string(name)).second) {
    return std::unexpected(item_error("import", index, fmt::format("duplicate import name \"{}\"", name), at));
  }
  auto e = described(*desc, scope_);
  if (!e) return std::unexpected(item_error("import", index, e.error(), at));
  if (auto bad = unimportable(*e))
    return std::unexpected(
        item_error("import", index, fmt::format("`{}` is not valid to be used as import: {}", name, *bad), at));
  if (auto ok = name_in(import_ns_, std::string(name), *e, "import", true, &read->attributes); !ok) return std::unexpected(item_error("import", index, ok.error(), at));
  note(e->sort, e->type);
  if (e->sort == ComponentSort::CoreModule) put(scope_.core_modules, c_.core_module_space.size(), e->module);
  // The resources the import's type declares, or an imported instance brings, are the outside's:
  // exports may use them.
  Reach reached;
  reach(e->type.get(), reached);
  // For an optional instance, the resources it exports as types are remembered as optional, unless
  // an earlier import brought them in. This must run before the loop below, which adds them to
  // imported_resources_ and would make that test fail for them.
  if (e->sort == ComponentSort::Instance && e->type && e->type->optional) {
    for (const auto& [n, x] : e->type->exports)
      if (x.sort == ComponentSort::Type && is_resource(x.type) && !imported_resources_.contains(x.type.get()))
        optional_resources_.insert(x.type.get());
  }
  for (const Ty* res : reached.resources) {
    // A resource that this component defines, or that one of its instances brought, does not
    // become public just because an import refers to it.
    if (!local_resources_.contains(res) && !instance_resources_.contains(res)) public_resources_.insert(res);
    imported_resources_.insert(res);
  }
  public_named_.insert(reached.declared.begin(), reached.declared.end());
  if (e->sort == ComponentSort::Type && e->type) public_named_.insert(e->type.get());
  import_entities_.emplace_back(std::string(name), *e);
  add(space_of(desc->sort), Origin::Kind::Import, index);
  c_.imports.push_back(Import{std::string(name), *desc, read->attributes});
  return {};
}

// Reads one export. The item is looked up, narrowed to an ascribed type if there is one, tested
// for being nameable from outside, and then registered both as an export and as a new index in its
// space.
std::expected<void, FrontError> ComponentDecoder::export_(Reader& r, std::uint32_t) {
  const std::size_t at = r.offset();
  const std::size_t index = c_.exports.size();
  Export e;
  WASM_TRY(read, extern_name(r));
  const std::string_view name = read->name;
  e.attributes = read->attributes;
  WASM_TRY(si, sort_idx(r));
  if (si->is_core && si->core != CoreSort::Module) {
    return std::unexpected(item_error("export", index, "only core modules can be exported from the core level", at));
  }
  // Gives a core module the component-level sort, so the code below can compare sort alone.
  // is_core stays true and still selects the core module space.
  if (si->is_core) si->sort = ComponentSort::CoreModule;
  WASM_TRY_VOID(check("export", index, *si, at));
  WASM_TRY(desc, optional<ExternDesc>(r, &ComponentDecoder::extern_desc));
  if (*desc) WASM_TRY_VOID(check_desc("export", index, **desc, at));
  if (!export_names_.insert(std::string(name)).second) {
    return std::unexpected(item_error("export", index, fmt::format("duplicate export name \"{}\"", name), at));
  }
  Entity ent = entity_of(*si);
  if (*desc) {
    // From here on ent has the declared type, so the later checks and the recorded export see what
    // was promised, not what the item had.
    auto ascribed = ascribe(ent, **desc);
    if (!ascribed) return std::unexpected(item_error("export", index, ascribed.error(), at));
    ent = *ascribed;
  }
  if (auto bad = unexportable(ent)) {
    return std::unexpected(
        item_error("export", index, fmt::format("`{}` is not valid to be used as export: {}", name, *bad), at));
  }
  // The absent resource a left-out type import stands for is no resource of its own, and an
  // export of it names no resource: only a type ascribed to the export names it, through the
  // index that export introduced.
  if (!*desc && !si->is_core && si->sort != ComponentSort::Type && ent.type) {
    Reach reached;
    reach(ent.type.get(), reached);
    // The absent resource is recognized by address, so the single object returned by
    // absent_resource stands for it throughout.
    if (std::find(reached.resources.begin(), reached.resources.end(), absent_resource().get()) != reached.resources.end())
      return std::unexpected(item_error("export", index, fmt::format("`{}`: {} not valid to be used as export: it uses the absent resource of a "
                                                                     "left-out type import, which only an ascribed type names", name,
                                                                     component_sort_name(si->sort)), at));
  }
  // An item aliased out of an instance the outside does not see (a child's, a local bag of
  // exports) may use named types of that instance's component: the outside can name only those
  // this component imports or exports.
  if (!si->is_core && si->sort != ComponentSort::Type && ent.type) {
    const auto& space = space_of(si->sort);
    const Origin o = si->index < space.size() ? space[si->index] : Origin{};
    // o.index is a position in c_.aliases only for an alias origin, hence the order of these
    // tests. Items from an instance that is public need no further look.
    if (o.kind == Origin::Kind::Alias && c_.aliases[o.index].target == Alias::Target::Export &&
        !public_instance(c_.aliases[o.index].instance)) {
      Reach hidden;
      reach(ent.type.get(), hidden);
      for (const Ty* t : hidden.named) {
        // A named type passes if this component defined it, if the item declares it itself, or if
        // an earlier import or export has already made it public.
        if (own_named_.contains(t) || hidden.declared.contains(t) || public_named_.contains(t)) continue;
        return std::unexpected(item_error(
            "export", index,
            fmt::format("`{}` is not valid to be used as export: it uses a {} that is neither imported nor exported", name,
                        named_kind_name(t->kind)),
            at));
      }
    }
  }
  if (auto ok = name_in(export_ns_, std::string(name), ent, "export", true, &read->attributes); !ok) return std::unexpected(item_error("export", index, ok.error(), at));
  // What the export declares is the outside's from now on: later exports may use it.
  Reach reached;
  reach(ent.type.get(), reached);
  public_resources_.insert(reached.resources.begin(), reached.resources.end());
  public_named_.insert(reached.declared.begin(), reached.declared.end());
  if (ent.sort == ComponentSort::Type && ent.type) public_named_.insert(ent.type.get());
  if (!si->is_core) note(si->sort, ent.type);
  export_entities_.emplace_back(std::string(name), ent);
  e.name = std::string(name);
  e.item = *si;
  e.desc = *desc;
  // An export gives the item a second index: exporting function 2 when three functions exist makes
  // index 3 available for it. The origin points at the entry that is pushed next.
  add(si->is_core ? c_.core_module_space : space_of(si->sort), Origin::Kind::Export, index);
  c_.exports.push_back(std::move(e));
  return {};
}

// Decodes an embedded core module to learn the types of its imports and exports. Threads, 64-bit
// memories, function references and garbage collection are switched on for this.
std::expected<std::shared_ptr<const ModuleInfo>, FrontError> ComponentDecoder::module_info(Bytes bytes, std::size_t index, std::size_t at) {
  Features all;
  all.memory64 = all.threads = all.function_references = all.gc = true;
  auto m = decode(bytes, all);
  if (!m) {
    // A module the decoder does not support is not an error here. The null result leaves its
    // imports and exports unknown, while the module still takes its index. Other failures end the
    // decoding.
    if (m.error().code() == FrontErrorCode::Unsupported) return std::shared_ptr<const ModuleInfo>();
    return std::unexpected(FrontError(m.error().code(), fmt::format("core module {}: {}", index, m.error().display())));
  }
  auto info = std::make_shared<ModuleInfo>();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& imp : m->imports) {
    if (!seen.emplace(imp.module, imp.name).second)
      return std::unexpected(item_error("core module", index, fmt::format("duplicate import name `{}:{}`", imp.module, imp.name), at));
    CoreItem item{imp.kind};
    // An import whose type index is not a function type keeps an empty signature, meaning unknown.
    // Of the optional fields, only the one matching the kind is filled.
    if (imp.kind == ExternKind::Func && m->is_func_type(imp.type_index)) item.sig = m->type_func(imp.type_index);
    if (imp.kind == ExternKind::Table) item.table = imp.table;
    if (imp.kind == ExternKind::Memory) item.memory = imp.memory;
    if (imp.kind == ExternKind::Global) item.global = imp.global;
    info->imports.push_back({{imp.module, imp.name}, std::move(item)});
  }
  for (const auto& e : m->exports) {
    CoreItem item{e.kind};
    // Each index is tested against its list before use, so one out of range leaves the type empty
    // instead of reading beyond the vector.
    if (e.kind == ExternKind::Func && e.index < m->funcs.size() && m->is_func_type(m->funcs[e.index])) item.sig = m->func_type(e.index);
    if (e.kind == ExternKind::Table && e.index < m->tables.size()) item.table = m->tables[e.index].type;
    if (e.kind == ExternKind::Memory && e.index < m->memories.size()) item.memory = m->memories[e.index];
    if (e.kind == ExternKind::Global && e.index < m->globals.size()) item.global = m->globals[e.index].type;
    info->exports.emplace(e.name, std::move(item));
  }
  return std::shared_ptr<const ModuleInfo>(std::move(info));
}

}  // namespace decoding

std::expected<Component, FrontError> decode_component(std::vector<std::uint8_t>&& bytes) {
  // Ranges store offsets and sizes in 32 bits, so 0xffffffff bytes is the largest input accepted.
  // This makes the narrowing casts in this decoder lossless.
  if (bytes.size() > 0xffffffffu) return std::unexpected(malformed("component too large", 0));
  Component c;
  // The size has to be read before the next statement moves the vector away. The outermost
  // component spans the whole buffer, from offset 0.
  c.range = Range{0, static_cast<std::uint32_t>(bytes.size())};
  c.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::vector<Component*> parents;
  // The decoder fills c in place. The outermost component has no parents, depth 0 and no enclosing
  // scope, so an outer alias can only use count 0 here.
  decoding::ComponentDecoder d(c, parents, 0, nullptr);
  WASM_TRY_VOID(d.run());
  return c;
}

// Copies the bytes, so the caller's buffer may go away afterwards; the resulting Component holds
// its own storage.
std::expected<Component, FrontError> decode_component(Bytes bytes) {
  return decode_component(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace wasm::component
