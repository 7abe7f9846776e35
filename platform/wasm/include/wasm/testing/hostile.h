// Test helper: components written the way an attacker would, one per class of fault that once
// crashed the host, with the clear failure each must end with instead. Shared by the engine's own
// tests and those of the module host, so every class is checked both on the raw engine and on the
// path the runtime takes. Header-only; the texts are assembled by the caller (`jco parse`).
#pragma once

#include <string>
#include <vector>

namespace wasm::testing {

struct HostileCase {
  enum class Stage {
    Refused,  // the component is refused before `run` (decode, validation, link, instantiation)
    Trap,     // instantiation succeeds and calling `run` traps
    // The guest never ends by itself, in instantiation (a start function) or in `run`: the
    // host's interrupt (what a time-out or the shutdown sends), given while it runs and with no
    // fuel limit, ends it with "interrupted".
    Interrupted,
    // The guest never ends by itself in instantiation: instantiated as an execution of a store
    // that yields on its fuel, it parks at every yield (its host resumes it, and may serve others
    // first) until the host's interrupt ends it with "interrupted".
    Yields,
  };
  std::string name;
  std::string text;  // the component, in the text format
  Stage stage = Stage::Refused;
  std::string expected;  // a part of the error or trap message
};

namespace hostile_detail {

// A bump allocator and its memory, instantiated as $libc with $mem and $realloc aliased.
inline const char* const kLibc = R"(
  (core module $libc
    (memory (export "memory") 1)
    (global $next (mut i32) (i32.const 1024))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $p i32)
      (local.set $p (i32.and (i32.sub (i32.add (global.get $next) (local.get 2)) (i32.const 1))
                             (i32.sub (i32.const 0) (local.get 2))))
      (global.set $next (i32.add (local.get $p) (local.get 3)))
      (local.get $p)))
  (core instance $libc (instantiate $libc))
  (alias core export $libc "memory" (core memory $mem))
  (alias core export $libc "realloc" (core func $realloc))
)";

// A component importing `func_name` of `iface` with the type `func_type` (component text) and
// exporting `run`, which calls it through a lowering whose core signature is `core_sig`.
// `types`: declarations of the instance type before the function's (the named types it uses,
// which the instance must export).
inline std::string importing(const std::string& iface, const std::string& func_name, const std::string& func_type,
                             const std::string& core_sig, const std::string& call_args, const std::string& types = "") {
  return "(component\n  (type $i (instance " + types + "(type $f " + func_type + ") (export \"" + func_name +
         "\" (func (type $f)))))\n  (import \"" + iface + "\" (instance $h (type $i)))\n  (alias export $h \"" +
         func_name + "\" (func $g))\n" + kLibc +
         "  (core func $gl (canon lower (func $g) (memory $mem) (realloc $realloc)))\n"
         "  (core module $m (import \"h\" \"g\" (func $g " + core_sig + "))\n"
         "    (func (export \"run\") " + call_args + " (call $g)))\n"
         "  (core instance $i (instantiate $m (with \"h\" (instance (export \"g\" (func $gl))))))\n"
         "  (func (export \"run\") (canon lift (core func $i \"run\")))\n)\n";
}

// `count` types, each a `wrap` of the one before ("(list 0)", "(list 1)", ...), the last one
// the result of `run`.
inline std::string chained_types(const std::string& wrap, int count) {
  std::string out = "(component\n  (type (" + wrap + " u8))\n";
  for (int k = 1; k < count; ++k) out += "  (type (" + wrap + " " + std::to_string(k - 1) + "))\n";
  out += kLibc;
  out += "  (core module $m (func (export \"f\") (result i32) (i32.const 0)))\n"
         "  (core instance $ci (instantiate $m))\n"
         "  (func (export \"run\") (result " + std::to_string(count - 1) +
         ") (canon lift (core func $ci \"f\") (memory $mem)))\n)\n";
  return out;
}

// A list type wrapped `count` times, each wrapping an alias of the one before (an outer alias
// of the component's own type space), so no single definition looks deep; `run` takes the last.
inline std::string chained_through_aliases(int count) {
  std::string out = "(component\n  (type (list u8))\n";
  int types = 1;
  for (int k = 0; k < count; ++k) {
    out += "  (alias outer 0 " + std::to_string(types - 1) + " (type))\n";
    out += "  (type (list " + std::to_string(types) + "))\n";
    types += 2;
  }
  out += kLibc;
  out += "  (core module $m (func (export \"f\") (param i32 i32)))\n"
         "  (core instance $ci (instantiate $m))\n"
         "  (func (export \"run\") (param \"x\" " + std::to_string(types - 1) +
         ") (canon lift (core func $ci \"f\") (memory $mem) (realloc $realloc)))\n)\n";
  return out;
}

// `tuple<t, t>` of the type before, `levels` times over u8: a small definition of a value with
// 2^levels parts, returned by `run` from a memory of `pages` pages.
inline std::string doubling_tuples(int levels, int pages) {
  std::string out = "(component\n  (type (tuple u8 u8))\n";
  for (int k = 1; k < levels; ++k)
    out += "  (type (tuple " + std::to_string(k - 1) + " " + std::to_string(k - 1) + "))\n";
  out += "  (core module $m (memory (export \"memory\") " + std::to_string(pages) +
         ")\n    (func (export \"f\") (result i32) (i32.const 0)))\n"
         "  (core instance $ci (instantiate $m))\n"
         "  (alias core export $ci \"memory\" (core memory $mem))\n"
         "  (func (export \"run\") (result " + std::to_string(levels - 1) +
         ") (canon lift (core func $ci \"f\") (memory $mem)))\n)\n";
  return out;
}

// A variant of two cases, both the variant before, `levels` times over u8: small to write, but
// a walk that follows every case visits 2^levels types. `run` returns the last one and traps; with `through_instance`, a nested component importing a function of its own copy of
// the chain is instantiated with one of the outer chain, so the two chains are compared. The
// outer chain is exported (each variant refers to the type the export of the one before
// introduces), as the types of an export must be; the nested one is only imported.
inline std::string variant_chain(int levels, bool through_instance) {
  // Each level's type index, and its export's (or in the child, its import's), which the next
  // level uses: the types an import or export uses must be ones the outside can name.
  const auto chain = [&](const std::string& indent, const char* how) {
    std::string out;
    for (int k = 0; k < levels; ++k) {
      const std::string before = k == 0 ? "u8" : std::to_string(2 * k - 1);
      out += indent + "(type (variant (case \"a\" " + before + ") (case \"b\" " + before + ")))\n";
      out += indent + "(" + how + " \"v" + std::to_string(k) + "\" (type " + (how[0] == 'i' ? "(eq " : "") +
             std::to_string(2 * k) + (how[0] == 'i' ? ")" : "") + "))\n";
    }
    return out;
  };
  const std::string last = std::to_string(2 * levels - 1);
  std::string out = "(component\n" + chain("  ", "export");
  if (through_instance)
    out += "  (component $c\n" + chain("    ", "import") + "    (import \"f\" (func (result " + last + "))))\n";
  out += kLibc;
  out += "  (core module $m (func (export \"f\") (result i32) unreachable))\n"
         "  (core instance $ci (instantiate $m))\n"
         "  (func $run (result " + last + ") (canon lift (core func $ci \"f\") (memory $mem)))\n";
  if (through_instance) {
    out += "  (instance (instantiate $c (with \"f\" (func $run))";
    for (int k = 0; k < levels; ++k) out += " (with \"v" + std::to_string(k) + "\" (type " + std::to_string(2 * k + 1) + "))";
    out += "))\n";
  }
  out += "  (export \"run\" (func $run))\n)\n";
  return out;
}

}  // namespace hostile_detail

// Every class, with the text each failure must contain.
inline std::vector<HostileCase> hostile_cases() {
  using hostile_detail::importing;
  std::vector<HostileCase> out;
  const std::string random = "wasi:random/random@0.2.3";
  // Host functions read their arguments as the type they were written for: a guest declaring
  // fewer parameters, another parameter type or name, or another result is refused at link.
  out.push_back({"host function with fewer parameters", importing(random, "get-random-bytes", "(func (result (list u8)))", "(param i32)", "(i32.const 64)"),
                 HostileCase::Stage::Refused,
                 "import `wasi:random/random@0.2.3`: function `get-random-bytes` has type func() -> list<u8> in the "
                 "component but func(len: u64) -> list<u8> in the host"});
  out.push_back({"host function with another parameter type",
                 importing(random, "get-random-bytes", "(func (param \"len\" string) (result (list u8)))", "(param i32 i32 i32)",
                           "(i32.const 0) (i32.const 0) (i32.const 64)"),
                 HostileCase::Stage::Refused, "func(len: string) -> list<u8> in the component but func(len: u64) -> list<u8> in the host"});
  out.push_back({"host function with another parameter name",
                 importing(random, "get-random-bytes", "(func (param \"n\" u64) (result (list u8)))", "(param i64 i32)",
                           "(i64.const 1) (i32.const 64)"),
                 HostileCase::Stage::Refused, "func(n: u64) -> list<u8> in the component"});
  out.push_back({"host function with another result",
                 importing(random, "get-random-u64", "(func (result string))", "(param i32)", "(i32.const 64)"),
                 HostileCase::Stage::Refused, "func() -> string in the component but func() -> u64 in the host"});
  out.push_back({"host function of a guest-chosen record",
                 importing("wasi:clocks/wall-clock@0.2.3", "now",
                           "(func (result $dt))", "(param i32)", "(i32.const 64)",
                           "(type $dt' (record (field \"seconds\" u32) (field \"nanoseconds\" u32))) "
                           "(export $dt \"datetime\" (type (eq $dt'))) "),
                 HostileCase::Stage::Refused,
                 "func() -> record { seconds: u32, nanoseconds: u32 } in the component but func() -> record { seconds: u64, "
                 "nanoseconds: u32 } in the host"});
  // Guest-chosen depth never reaches the host's stack: types nest at most 100 deep (a value is
  // as deep as its type), chains of definitions are bounded, sizes are checked.
  out.push_back({"type definitions chained 20,000 deep", hostile_detail::chained_types("list", 20000),
                 HostileCase::Stage::Refused, "type nesting is deeper than 100 levels"});
  out.push_back({"a value nested 3,000 deep", hostile_detail::chained_types("option", 3000), HostileCase::Stage::Refused,
                 "type nesting is deeper than 100 levels"});
  out.push_back({"types chained 5,000 deep through aliases", hostile_detail::chained_through_aliases(5000),
                 HostileCase::Stage::Refused, "type nesting is deeper than 100 levels"});
  out.push_back({"a value type of 2^29 bytes", hostile_detail::doubling_tuples(29, 1), HostileCase::Stage::Refused,
                 "exceeds maximum byte size"});
  // Host memory: a 2 MiB guest value of 2^27 one-byte parts is not made into 2^27 host objects.
  out.push_back({"a value of 2^27 parts", hostile_detail::doubling_tuples(27, 32), HostileCase::Stage::Trap,
                 "a value has more than 1048576 parts"});
  // Every live handle is host memory: a loop that makes handles without dropping them stops at
  // the table's bound.
  out.push_back({"two million resource handles", R"((component
  (type $r (resource (rep i32)))
  (core func $new (canon resource.new $r))
  (core module $m
    (import "h" "new" (func $new (param i32) (result i32)))
    (func (export "f") (local $i i32)
      (loop $l
        (drop (call $new (local.get $i)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 2000000))))))
  (core instance $i (instantiate $m (with "h" (instance (export "new" (func $new))))))
  (func (export "run") (canon lift (core func $i "f")))
))",
                 HostileCase::Stage::Trap, "resource handle table is full (1048576 handles)"});
  // Types share their children: checks that walk a type as a tree (its flattening, whether it
  // needs memory, the subtyping of instantiation arguments) must not take 2^60 steps.
  out.push_back({"a variant chain 60 deep, each case the variant before", hostile_detail::variant_chain(60, false),
                 HostileCase::Stage::Trap, "unreachable"});
  out.push_back({"two such chains compared by instantiation", hostile_detail::variant_chain(60, true),
                 HostileCase::Stage::Trap, "unreachable"});
  // A guest must stay interruptible without a fuel limit wherever it spins: a start function
  // (instantiation itself never ends), a loop, and calls alone (tail calls, no loop head).
  const auto spinning = [](const std::string& core_module) {
    return "(component\n  (core module $m " + core_module +
           ")\n  (core instance $i (instantiate $m))\n  (func (export \"run\") (canon lift (core func $i \"f\")))\n)\n";
  };
  out.push_back({"a start function that never ends",
                 spinning("(func $spin (loop $l (br $l))) (start $spin) (func (export \"f\"))"),
                 HostileCase::Stage::Interrupted, "interrupted"});
  out.push_back({"a start function that never ends parks at its yields",
                 spinning("(func $spin (loop $l (br $l))) (start $spin) (func (export \"f\"))"),
                 HostileCase::Stage::Yields, "interrupted"});
  out.push_back({"a start function that calls itself for good parks at its yields",
                 spinning("(func $spin (return_call $spin)) (start $spin) (func (export \"f\"))"),
                 HostileCase::Stage::Yields, "interrupted"});
  out.push_back({"a run that loops for good", spinning("(func (export \"f\") (loop $l (br $l)))"),
                 HostileCase::Stage::Interrupted, "interrupted"});
  out.push_back({"a run that calls itself for good through tail calls",
                 spinning("(func $f (export \"f\") (return_call $f))"), HostileCase::Stage::Interrupted,
                 "interrupted"});
  return out;
}

// Core modules in the text format nested as deep as an attacker likes: the reader must refuse
// them with an error, not recurse along them (or destroy its tree recursively).
struct HostileText {
  std::string name;
  std::string text;
  std::string expected;
};

inline std::vector<HostileText> hostile_texts() {
  std::vector<HostileText> out;
  std::string blocks = "(module (func ";
  for (int k = 0; k < 30000; ++k) blocks += "(block ";
  blocks += std::string(30000, ')') + "))";
  out.push_back({"30,000 nested folded blocks", blocks, "lists nested more than 1000 deep"});
  out.push_back({"1,000,000 nested parentheses", "(module " + std::string(1000000, '(') + std::string(1000001, ')'),
                 "lists nested more than 1000 deep"});
  out.push_back({"unclosed parentheses a million deep", std::string(1000000, '('), "lists nested more than 1000 deep"});
  return out;
}

}  // namespace wasm::testing
