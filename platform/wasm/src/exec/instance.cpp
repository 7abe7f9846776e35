// Compilation entry point, instantiation, and calls (executions on fibers).
#include "wasm/instance.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "cursor.h"
#include "gc_heap.h"
#include "interp.h"
#include "jit.h"
#include "memory_image.h"
#include "module.h"
#include "wasm/fiber.h"
#include "wasm/store.h"
#include "wasm/validator.h"

namespace wasm {

using exec::CompiledModule;
using exec::ExecState;

const Features& engine_features() {
  static const Features features = [] {
    Features f;
    f.memory64 = true;  // the interpreter bounds-checks 64-bit addresses like 32-bit ones
    f.function_references = true;
    f.gc = true;
    // Not executed yet: refused by validation rather than accepted and refused later.
    f.relaxed_simd = false;
    return f;
  }();
  return features;
}

bool has_start_function(const exec::CompiledModule& module) noexcept { return module.start.has_value(); }

std::expected<CompiledModulePtr, ExecError> compile_module(std::span<const std::uint8_t> bytes, OptLevel opt) {
  // Nothing runs that the front has not validated: the translator trusts the typing rules.
  auto valid = decode_and_validate(bytes, engine_features());
  if (!valid) {
    return std::unexpected(ExecError(ExecErrorCode::InvalidModule, valid.error().display(), valid.error()));
  }
  auto m = exec::build_module(std::move(*valid));
  exec::prepare_functions(*m);
  if (opt != OptLevel::None) exec::compile_native(*m);
  return CompiledModulePtr(std::move(m));
}

std::vector<ImportInfo> module_imports(const CompiledModule& module) {
  std::vector<ImportInfo> out;
  std::uint32_t func = 0;
  for (const auto& i : module.imports) {
    ImportInfo info{i.module, i.name, static_cast<ExternKindTag>(i.kind), nullptr};
    if (i.kind == 0) info.func_sig = module.func_sig(func++);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ExportInfo> module_exports(const CompiledModule& module) {
  std::vector<ExportInfo> out;
  for (const auto& e : module.exports) out.push_back({e.name, static_cast<ExternKindTag>(e.kind), e.index});
  return out;
}

// ---- Exports ----

std::optional<Extern> Instance::export_at(std::size_t position) const {
  if (position >= module->exports.size()) return std::nullopt;
  const auto& e = module->exports[position];
  switch (e.kind) {
    case 0: return Extern::func(function(e.index));
    case 1: return Extern::table(tables[e.index]);
    case 2: return Extern::memory(memories[e.index]);
    case 3: return Extern::global(globals[e.index]);
    case 4: return Extern::tag(tags[e.index]);
    default: return std::nullopt;
  }
}

std::optional<Extern> Instance::export_named(std::string_view name) const {
  for (std::size_t i = 0; i < module->exports.size(); ++i)
    if (module->exports[i].name == name) return export_at(i);
  return std::nullopt;
}

FuncInst* Instance::export_func(std::string_view name) const {
  auto e = export_named(name);
  return e && e->kind == ExternKindTag::Func ? static_cast<FuncInst*>(e->object) : nullptr;
}
MemoryInst* Instance::export_memory(std::string_view name) const {
  auto e = export_named(name);
  return e && e->kind == ExternKindTag::Memory ? static_cast<MemoryInst*>(e->object) : nullptr;
}
GlobalInst* Instance::export_global(std::string_view name) const {
  auto e = export_named(name);
  return e && e->kind == ExternKindTag::Global ? static_cast<GlobalInst*>(e->object) : nullptr;
}

FuncInst* Instance::function(std::uint32_t index) const {
  if (index < funcs.size()) return funcs[index];
  auto& self = const_cast<Instance&>(*this);
  // A cache: the instance's own function instances, made as they are asked for. The exported
  // ones in one array, made with the first of them and never moved; the others by index.
  if (const std::uint32_t slot = export_slots != nullptr ? export_slots[index - funcs.size()] : 0; slot != 0) {
    if (!self.own_exported) self.own_exported = std::make_unique<FuncInst[]>(exported_functions);
    FuncInst& f = self.own_exported[slot - 1];
    if (f.instance == nullptr) {
      const FuncInst* shared = callee(index);
      f = FuncInst{shared->sig, &self, shared->code, index, nullptr};
    }
    return &f;
  }
  auto& own = self.own_funcs;
  auto it = own.find(index);
  if (it != own.end()) return &it->second;
  const FuncInst* shared = callee(index);
  return &own.emplace(index, FuncInst{shared->sig, const_cast<Instance*>(this), shared->code, index, nullptr})
              .first->second;
}

std::string Instance::function_name(std::uint32_t index) const {
  auto it = module->func_names.find(index);
  return it == module->func_names.end() ? std::string() : it->second;
}

// ---- Constant expressions ----

namespace {

ExecError link_error(const std::string& what) { return ExecError(ExecErrorCode::LinkError, what); }
ExecError init_trap(TrapKind kind) {
  return ExecError(ExecErrorCode::InstantiationTrap, std::string(trap_message(kind)));
}

// Evaluates a validated constant expression. GC objects it makes live in C++ locals until the
// result is stored, so the heap does not collect meanwhile.
std::optional<Value> eval_const(const exec::ConstExpr& expr, const Instance& inst, Store& store) {
  exec::Cursor c(expr.bytes);
  std::vector<Value> stack;
  auto pop = [&]() -> std::optional<Value> {
    if (stack.empty()) return std::nullopt;
    Value v = stack.back();
    stack.pop_back();
    return v;
  };
  exec::GcHeap* heap = nullptr;
  struct Inhibit {
    exec::GcHeap* h = nullptr;
    ~Inhibit() {
      if (h != nullptr) --h->inhibit;
    }
  } inhibit;
  auto gc = [&]() -> exec::GcHeap& {
    if (heap == nullptr) {
      heap = &store.heap();
      ++heap->inhibit;
      inhibit.h = heap;
    }
    return *heap;
  };
  const auto& types = inst.module->types;
  auto fields_from_stack = [&](exec::GcObject* o, const FuncSig* t) {
    for (std::size_t i = t->fields.size(); i-- > 0;) {
      const Value v = *pop();
      const std::uint64_t w[2] = {v.bits, v.high};
      exec::store_field(o->data() + t->fields[i].offset, t->fields[i].size, w);
    }
  };
  for (;;) {
    std::uint8_t op = c.u8();
    if (c.bad) return std::nullopt;
    switch (op) {
      case 0x0b: return stack.size() == 1 ? std::optional(stack[0]) : std::nullopt;
      case 0x41: stack.push_back(Value::i32(static_cast<std::uint32_t>(c.s32()))); break;
      case 0x42: stack.push_back(Value::i64(static_cast<std::uint64_t>(c.s64()))); break;
      case 0x43: stack.push_back(Value::f32_bits(c.fixed32())); break;
      case 0x44: stack.push_back(Value::f64_bits(c.fixed64())); break;
      case 0xfd: {
        c.u32();
        std::uint64_t lo = c.fixed64(), hi = c.fixed64();
        stack.push_back(Value::v128({lo, hi}));
        break;
      }
      case 0x23: {
        std::uint32_t g = c.u32();
        if (g >= inst.globals.size()) return std::nullopt;
        stack.push_back(inst.globals[g]->get());
        break;
      }
      case 0xd0: {
        std::int64_t ht = c.sleb(33);
        Value::Kind k = Value::Kind::AnyRef;
        if (ht >= 0) {
          if (static_cast<std::size_t>(ht) < types.size() && types[ht]->composite == CompositeKind::Func) {
            k = Value::Kind::FuncRef;
          }
        } else {
          k = value_kind({ValType::ref(static_cast<AbsHeapType>(ht & 0x7f), true)});
        }
        stack.push_back(Value::null(k));
        break;
      }
      case 0xd2: {
        std::uint32_t f = c.u32();
        if (f >= inst.module->func_types.size()) return std::nullopt;
        stack.push_back(Value::ref(Value::Kind::FuncRef, inst.function(f)));
        break;
      }
      case 0x6a: case 0x6b: case 0x6c: case 0x7c: case 0x7d: case 0x7e: {
        auto b = pop();
        auto a = pop();
        if (!a || !b) return std::nullopt;
        const bool is32 = op <= 0x6c;
        const int which = is32 ? op - 0x6a : op - 0x7c;
        std::uint64_t r = which == 0 ? a->bits + b->bits : which == 1 ? a->bits - b->bits : a->bits * b->bits;
        stack.push_back(is32 ? Value::i32(static_cast<std::uint32_t>(r)) : Value::i64(r));
        break;
      }
      case 0xfb: {
        const std::uint32_t sub = c.u32();
        switch (sub) {
          case 0: case 1: {  // struct.new, struct.new_default
            const std::uint32_t t = c.u32();
            if (t >= types.size() || types[t]->composite != CompositeKind::Struct) return std::nullopt;
            if (sub == 0 && stack.size() < types[t]->fields.size()) return std::nullopt;
            exec::GcObject* o = gc().new_struct(types[t], nullptr);
            if (o == nullptr) return std::nullopt;
            if (sub == 0) fields_from_stack(o, types[t]);
            stack.push_back(Value::ref(Value::Kind::AnyRef, o));
            break;
          }
          case 6: case 7: case 8: {  // array.new, array.new_default, array.new_fixed
            const std::uint32_t t = c.u32();
            if (t >= types.size() || types[t]->composite != CompositeKind::Array) return std::nullopt;
            const FuncSig* at = types[t];
            std::uint64_t n = 0;
            Value init{};
            if (sub == 8) {
              n = c.u32();
              if (stack.size() < n) return std::nullopt;
            } else {
              auto len = pop();
              if (!len) return std::nullopt;
              n = len->as_i32();
              if (sub == 6) {
                auto v = pop();
                if (!v) return std::nullopt;
                init = *v;
              }
            }
            exec::GcObject* o = gc().new_array(at, n, nullptr);
            if (o == nullptr) return std::nullopt;
            const auto& f = at->fields[0];
            for (std::uint64_t i = 0; i < n; ++i) {
              const Value v = sub == 8 ? stack[stack.size() - n + i] : init;
              const std::uint64_t w[2] = {v.bits, v.high};
              exec::store_field(o->data() + i * f.size, f.size, w);
            }
            if (sub == 8) stack.resize(stack.size() - n);
            stack.push_back(Value::ref(Value::Kind::AnyRef, o));
            break;
          }
          case 26: case 27: {  // any.convert_extern, extern.convert_any
            auto v = pop();
            if (!v) return std::nullopt;
            std::uint64_t out = 0;
            const bool ok = sub == 26 ? gc().internalize(v->bits, out, nullptr) : gc().externalize(v->bits, out, nullptr);
            if (!ok) return std::nullopt;
            stack.push_back(Value{sub == 26 ? Value::Kind::AnyRef : Value::Kind::ExternRef, out, 0});
            break;
          }
          case 28: {  // ref.i31
            auto v = pop();
            if (!v) return std::nullopt;
            stack.push_back(Value{Value::Kind::AnyRef, exec::make_i31(v->as_i32()), 0});
            break;
          }
          default: return std::nullopt;
        }
        break;
      }
      default: return std::nullopt;
    }
  }
}

bool limits_match(std::uint64_t min, std::optional<std::uint64_t> max, std::uint64_t import_min,
                  std::optional<std::uint64_t> import_max) {
  if (min < import_min) return false;
  if (import_max) {
    if (!max || *max > *import_max) return false;
  }
  return true;
}

// A constant offset expression's value (`i32.const k` or `i64.const k` alone), as the table of
// that index type reads it; nothing for any other expression.
std::optional<std::uint64_t> constant_offset(const exec::ConstExpr& e, bool is64) {
  exec::Cursor c(e.bytes);
  const std::uint8_t op = c.u8();
  std::uint64_t v = 0;
  if (op == 0x41 && !is64) v = static_cast<std::uint32_t>(c.s32());
  else if (op == 0x42 && is64) v = static_cast<std::uint64_t>(c.s64());
  else return std::nullopt;
  if (c.bad || c.u8() != 0x0b || !c.at_end()) return std::nullopt;
  return v;
}

// Tables larger than this are filled per instance rather than kept as an image per module.
constexpr std::uint64_t kMaxTableImage = std::uint64_t{1} << 20;

const exec::InstanceTemplate& instance_template(const CompiledModule& m) {
  exec::InstanceTemplate& t = *m.instance_template;
  std::call_once(t.once, [&] {
    const std::size_t n = m.functions.size();
    t.functions = std::make_unique<FuncInst[]>(n);
    t.defined.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      FuncInst& f = t.functions[i];
      f.index = m.imported_funcs + static_cast<std::uint32_t>(i);
      f.sig = m.func_sig(f.index);
      f.code = &m.functions[i];
      t.defined[i] = &f;
    }
    t.export_slots.assign(n, 0);
    for (const auto& e : m.exports) {
      if (e.kind != 0 || e.index < m.imported_funcs || e.index - m.imported_funcs >= n) continue;
      std::uint32_t& slot = t.export_slots[e.index - m.imported_funcs];
      if (slot == 0) slot = ++t.exported_functions;  // a function exported twice is one
    }
    std::vector<bool> exported(m.tables.size());
    for (const auto& e : m.exports)
      if (e.kind == 1 && e.index < exported.size()) exported[e.index] = true;
    const std::size_t defined_tables = m.tables.size() - m.imported_tables;
    t.private_tables.assign(defined_tables, false);
    t.table_images.resize(defined_tables);
    t.table_imports.resize(defined_tables);
    t.imaged.assign(defined_tables, false);
    for (std::size_t k = 0; k < defined_tables; ++k) {
      const std::size_t ti = m.imported_tables + k;
      const auto& d = m.tables[ti];
      if (exported[ti] || d.elem != Value::Kind::FuncRef) continue;
      t.private_tables[k] = true;
      if (d.init || d.min > kMaxTableImage) continue;
      // The function index at each element once the segments ran (-1: null).
      std::vector<std::int64_t> at_index;
      bool ok = true;
      for (const auto& e : m.elems) {
        if (e.mode != exec::SegmentMode::Active || e.table != ti) continue;
        const auto off = constant_offset(e.offset, d.is64);
        if (!e.items.empty() || !off || *off > d.min || e.funcs.size() > d.min - *off) {
          ok = false;
          break;
        }
        if (at_index.empty()) at_index.assign(d.min, -1);
        std::size_t at = *off;
        for (std::uint32_t f : e.funcs) {
          if (f >= m.func_types.size()) ok = false;
          at_index[at++] = f;
        }
      }
      if (!ok || at_index.empty()) continue;
      auto& image = t.table_images[k];
      image.assign(d.min, nullptr);
      for (std::size_t at = 0; at < at_index.size(); ++at) {
        const std::int64_t f = at_index[at];
        if (f < 0) continue;
        if (f < m.imported_funcs) {
          t.table_imports[k].emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(f));
        } else {
          image[at] = t.defined[f - m.imported_funcs];
        }
      }
      t.imaged[k] = true;
    }
    t.data_after_image.resize(m.datas.size());
    for (std::size_t i = 0; i < m.datas.size(); ++i)
      if (m.datas[i].mode != exec::SegmentMode::Active) {
        t.data_after_image[i] = m.datas[i].bytes;
        t.has_passive_data = true;
      }
  });
  return t;
}

}  // namespace

std::expected<Instance*, ExecError> instantiate(Store& store, const CompiledModulePtr& module,
                                                std::span<const Extern> imports) {
  const CompiledModule& m = *module;
  if (imports.size() != m.imports.size()) {
    return std::unexpected(link_error("expected " + std::to_string(m.imports.size()) + " imports, got " +
                                      std::to_string(imports.size())));
  }
  auto inst = std::make_unique<Instance>();
  inst->module = module;
  inst->types = m.types.data();
  inst->funcs.reserve(m.imported_funcs);
  // Imports, checked against the declared types.
  std::size_t table_i = 0, memory_i = 0, global_i = 0, tag_i = 0;
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const auto& decl = m.imports[i];
    const Extern& ext = imports[i];
    // Built only when an import does not match: a good import costs no text.
    const auto where = [&decl] { return " for import \"" + decl.module + "\" \"" + decl.name + "\""; };
    if (static_cast<std::uint8_t>(ext.kind) != decl.kind || ext.object == nullptr) {
      return std::unexpected(link_error("incompatible import type" + where()));
    }
    switch (decl.kind) {
      case 0: {
        auto* f = static_cast<FuncInst*>(ext.object);
        // A shared function instance stands for a function of the instance that reaches it:
        // never a value another instance could import.
        if (f->shared() || !is_subtype(f->sig, m.types[m.func_types[inst->funcs.size()]])) {
          return std::unexpected(link_error("incompatible import type" + where()));
        }
        inst->funcs.push_back(f);
        break;
      }
      case 1: {
        auto* t = static_cast<TableInst*>(ext.object);
        const auto& d = m.tables[table_i++];
        if (!(t->elem_type == d.elem_type) || t->is64 != d.is64 ||
            !limits_match(t->size(), t->has_max ? std::optional(t->max) : std::nullopt, d.min, d.max)) {
          return std::unexpected(link_error("incompatible import type" + where()));
        }
        inst->tables.push_back(t);
        break;
      }
      case 2: {
        auto* mem = static_cast<MemoryInst*>(ext.object);
        const auto& d = m.memories[memory_i++];
        if (mem->is64 != d.is64 || mem->shared != d.shared ||
            !limits_match(mem->pages(), mem->has_max ? std::optional(mem->max_pages) : std::nullopt, d.min, d.max)) {
          return std::unexpected(link_error("incompatible import type" + where()));
        }
        inst->memories.push_back(mem);
        break;
      }
      case 3: {
        auto* g = static_cast<GlobalInst*>(ext.object);
        const auto& d = m.globals[global_i++];
        if (g->mutable_ != d.mutable_ || (d.mutable_ ? !(g->type == d.type) : !val_subtype(g->type, d.type))) {
          return std::unexpected(link_error("incompatible import type" + where()));
        }
        inst->globals.push_back(g);
        break;
      }
      case 4: {
        auto* t = static_cast<TagInst*>(ext.object);
        if (t->sig != m.types[m.tags[tag_i++]]) return std::unexpected(link_error("incompatible import type" + where()));
        inst->tags.push_back(t);
        break;
      }
      default: return std::unexpected(link_error("unknown import kind" + where()));
    }
  }
  auto adopted = store.adopt_instance(std::move(inst));
  if (!adopted) return std::unexpected(adopted.error());
  Instance* self = *adopted;
  // Defined functions: the module's shared function instances (an instance gets its own for a
  // function only once it gives it out as a value).
  const exec::InstanceTemplate& tmpl = instance_template(m);
  self->shared_funcs = tmpl.defined.data();
  self->export_slots = tmpl.export_slots.data();
  self->exported_functions = tmpl.exported_functions;
  self->imported_funcs = m.imported_funcs;
  self->defined_code = m.functions.data();
  for (std::size_t i = m.imported_globals; i < m.globals.size(); ++i) {
    auto v = eval_const(m.globals[i].init, *self, store);
    if (!v) return std::unexpected(link_error("bad global initialiser"));
    self->globals.push_back(store.new_global(m.globals[i].type, m.globals[i].mutable_, *v));
  }
  for (std::size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    const auto& d = m.tables[i];
    void* init = nullptr;
    if (d.init) {
      auto v = eval_const(*d.init, *self, store);
      if (!v) return std::unexpected(link_error("bad table initialiser"));
      init = v->as_ref();
    }
    // A table with an image has every active segment that writes it applied at once.
    const std::size_t k = i - m.imported_tables;
    auto t = store.new_table(d.elem_type, d.min, d.max, d.is64, init, tmpl.table_images[k]);
    if (!t) return std::unexpected(t.error());
    if (tmpl.imaged[k]) {
      for (const auto& [at, f] : tmpl.table_imports[k]) (*t)->elements[at] = self->funcs[f];
    }
    (*t)->holds_shared = tmpl.private_tables[k];
    self->tables.push_back(*t);
  }
  for (std::size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    const auto& d = m.memories[i];
    auto mem = store.new_memory(d.min, d.max, d.is64, d.shared, i == 0 ? &m : nullptr);
    if (!mem) return std::unexpected(mem.error());
    self->memories.push_back(*mem);
  }
  // Memory 0's image, when the module has one, replaces copying its active data segments.
  const bool imaged = m.imported_memories == 0 && !self->memories.empty() && self->memories[0]->imaged;
  for (std::size_t i = m.imported_tags; i < m.tags.size(); ++i) self->tags.push_back(store.new_tag(m.types[m.tags[i]]));
  self->memory0 = self->memories.empty() ? nullptr : self->memories[0];
  // The module's machine code leaves memory 0's bounds to its slot's guard; this memory found no
  // slot, so this instance runs the code that checks.
  self->checked_memory0 = m.native_code != nullptr && m.imported_memories == 0 && self->memory0 != nullptr &&
                          !self->memory0->guarded && exec::guarded_memory0(m);
  self->global_table = self->globals.data();
  // Segments. Passive and declarative ones keep what they refer to as values (table.init may
  // copy them into any table; GC arrays take them).
  self->elem_segments.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const auto& e = m.elems[i];
    // An active segment of function indices goes straight from the index list to its table (a
    // table's image was checked when it was made).
    const bool from_image = e.mode == exec::SegmentMode::Active && e.table >= m.imported_tables &&
                            e.table < m.tables.size() && tmpl.imaged[e.table - m.imported_tables];
    if (!from_image) {
      for (std::uint32_t f : e.funcs)
        if (f >= m.func_types.size()) return std::unexpected(link_error("bad element"));
    }
    if (e.mode == exec::SegmentMode::Active && e.items.empty()) continue;
    if (e.mode == exec::SegmentMode::Declarative) continue;  // dropped at once: never read
    auto& out = self->elem_segments[i];
    out.reserve(e.size());
    for (std::uint32_t f : e.funcs) out.push_back(self->function(f));
    for (const auto& item : e.items) {
      auto v = eval_const(item, *self, store);
      if (!v) return std::unexpected(link_error("bad element expression"));
      out.push_back(v->as_ref());
    }
  }
  if (imaged && !tmpl.has_passive_data) {
    // Never written: data.drop leaves empty segments alone.
    auto& empty = const_cast<std::vector<std::span<const std::uint8_t>>&>(tmpl.data_after_image);
    self->data_segments = empty;
  } else {
    if (imaged) {
      self->own_data_segments = tmpl.data_after_image;
    } else {
      self->own_data_segments.resize(m.datas.size());
      for (std::size_t i = 0; i < m.datas.size(); ++i) self->own_data_segments[i] = m.datas[i].bytes;
    }
    self->data_segments = self->own_data_segments;
  }
  // Active segments, in order; a failing one traps but leaves what earlier ones wrote (tables
  // filled from an image have them all: nobody else sees those tables).
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const auto& e = m.elems[i];
    if (e.mode == exec::SegmentMode::Active) {
      auto off = eval_const(e.offset, *self, store);
      if (!off || e.table >= self->tables.size()) return std::unexpected(link_error("bad element offset"));
      if (e.table >= m.imported_tables && tmpl.imaged[e.table - m.imported_tables]) continue;
      TableInst* t = self->tables[e.table];
      const std::uint64_t d = t->is64 ? off->as_i64() : off->as_i32();
      const std::size_t n = e.size();
      if (d > t->size() || n > t->size() - d) return std::unexpected(init_trap(TrapKind::OutOfBoundsTable));
      auto to = t->elements.begin() + static_cast<std::ptrdiff_t>(d);
      if (e.items.empty()) {
        // A table only this instance reaches takes the shared function instances as they are.
        if (t->holds_shared) {
          for (std::uint32_t f : e.funcs) *to++ = self->callee(f);
        } else {
          for (std::uint32_t f : e.funcs) *to++ = self->function(f);
        }
      } else {
        const auto& seg = self->elem_segments[i];
        std::copy(seg.begin(), seg.end(), to);
      }
    }
    if (e.mode != exec::SegmentMode::Passive) self->elem_segments[i].clear();
  }
  // With memory 0's image they are in memory already, and dropped in the list above.
  for (std::size_t i = 0; i < m.datas.size() && !imaged; ++i) {
    const auto& d = m.datas[i];
    if (d.mode != exec::SegmentMode::Active) continue;
    auto off = eval_const(d.offset, *self, store);
    if (!off || d.memory >= self->memories.size()) return std::unexpected(link_error("bad data offset"));
    MemoryInst* mem = self->memories[d.memory];
    const std::uint64_t o = mem->is64 ? off->as_i64() : off->as_i32();
    if (o > mem->size || d.bytes.size() > mem->size - o) return std::unexpected(init_trap(TrapKind::OutOfBoundsMemory));
    if (!d.bytes.empty()) std::memcpy(mem->base + o, d.bytes.data(), d.bytes.size());
    self->data_segments[i] = {};
  }
  if (m.start) {
    if (*m.start >= m.func_types.size()) return std::unexpected(link_error("bad start function"));
    CallResult r = call(store, self->function(*m.start), {});
    if (!r.ok()) {
      std::string msg = r.kind == OutcomeKind::Trap ? r.trap.message : std::string(outcome_name(r.kind));
      return std::unexpected(ExecError(ExecErrorCode::InstantiationTrap, msg));
    }
  }
  return self;
}

// ---- Execution ----

namespace exec {

void start_fuel(ExecState& ex) {
  Store& s = *ex.store;
  std::uint64_t budget = s.fuel_;
  if (s.yield_interval_ != 0) budget = std::min(budget, s.yield_interval_ - std::min(s.since_yield_, s.yield_interval_));
  budget = std::min<std::uint64_t>(budget, std::uint64_t{1} << 62);
  ex.budget = ex.budget_start = static_cast<std::int64_t>(budget);
}

void settle_fuel(ExecState& ex) {
  Store& s = *ex.store;
  const std::int64_t used = ex.budget_start - ex.budget;
  if (used > 0) {
    const auto u = static_cast<std::uint64_t>(used);
    s.fuel_ -= std::min(u, s.fuel_);
    s.since_yield_ += u;
  }
  ex.budget_start = ex.budget;
}

bool refuel(ExecState& ex) {
  Store& s = *ex.store;
  const std::int64_t used = ex.budget_start - ex.budget;
  if (used > 0 && static_cast<std::uint64_t>(used) > s.fuel_) {
    s.fuel_ = 0;
    ex.budget = ex.budget_start = 0;
    ex.outcome = OutcomeKind::OutOfFuel;
    ex.message = "all fuel consumed";
    return false;
  }
  settle_fuel(ex);
  if (s.interrupt_requested()) {
    start_fuel(ex);
    ex.outcome = OutcomeKind::Interrupted;
    ex.message = "interrupted";
    return false;
  }
  if (s.yield_interval_ != 0 && s.since_yield_ >= s.yield_interval_) {
    s.since_yield_ %= s.yield_interval_;
    if (s.yield_function_ != nullptr)
      s.yield_function_(s);
    else if (s.yield_callback_)
      s.yield_callback_(s);
    if (s.interrupt_requested()) {
      start_fuel(ex);
      ex.outcome = OutcomeKind::Interrupted;
      ex.message = "interrupted";
      return false;
    }
  }
  start_fuel(ex);
  return true;
}

bool invoke(ExecState& ex, const FuncInst* f, std::uint64_t* fp, Instance* caller) {
  if (f->code == nullptr) {
    const std::uint32_t n = std::max(f->sig->param_slots, f->sig->result_slots);
    if (fp + n > ex.stack_end) return ex.fail(TrapKind::CallStackExhausted);
    HostContext hc{*ex.store, caller, &ex, ex.execution, fp + n};
    // The store's fuel account is exact while the host runs (it may read it, or call back into
    // the guest, which starts from the settled account).
    settle_fuel(ex);
    // Only what the host asks for (exit, end) may stop the guest after it returns.
    ex.outcome = OutcomeKind::Value;
    // The host may run the GC (through a re-entrant call or another execution): our frames end
    // at its slots.
    ex.scan_top = fp + n;
    std::optional<Trap> trap = (*f->host)(hc, std::span<std::uint64_t>(fp, n));
    ex.scan_top = nullptr;
    start_fuel(ex);
    if (ex.outcome != OutcomeKind::Value) return false;
    if (trap) {
      ex.outcome = OutcomeKind::Trap;
      ex.trap = trap->kind;
      ex.message = trap->message;
      return false;
    }
    return true;
  }
  char probe;
  if (ex.depth >= ex.max_depth || &probe < ex.native_limit) return ex.fail(TrapKind::CallStackExhausted);
  ++ex.depth;
  // A shared function instance (from a table only the caller reaches) runs in the caller.
  const bool ok = run(ex, f->instance != nullptr ? f->instance : caller, f->code, fp);
  --ex.depth;
  return ok;
}

}  // namespace exec

void HostContext::exit(int code) {
  if (state != nullptr) {
    state->outcome = OutcomeKind::Exit;
    state->exit_code = code;
  }
}

void HostContext::end(OutcomeKind kind, std::string message) {
  if (state == nullptr || kind == OutcomeKind::Value) return;
  state->outcome = kind;
  switch (kind) {
    case OutcomeKind::OutOfFuel: state->message = message.empty() ? "all fuel consumed" : std::move(message); break;
    case OutcomeKind::Interrupted: state->message = message.empty() ? "interrupted" : std::move(message); break;
    case OutcomeKind::Exit: state->exit_code = 0; break;
    case OutcomeKind::Trap:
      state->trap = TrapKind::Host;
      state->message = message.empty() ? std::string(trap_message(TrapKind::Host)) : std::move(message);
      break;
    case OutcomeKind::Value: break;
  }
}

void HostContext::end(const CallResult& failed) {
  if (state == nullptr || failed.kind == OutcomeKind::Value) return;
  state->outcome = failed.kind;
  state->trap = failed.trap.kind;
  state->message = failed.trap.message;
  state->exit_code = failed.exit_code;
}

namespace {

// Checks the host's arguments against the callee's parameter types and converts what the host
// may pass loosely: a host value (externref) where an anyref is expected is made internal. A
// reference the guest would trust must really have its type: a function of a subtype of the
// parameter's, a GC reference of this store's heap that matches the parameter's heap type.
std::optional<ExecError> check_args(Store& store, const FuncInst* func, std::span<const Value> args,
                                    std::vector<Value>& out) {
  if (func == nullptr) return ExecError(ExecErrorCode::InvalidArgument, "no function to call");
  const FuncSig* sig = func->sig;
  if (args.size() != sig->params.size()) {
    return ExecError(ExecErrorCode::InvalidArgument, "expected " + std::to_string(sig->params.size()) +
                                                         " arguments, got " + std::to_string(args.size()));
  }
  out.assign(args.begin(), args.end());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto wrong = [&] {
      return ExecError(ExecErrorCode::InvalidArgument, "argument " + std::to_string(i) + " has the wrong type");
    };
    Value& v = out[i];
    const Value::Kind want = sig->params[i];
    if (v.kind == Value::Kind::ExternRef && want == Value::Kind::AnyRef) {
      std::uint64_t boxed = 0;
      if (!store.heap().internalize(v.bits, boxed, nullptr)) {
        return ExecError(ExecErrorCode::ResourceExhausted, "argument " + std::to_string(i) + ": GC heap exhausted");
      }
      v = Value{Value::Kind::AnyRef, boxed, 0};
    }
    if (v.kind != want) return wrong();
    if (!v.is_ref() || i >= sig->param_types.size()) continue;
    const CanonType& t = sig->param_types[i];
    if (v.bits == 0) {
      if (!t.type.nullable()) return wrong();
      continue;
    }
    if (want == Value::Kind::AnyRef && !exec::is_i31(v.bits) && !store.heap().contains(v.bits)) return wrong();
    if (want == Value::Kind::AnyRef || (want == Value::Kind::FuncRef && t.def != nullptr)) {
      if (!exec::ref_matches(v.bits, t.def, t.type.heap().is_abstract() ? static_cast<std::uint64_t>(t.type.heap().abstract()) : 0)) {
        return wrong();
      }
    }
  }
  return std::nullopt;
}

CallResult refused(const ExecError& e) {
  CallResult r;
  r.kind = OutcomeKind::Trap;
  r.trap.kind = TrapKind::Host;
  r.trap.message = e.display();
  return r;
}

// The source line of a module offset, from the module's DWARF line tables. They are read on the
// first trap that asks (most modules never trap), once, whichever thread gets there first; a
// module without them, or with tables that don't read, just has no lines.
std::optional<text::SourceLocation> source_location(const CompiledModule& m, std::uint32_t module_offset) {
  auto& cache = *m.source_lines;
  std::call_once(cache.once, [&] {
    if (auto lines = text::SourceLines::from_module(m.bytes); lines && !lines->empty()) cache.lines = std::move(*lines);
  });
  if (!cache.lines) return std::nullopt;
  return cache.lines->lookup_module_offset(module_offset);
}

// The outcome of a run that stopped, with the frames recorded from `first_frame` on.
void fill_failure(const exec::ExecState& ex, std::size_t first_frame, CallResult& result) {
  result.kind = ex.outcome;
  result.exit_code = ex.exit_code;
  result.trap.kind = ex.trap;
  result.trap.message = ex.message;
  for (std::size_t i = first_frame; i < ex.trace.size(); ++i) {
    const auto& f = ex.trace[i];
    BacktraceFrame b;
    b.function_index = f.func;
    if (f.instance != nullptr) {
      b.function_name = f.instance->function_name(f.func);
      b.module_name = f.instance->module->module_name;
      if (f.module_offset != 0 && ex.store->config().backtrace_details) {
        if (const auto loc = source_location(*f.instance->module, f.module_offset)) {
          b.file = std::string(loc->file);
          b.line = loc->line;
          b.column = loc->column;
        }
      }
    }
    result.trap.backtrace.push_back(std::move(b));
  }
}

// Arguments into slots from `base`; results back out of them.
void put_args(std::uint64_t* base, std::span<const Value> args) {
  std::uint32_t slot = 0;
  for (const Value& v : args) {
    base[slot++] = v.bits;
    if (v.kind == Value::Kind::V128) base[slot++] = v.high;
  }
}
// Results leave the store's roots here: GC references among them are rooted for the host.
void take_results(Store& store, const std::uint64_t* base, const FuncSig* sig, std::vector<Value>& out) {
  std::uint32_t s = 0;
  for (auto k : sig->results) {
    Value v{k, base[s++], 0};
    if (k == Value::Kind::V128) v.high = base[s++];
    store.root(v);
    out.push_back(v);
  }
}

}  // namespace

CallResult HostContext::call(const FuncInst* func, std::span<const Value> args) {
  if (state == nullptr || stack_top == nullptr) return wasm::call(store, func, args);
  std::vector<Value> checked;
  if (auto e = check_args(store, func, args, checked)) return refused(*e);
  exec::ExecState& ex = *state;
  CallResult result;
  const std::uint32_t n = std::max(func->sig->param_slots, func->sig->result_slots);
  if (stack_top + n > ex.stack_end) {
    result.kind = OutcomeKind::Trap;
    result.trap.kind = TrapKind::CallStackExhausted;
    result.trap.message = std::string(trap_message(TrapKind::CallStackExhausted));
    return result;
  }
  put_args(stack_top, checked);
  const std::size_t first_frame = ex.trace.size();
  ex.outcome = OutcomeKind::Value;
  // The account was settled before this host function ran; the callee draws from it and leaves
  // it settled again for the host.
  exec::start_fuel(ex);
  const bool ok = exec::invoke(ex, func, stack_top, func->instance);
  exec::settle_fuel(ex);
  if (ok) {
    take_results(store, stack_top, func->sig, result.values);
  } else {
    fill_failure(ex, first_frame, result);
  }
  // The caller goes on unless the host passes the outcome on.
  ex.trace.resize(first_frame);
  ex.outcome = OutcomeKind::Value;
  ex.throwing = false;
  ex.exception = nullptr;
  return result;
}

void HostContext::suspend_until(std::function<void(std::function<void()> wake)> start) {
  if (execution != nullptr) execution->suspend_until(std::move(start));
}

namespace {

// Thrown on the fiber of an execution destroyed while parked, from the point where it parked: it
// unwinds the interpreter's and the host functions' frames. Not a std::exception, so that host
// code catching failures does not take it for one.
struct Cancelled {};

}  // namespace

// What a wake-up handed out by `suspend_until` reaches: the execution while that suspension
// lasts, nothing after. The wake-up runs under the lock, so the execution cannot finish
// resuming, or be destroyed, while it is being woken.
struct Execution::WakeLink {
  explicit WakeLink(Execution* e) : execution(e) {}
  std::mutex mutex;
  Execution* execution;
};

void Execution::suspend_until(std::function<void(std::function<void()> wake)> start) {
  if (cancelled_) throw Cancelled{};
  auto link = std::make_shared<WakeLink>(this);
  on_parked_ = [link, start = std::move(start)] {
    start([link] {
      std::lock_guard lock(link->mutex);
      if (Execution* e = std::exchange(link->execution, nullptr)) e->wake();
    });
  };
  fiber_->suspend();
  {
    std::lock_guard lock(link->mutex);
    link->execution = nullptr;
  }
  if (cancelled_) throw Cancelled{};
}

void Execution::yield() {
  if (cancelled_) throw Cancelled{};
  on_parked_ = [this] { wake(); };
  fiber_->suspend();
  if (cancelled_) throw Cancelled{};
}

void Execution::wake() {
  if (waker_) {
    waker_();
    return;
  }
  // Notified under the lock: the waiting thread may destroy this execution as soon as it sees
  // the flag, so nothing here may touch it after the lock is released.
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

void Execution::wait() {
  // How soon an interrupt of a parked guest is noticed: the interrupt only sets a flag.
  constexpr auto kInterruptTick = std::chrono::milliseconds(10);
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, kInterruptTick, [&] { return woken_; })) {
    if (!store_->interrupt_requested()) continue;
    lock.unlock();
    cancel_parked();
    result_ = CallResult{};
    result_.kind = OutcomeKind::Interrupted;
    result_.trap.message = "interrupted";
    return;
  }
  woken_ = false;
}

RefInfo inspect_ref(const Value& v) {
  RefInfo info;
  if (!v.is_ref() || v.bits == 0) return info;
  switch (v.kind) {
    case Value::Kind::FuncRef: info.kind = RefKind::Func; return info;
    case Value::Kind::ExnRef: info.kind = RefKind::Exn; return info;
    case Value::Kind::ExternRef:
      info.kind = RefKind::Extern;
      info.host = v.bits;
      return info;
    default: break;
  }
  if (exec::is_i31(v.bits)) {
    info.kind = RefKind::I31;
    info.i31 = exec::i31_s(v.bits);
    return info;
  }
  exec::GcObject* o = exec::as_object(v.bits);
  switch (o->kind) {
    case exec::ObjKind::Struct: info.kind = RefKind::Struct; break;
    case exec::ObjKind::Array: info.kind = RefKind::Array; break;
    default:
      info.kind = RefKind::Host;
      info.host = o->boxed();
      break;
  }
  return info;
}

FuncInst* new_host_func(Store& store, const FuncSig* sig, HostFn fn) {
  return new_host_func(store, sig, std::make_shared<const HostFn>(std::move(fn)));
}

FuncInst* new_host_func(Store& store, const FuncSig* sig, std::shared_ptr<const HostFn> fn) {
  FuncInst f;
  f.sig = sig;
  f.host = std::move(fn);
  return store.new_func(std::move(f));
}

std::expected<std::unique_ptr<Execution>, ExecError> Execution::start(Store& store, const FuncInst* func,
                                                                      std::span<const Value> args) {
  std::vector<Value> checked;
  if (auto err = check_args(store, func, args, checked)) return std::unexpected(std::move(*err));
  std::unique_ptr<Execution> e(new Execution());
  e->store_ = &store;
  e->func_ = func;
  e->args_ = std::move(checked);
  // Boxes made for the arguments stay alive until the guest's frame holds them.
  for (const Value& v : e->args_) store.root(v);
  Execution* raw = e.get();
  auto fiber = Fiber::create(
      [raw](Fiber&) {
        try {
          raw->body();
        } catch (const Cancelled&) {
          // Destroyed while parked: the frames are unwound, nothing is left to report.
        }
      },
      store.config().stack_size);
  if (!fiber) return std::unexpected(fiber.error());
  e->fiber_ = std::move(*fiber);
  return e;
}

Execution::~Execution() { cancel_parked(); }

void Execution::cancel_parked() {
  // A parked guest still has frames on its fiber (the interpreter's, the host functions' and
  // whatever they own) and holds the store as its running execution: unwind them before the
  // stack goes away. Once cancelled, a park attempt throws again instead of parking.
  if (fiber_ && fiber_->started() && !fiber_->finished()) {
    cancelled_ = true;
    on_parked_ = nullptr;
    while (!fiber_->resume()) {
    }
  }
}

bool Execution::resume() {
  // Cancelled by `wait`: it is over.
  if (fiber_->finished()) return true;
  slice_start_ = std::chrono::steady_clock::now();
  const bool done = fiber_->resume();
  // The guest is parked now; only from here may its wake-up be triggered.
  if (!done && on_parked_) {
    auto parked = std::move(on_parked_);
    on_parked_ = nullptr;
    parked();
  }
  return done;
}
bool Execution::finished() const noexcept { return fiber_->finished(); }

void Execution::body() {
  Store& store = *store_;
  const FuncSig* sig = func_->sig;
  const bool nested = store.executing_;
  const std::size_t slots = store.config().value_stack_slots;
  ValueStack own_stack;
  ValueStack& stack = nested ? own_stack : store.value_stack_;
  if (!stack) stack = acquire_value_stack(slots);
  store.executing_ = true;
  ExecState ex;
  ex.store = &store;
  ex.interrupt_flag = store.interrupt_flag();
  ex.execution = this;
  Execution* const outer = store.running_;
  store.running_ = this;
  ex.stack_base = stack.get();
  ex.stack_end = stack.get() + slots;
  store.active_states_.push_back(&ex);
  ex.max_depth = store.config().max_call_depth;
  // Keep a margin for host functions and the trap path below the deepest guest frame.
  Fiber* fiber = Fiber::current();
  ex.native_limit = fiber->stack_low() + std::min<std::size_t>(fiber->stack_size() / 2, 256 * 1024);
  put_args(ex.stack_base, args_);
  for (const Value& v : args_) store.unroot(v);
  // The store is given back however the run ends, unwinding on cancellation included.
  struct GiveBack {
    Store& store;
    bool nested;
    Execution* outer;
    exec::ExecState* state;
    ~GiveBack() {
      std::erase(store.active_states_, state);
      if (!nested) store.executing_ = false;
      store.running_ = outer;
    }
  };
  std::optional<GiveBack> give_back;
  give_back.emplace(store, nested, outer, &ex);
  exec::start_fuel(ex);
  const bool ok = exec::invoke(ex, func_, ex.stack_base, func_->instance);
  exec::settle_fuel(ex);
  give_back.reset();
  if (ok) {
    result_.kind = OutcomeKind::Value;
    take_results(store, ex.stack_base, sig, result_.values);
    return;
  }
  fill_failure(ex, 0, result_);
}

std::expected<std::unique_ptr<Execution>, ExecError> Execution::start_host(
    Store& store, std::function<std::optional<Trap>(HostContext&)> body) {
  static const FuncSig* const kEntry = intern_sig({}, {});
  FuncInst* entry = new_host_func(store, kEntry, [body = std::move(body)](HostContext& hc, std::span<std::uint64_t>) {
    return body(hc);
  });
  return start(store, entry, {});
}

CallResult Execution::run_nested(Execution& inner) {
  // Whichever comes first, the inner guest's wake-up or this execution's parking, the other
  // finds it done: a yield wakes the guest before this execution has parked.
  struct Relay {
    std::mutex mutex;
    bool woken = false;
    std::function<void()> wake;
  };
  auto relay = std::make_shared<Relay>();
  inner.set_waker([relay] {
    std::function<void()> wake;
    {
      std::lock_guard lock(relay->mutex);
      if (relay->wake) wake = std::exchange(relay->wake, nullptr);
      else relay->woken = true;
    }
    if (wake) wake();
  });
  while (!inner.resume()) {
    suspend_until([relay](std::function<void()> wake) {
      {
        std::lock_guard lock(relay->mutex);
        if (!std::exchange(relay->woken, false)) {
          relay->wake = std::move(wake);
          return;
        }
      }
      wake();
    });
  }
  return inner.result();
}

CallResult call(Store& store, const FuncInst* func, std::span<const Value> args) {
  Execution* const outer = store.running_;
  auto e = Execution::start(store, func, args);
  if (!e) return refused(e.error());
  // On the fiber of an execution of this store, outside its guest (its host body): that
  // execution's resumer drives the call, so the call's parks are its parks.
  if (outer != nullptr && outer->fiber_ && outer->fiber_.get() == Fiber::current() && !outer->cancelled_)
    return outer->run_nested(**e);
  while (!(*e)->resume()) (*e)->wait();
  return (*e)->result();
}

}  // namespace wasm
