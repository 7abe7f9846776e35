// The execution side's view of a module: the decoded parts instantiation needs plus each
// function translated to the interpreter's internal form. Built once (`compile_module`), shared
// immutably by every instance in every store.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory_image.h"

#include <functional>

#include "wasm/exec_error.h"
#include "wasm/module.h"
#include "wasm/text/source_lines.h"
#include "wasm/runtime.h"

namespace wasm::exec {

// One cell of translated code: a handler address or a pre-decoded immediate.
union Cell {
  const void* label;
  std::uint64_t u;
  std::int64_t s;
  double f;
};

struct ConstExpr {
  std::span<const std::uint8_t> bytes;  // the instructions up to and including `end`
};

struct ImportDef {
  std::string module;
  std::string name;
  std::uint8_t kind = 0;  // 0 func, 1 table, 2 memory, 3 global, 4 tag
  std::uint32_t index = 0;  // index in its own index space
};

struct TableDef {
  Value::Kind elem = Value::Kind::FuncRef;
  CanonType elem_type;
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  bool is64 = false;
  std::optional<ConstExpr> init;
};

struct MemoryDef {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  bool is64 = false;
  bool shared = false;
};

struct GlobalDef {
  Value::Kind kind = Value::Kind::I32;
  CanonType type;
  bool mutable_ = false;
  ConstExpr init;
};

struct ExportDef {
  std::string name;
  std::uint8_t kind = 0;
  std::uint32_t index = 0;
};

enum class SegmentMode : std::uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t table = 0;
  ConstExpr offset;
  Value::Kind kind = Value::Kind::FuncRef;
  std::vector<std::uint32_t> funcs;  // the compact encodings: function indices
  std::vector<ConstExpr> items;      // the expression encodings: each yields a reference
  std::size_t size() const { return items.empty() ? funcs.size() : items.size(); }
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::span<const std::uint8_t> bytes;
};

// An exception handler: a try/try_table body (a range of cells) and what catches there.
struct CatchClause {
  std::uint32_t tag = 0;         // tag index (ignored for catch_all)
  bool all = false;              // catch_all / catch_all_ref
  bool ref = false;              // also deliver the exnref (after the payload)
  std::uint32_t dest = 0;        // first slot of the delivered values
  std::uint32_t target = 0;      // cell to continue at
  std::uint32_t exn_slot = ~0u;  // legacy try: slot that keeps the caught exception for rethrow
};
struct Handler {
  std::uint32_t start = 0, end = 0;  // cells [start, end)
  std::int32_t parent = -1;          // enclosing handler
  std::int32_t delegate = -2;        // legacy delegate: the handler to search instead (-1: caller)
  std::vector<CatchClause> catches;
};

struct ExecState;
// Machine code of a function (the native tier, jit_x64.cpp): runs the function's frame at `fp`
// exactly as `run` would; false when the run stopped (see ExecState::outcome).
using NativeFn = bool (*)(ExecState* ex, wasm::Instance* inst, std::uint64_t* fp);

// Where a function stands with the native tier (`CompiledFunction::tier`).
enum class Tier : std::uint8_t {
  Interpreted,  // runs interpreted: the module has no native tier, or the tier does not take it
  // Not translated yet, in a module without the native tier: becomes `Interpreted` once it is
  // (so that `run` tells both cases that need work, this and `Pending`, by one comparison).
  Untranslated,
  Pending,      // machine code is generated on its first call
  Compiling,    // a thread is generating it; the others interpret meanwhile
  Native,       // `native` is set
};

struct CompiledFunction {
  // Set (to 1) for every function of a compiled module until its body is translated, on its
  // first call (`translate_on_call`): the fields below stay empty until then. Read and written
  // through std::atomic_ref: cleared with release order once they are complete, loaded with
  // acquire, so no thread runs half-translated code. Functions built directly (the native
  // tier's one-operation functions) start translated.
  mutable std::uint8_t untranslated = 0;
  std::vector<Cell> code;
  // Machine code of the same cells, once the native tier generated it (on the function's first
  // call). Written once, by the compiling thread, with release order: readers load it with
  // acquire (`std::atomic_ref`), so no thread enters half-written code. Mutable: a module is
  // shared immutably, but its functions gain code as they run.
  mutable NativeFn native = nullptr;
  mutable Tier tier = Tier::Interpreted;  // read and written through std::atomic_ref
  // The same for the code that checks every memory-0 access, run by instances whose memory 0
  // found no guarded slot (`Instance::checked_memory0`); generated on such an instance's first
  // call, like `native`.
  mutable NativeFn native_checked = nullptr;
  mutable Tier tier_checked = Tier::Interpreted;
  std::vector<Handler> handlers;  // in order of their start
  std::uint32_t index = 0;          // function index in the module
  std::uint32_t frame_slots = 0;    // locals + deepest operand stack, in slots
  // Where each instruction's cells begin, for trap backtraces: (first cell, module offset of the
  // instruction), ascending in cell. A cell belongs to the last entry at or before it. Only
  // instructions that emit cells get an entry, so this stays well below the code's size.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cell_offsets;

  // The module offset of the instruction that owns `cell`; 0 when unknown.
  std::uint32_t module_offset(std::size_t cell) const {
    auto it = std::upper_bound(cell_offsets.begin(), cell_offsets.end(), cell,
                               [](std::size_t c, const auto& e) { return c < e.first; });
    return it == cell_offsets.begin() ? 0 : std::prev(it)->second;
  }
};

struct BlockSig {
  std::vector<Value::Kind> params;
  std::vector<Value::Kind> results;
};

// What every instance of a module starts from, built once on the module's first instantiation
// (instance.cpp): its functions are the same in every instance but for the instance they run in,
// so they are made once here, and an instance only copies pointers to them.
struct InstanceTemplate {
  std::once_flag once;
  // One per defined function, with no instance: the module's shared function instances. They
  // stand for "this function of the instance that reaches it" wherever only one instance can
  // reach them (its function index space, the tables nobody else sees); anywhere else an
  // instance gives out a function instance of its own (`Instance::function`).
  std::unique_ptr<FuncInst[]> functions;
  std::vector<FuncInst*> defined;  // pointers to them, in function order
  // Per defined function: its place (from 1; 0: none) among the exported ones, whose own
  // function instances every instance that is linked makes (a component's instantiation takes
  // its core instances' exports), kept in one array per instance instead of one allocation each.
  std::vector<std::uint32_t> export_slots;
  std::uint32_t exported_functions = 0;
  // Per defined table: whether it is a function table the module does not export (only the
  // instance reaches it, so it may hold shared function instances: `TableInst::holds_shared`)
  // and, for such a table without an initial value, its contents after the active segments
  // when every segment that writes it has a constant offset, lists functions and fits (else
  // `imaged[i]` is false and the segments are applied per instance). Imported functions in it
  // differ per instance: (element, function index) for each, filled in on instantiation.
  std::vector<bool> private_tables;
  std::vector<std::vector<void*>> table_images;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> table_imports;
  std::vector<bool> imaged;
  // The data segments once memory 0 has its image: the active ones dropped. Shared by the
  // instances when no segment is passive (all of them empty then, and never written).
  std::vector<std::span<const std::uint8_t>> data_after_image;
  bool has_passive_data = false;
};

struct CompiledModule {
  // The front's decoded and validated module: the one decoder of the engine. Its bytes are the
  // original binary; every span below points into them.
  Module front;
  const std::vector<std::uint8_t>& bytes = front.bytes;
  std::vector<const FuncSig*> types;               // canonical type of every type index
  std::vector<ImportDef> imports;
  std::vector<std::uint32_t> func_types;           // type index of every function, imports first
  std::uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0, imported_globals = 0,
                imported_tags = 0;
  std::vector<TableDef> tables;                    // every table, imports first
  std::vector<MemoryDef> memories;
  std::vector<GlobalDef> globals;
  std::vector<std::uint32_t> tags;                 // type index of every tag
  std::vector<ExportDef> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<std::span<const std::uint8_t>> bodies;  // code entries of defined functions
  std::vector<CompiledFunction> functions;          // one per defined function, translated on first call
  // Serialise the translations of one function (a function uses lock index % size): the first
  // caller translates, callers arriving meanwhile wait for it.
  mutable std::array<std::mutex, 16> translate_locks;
  std::unordered_map<std::uint32_t, std::string> func_names;
  std::string module_name;
  // The native tier's code arena, entry table and what the code refers to (jit_x64.cpp); null
  // when interpreted only. Owned by the module: code lives as long as the module.
  std::shared_ptr<void> native_code;
  // Source lines from the guest's DWARF, built on the first trap that needs them.
  struct SourceLineCache {
    std::once_flag once;
    std::optional<text::SourceLines> lines;  // empty when the DWARF could not be read
  };
  std::shared_ptr<SourceLineCache> source_lines = std::make_shared<SourceLineCache>();
  std::shared_ptr<InstanceTemplate> instance_template = std::make_shared<InstanceTemplate>();
  // The image of memory 0's initial contents, built on the first instantiation.
  std::shared_ptr<MemoryImageCache> memory_image = std::make_shared<MemoryImageCache>();

  const FuncSig* func_sig(std::uint32_t func) const { return types[func_types[func]]; }
  CompiledModule() = default;
  CompiledModule(const CompiledModule&) = delete;
  CompiledModule& operator=(const CompiledModule&) = delete;
};

// Takes what execution needs from the front's validated module (types canonicalised engine-wide).
std::shared_ptr<CompiledModule> build_module(Module&& front);
// The canonical type of every type index of a module, and of one recursion group.
std::vector<const FuncSig*> canonical_types(const Module& m);
std::vector<const FuncSig*> canonical_group(std::span<const SubType> group, std::uint32_t first,
                                            const std::function<const FuncSig*(std::uint32_t)>& outside);
// The canonical form of a value type of a module.
CanonType canon(const CompiledModule& m, ValType t);
// Prepares every defined function for translation on its first call (nothing is translated here).
void prepare_functions(CompiledModule& module);
// Translates `fn` (a function of `module`) unless it is translated already; thread-safe (one
// thread translates, the others wait for it). The error says why the translator refused the
// body; the function then stays untranslated.
std::expected<void, ExecError> translate_on_call(const CompiledModule& module, const CompiledFunction& fn);
// Translates function `index` of `module` into a function of its own (what translate_on_call
// installs), leaving the module's untouched.
std::expected<CompiledFunction, ExecError> translate_function(const CompiledModule& module, std::uint32_t index);
inline bool is_translated(const CompiledFunction& fn) {
  return std::atomic_ref<std::uint8_t>(fn.untranslated).load(std::memory_order_acquire) == 0;
}

// Reads a value type (as the translator needs it: its slot kind); false on unknown encodings.
bool read_value_kind(struct Cursor& c, Value::Kind& out);

}  // namespace wasm::exec
