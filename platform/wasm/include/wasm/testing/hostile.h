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
    Refused,  // the component is refused before any guest code runs (decode, validation, link)
    Trap,     // instantiation succeeds and calling `run` traps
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
inline std::string importing(const std::string& iface, const std::string& func_name, const std::string& func_type,
                             const std::string& core_sig, const std::string& call_args) {
  return "(component\n  (type $i (instance (type $f " + func_type + ") (export \"" + func_name +
         "\" (func (type $f)))))\n  (import \"" + iface + "\" (instance $h (type $i)))\n  (alias export $h \"" +
         func_name + "\" (func $g))\n" + kLibc +
         "  (core func $gl (canon lower (func $g) (memory $mem) (realloc $realloc)))\n"
         "  (core module $m (import \"h\" \"g\" (func $g " + core_sig + "))\n"
         "    (func (export \"run\") " + call_args + " (call $g)))\n"
         "  (core instance $i (instantiate $m (with \"h\" (instance (export \"g\" (func $gl))))))\n"
         "  (func (export \"run\") (canon lift (core func $i \"run\")))\n)\n";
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
                 importing("wasi:clocks/wall-clock@0.2.3", "now", "(func (result (record (field \"seconds\" u32))))", "(param i32)",
                           "(i32.const 64)"),
                 HostileCase::Stage::Refused,
                 "func() -> record { seconds: u32 } in the component but func() -> record { seconds: u64, nanoseconds: u32 } "
                 "in the host"});
  return out;
}

}  // namespace wasm::testing
