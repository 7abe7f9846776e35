// The execution part of the core test suite harness: one script's commands (module, register,
// invoke/get, assert_return, assert_trap, assert_exhaustion, assert_exception, assert_unlinkable,
// assert_uninstantiable) run against a fresh store with the suite's `spectest` module. Shared by
// the harness over converted scripts and the one over scripts our own text reader reads.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/testing/spec_suite.h"

namespace wasm::testing {

// Replays the commands of one script in order, keeping in one store the instances that later
// commands act on or import from. run is the entry point: it sends module commands through load,
// which compiles, resolves imports and instantiates, and sends actions through act, then compares
// the results with matches. Outcomes are collected in passed and failures rather than asserted
// here, so the caller reads both after the last command. Set opt and module_source before the
// first run, since load reads them for each module.
struct Harness {
  Store store{StoreConfig{.stack_size = std::size_t{8} << 20}};
  // Raw pointers: nothing here frees an instance. resolve looks in this map for imports other than
  // spectest, so a module that has only a $name can't be imported until a register command adds
  // it.
  std::map<std::string, Instance*> registered;  // by registered module name
  std::map<std::string, Instance*> named;       // by $name
  // Target of actions that name no module. Null before the first module command and after one that
  // fails, so that later actions report "no module" instead of running against an older instance.
  Instance* current = nullptr;
  Instance* spectest = nullptr;
  std::vector<std::string> failures;
  int passed = 0;
  std::map<std::string, CompiledModulePtr> cache;
  OptLevel opt = OptLevel::SpeedAndSize;  // None: the script's modules run interpreted only

  Harness() { make_spectest(); }

  void make_spectest() {
    auto bytes = std::vector<std::uint8_t>{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    auto m = compile_module(bytes);
    auto inst = instantiate(store, *m, {});
    spectest = *inst;
  }

  // spectest exports are built by hand: host functions, globals, a table and a memory.
  std::optional<Extern> spectest_export(const std::string& name, ExternKindTag kind) {
    using K = Value::Kind;
    // Makes a host function with the given parameters and no results. The callback ignores its
    // arguments, and its empty optional means no trap was raised.
    auto print = [&](std::vector<K> params) {
      return Extern::func(new_host_func(store, intern_sig(params, {}), [](HostContext&, std::span<std::uint64_t>) {
        return std::optional<Trap>();
      }));
    };
    // Kind and name must both fit: "print" asked for as a global falls through to nullopt, which
    // resolve turns into "unknown import".
    if (kind == ExternKindTag::Func) {
      if (name == "print") return print({});
      if (name == "print_i32") return print({K::I32});
      if (name == "print_i64") return print({K::I64});
      if (name == "print_f32") return print({K::F32});
      if (name == "print_f64") return print({K::F64});
      if (name == "print_i32_f32") return print({K::I32, K::F32});
      if (name == "print_f64_f64") return print({K::F64, K::F64});
      return std::nullopt;
    }
    // Each request creates a new global, and the table and memory below work the same way, so two
    // modules importing the same spectest name get separate objects.
    if (kind == ExternKindTag::Global) {
      if (name == "global_i32") return Extern::global(store.new_global(K::I32, false, Value::i32(666)));
      if (name == "global_i64") return Extern::global(store.new_global(K::I64, false, Value::i64(666)));
      if (name == "global_f32") return Extern::global(store.new_global(K::F32, false, Value::f32(666.6f)));
      if (name == "global_f64") return Extern::global(store.new_global(K::F64, false, Value::f64(666.6)));
      return std::nullopt;
    }
    // Both names get the same limits, 10 and 20; the flag is true for "table64" alone.
    if (kind == ExternKindTag::Table && (name == "table" || name == "table64")) {
      return Extern::table(*store.new_table(K::FuncRef, 10, 20, name == "table64", nullptr));
    }
    if (kind == ExternKindTag::Memory && name == "memory") return Extern::memory(*store.new_memory(1, 2, false));
    return std::nullopt;
  }

  // Gives one Extern per import, in the order module_imports lists them, and stops at the first
  // that can't be found. For registered modules only the names are looked up here; the import's
  // kind is not compared.
  std::expected<std::vector<Extern>, std::string> resolve(const exec::CompiledModule& m) {
    std::vector<Extern> out;
    for (const auto& imp : module_imports(m)) {
      if (imp.module == "spectest") {
        auto e = spectest_export(imp.name, imp.kind);
        if (!e) return std::unexpected("unknown import");
        out.push_back(*e);
        continue;
      }
      auto it = registered.find(imp.module);
      if (it == registered.end()) return std::unexpected("unknown import");
      auto e = it->second->export_named(imp.name);
      if (!e) return std::unexpected("unknown import");
      out.push_back(*e);
    }
    return out;
  }

  // Where a command's module comes from; by default the converted script's module file.
  std::function<std::vector<std::uint8_t>(const SpecCommand&)> module_source;

  // The error text shows the stage that failed, and run depends on it: compile errors start with
  // "compile: ", while import and instantiation messages stay bare so that assert_trap can match
  // their beginning. The new instance is only returned; making it current or naming it is left to
  // run.
  std::expected<Instance*, std::string> load(const wasm::testing::SpecCommand& cmd) {
    auto bytes = module_source ? module_source(cmd) : cmd.module_bytes();
    auto m = compile_module(bytes, opt);
    if (!m) return std::unexpected("compile: " + m.error().display());
    auto imports = resolve(**m);
    if (!imports) return std::unexpected(imports.error());
    auto inst = instantiate(store, *m, *imports);
    if (!inst) return std::unexpected(inst.error().display());
    return *inst;
  }

  // Numbers arrive as decimal text of their bit pattern, floats included: f32 "1065353216" is
  // 0x3f800000, which is 1.0. std::stoull throws on text that isn't a number, so NaN patterns must
  // be handled before calling this.
  static Value parse_value(const nlohmann::json& v) {
    const std::string type = v.value("type", "");
    const std::string text = v.contains("value") && v["value"].is_string() ? v["value"].get<std::string>() : "";
    if (type == "i32") return Value::i32(static_cast<std::uint32_t>(std::stoull(text)));
    if (type == "i64") return Value::i64(std::stoull(text));
    if (type == "f32") return Value::f32_bits(static_cast<std::uint32_t>(std::stoull(text)));
    if (type == "f64") return Value::f64_bits(std::stoull(text));
    if (type.ends_with("ref")) {
      const Value::Kind k = type == "externref" ? Value::Kind::ExternRef
                            : type == "funcref" ? Value::Kind::FuncRef
                            : type == "exnref"  ? Value::Kind::ExnRef
                                                : Value::Kind::AnyRef;
      // A missing value counts as null here, whereas in matches an empty text accepts a non-null
      // reference.
      if (text == "null" || text.empty()) return Value::null(k);
      // Host references are boxed as value + 1 so that reference 0 is not null.
      return Value{k, std::stoull(text) + 1, 0};
    }
    if (type == "v128") {
      const std::string lane = v.value("lane_type", "i32");
      // Lane width in bits; i64 and f64 take the final 64.
      const int bits = lane == "i8" ? 8 : lane == "i16" ? 16 : (lane == "i32" || lane == "f32") ? 32 : 64;
      std::uint8_t bytes[16] = {};
      int i = 0;
      for (const auto& l : v["value"]) {
        const std::uint64_t x = std::stoull(l.get<std::string>());
        // Lane i starts at byte i * bits / 8, so i16 lane 3 lands at byte 6. Copying the first
        // bits / 8 bytes of x keeps its low part, which relies on a little-endian host.
        std::memcpy(bytes + i * bits / 8, &x, bits / 8);
        ++i;
      }
      V128 r;
      std::memcpy(&r.lo, bytes, 8);
      std::memcpy(&r.hi, bytes + 8, 8);
      return Value::v128(r);
    }
    return Value::i32(0);
  }

  // A NaN has all exponent bits set and a non-zero fraction, so infinity (0x7f800000) is refused.
  // The sign is ignored. "nan:canonical" needs the top fraction bit alone, and any other pattern
  // needs just that bit set: 0xffc00000 passes both, 0x7fc00001 only the second, 0x7fa00000
  // neither.
  static bool nan_matches(const std::string& text, std::uint64_t bits, bool f32) {
    if (f32) {
      const std::uint32_t b = static_cast<std::uint32_t>(bits);
      if ((b & 0x7f800000u) != 0x7f800000u || (b & 0x007fffffu) == 0) return false;
      return text == "nan:canonical" ? (b & 0x7fffffffu) == 0x7fc00000u : (b & 0x00400000u) != 0;
    }
    if ((bits & 0x7ff0000000000000ull) != 0x7ff0000000000000ull || (bits & 0x000fffffffffffffull) == 0) return false;
    return text == "nan:canonical" ? (bits & 0x7fffffffffffffffull) == 0x7ff8000000000000ull
                                   : (bits & 0x0008000000000000ull) != 0;
  }

  // Compares bits, not numeric values, so +0 and -0 differ and a NaN equals another only through a
  // "nan:" pattern. The v128, NaN and reference cases return before the plain comparison at the
  // end.
  static bool matches(const nlohmann::json& expected, const Value& got) {
    const std::string type = expected.value("type", "");
    if (type == "v128") {
      if (got.kind != Value::Kind::V128) return false;
      const std::string lane = expected.value("lane_type", "i32");
      const int bits = lane == "i8" ? 8 : lane == "i16" ? 16 : (lane == "i32" || lane == "f32") ? 32 : 64;
      std::uint8_t bytes[16];
      std::memcpy(bytes, &got.bits, 8);
      std::memcpy(bytes + 8, &got.high, 8);
      int i = 0;
      for (const auto& l : expected["value"]) {
        // Starts at zero because a narrow lane fills only the low bytes, and the comparison below
        // uses all 64 bits.
        std::uint64_t x = 0;
        std::memcpy(&x, bytes + i * bits / 8, bits / 8);
        const std::string t = l.get<std::string>();
        if (t.rfind("nan:", 0) == 0) {
          if (!nan_matches(t, x, bits == 32)) return false;
        } else {
          std::uint64_t want = std::stoull(t);
          // Cuts the expected number to the lane width: "-1" parses to all ones and becomes 0xff
          // for an i8 lane. 64-bit lanes are left out because shifting by 64 is undefined.
          if (bits < 64) want &= (std::uint64_t{1} << bits) - 1;
          if (want != x) return false;
        }
        ++i;
      }
      return true;
    }
    const std::string text = expected.contains("value") && expected["value"].is_string()
                                 ? expected["value"].get<std::string>()
                                 : "";
    // Has to come before parse_value, whose std::stoull would throw on "nan:canonical".
    if ((type == "f32" || type == "f64") && text.rfind("nan:", 0) == 0) {
      return nan_matches(text, got.bits, type == "f32");
    }
    if (type.ends_with("ref")) {
      if (!got.is_ref()) return false;
      if (text == "null") return got.is_null();
      if (got.is_null()) return false;
      const RefInfo info = inspect_ref(got);
      if (text.empty()) {
        // A bare pattern (ref.struct, ref.i31, ...) names the kind of reference only.
        if (type == "structref") return info.kind == RefKind::Struct;
        if (type == "arrayref") return info.kind == RefKind::Array;
        if (type == "i31ref") return info.kind == RefKind::I31;
        if (type == "eqref") return info.kind == RefKind::I31 || info.kind == RefKind::Struct || info.kind == RefKind::Array;
        if (type == "funcref") return info.kind == RefKind::Func;
        // Other reference types without a value, such as externref, accept any non-null reference.
        return true;
      }
      if (type == "i31ref") {
        // Compares modulo 2^31, so signed and unsigned spellings agree: -1 against "2147483647"
        // differs by -2147483648, whose low 31 bits are zero.
        return info.kind == RefKind::I31 && ((static_cast<std::int64_t>(info.i31) - std::stoll(text)) & 0x7fffffff) == 0;
      }
      // Host references are boxed as value + 1 so that reference 0 is not null.
      if (info.kind == RefKind::Host || info.kind == RefKind::Extern) return info.host == std::stoull(text) + 1;
      return got.bits == std::stoull(text) + 1;
    }
    const Value want = parse_value(expected);
    if (got.kind != want.kind) return false;
    return got.bits == want.bits;
  }

  // Runs an invoke or get action.
  std::expected<CallResult, std::string> act(const nlohmann::json& action) {
    Instance* inst = current;
    if (action.contains("module")) {
      const std::string name = action["module"].get<std::string>();
      // A $name takes precedence over a registered name with the same spelling.
      auto it = named.find(name);
      if (it == named.end()) {
        auto r = registered.find(name);
        if (r == registered.end()) return std::unexpected("unknown module " + name);
        inst = r->second;
      } else {
        inst = it->second;
      }
    }
    if (inst == nullptr) return std::unexpected("no module");
    const std::string field = action.value("field", "");
    if (action.value("type", "") == "get") {
      GlobalInst* g = inst->export_global(field);
      if (g == nullptr) return std::unexpected("no global " + field);
      // A global read is wrapped as a call result so that run can treat both actions alike. The
      // kind keeps its default, which run compares with OutcomeKind::Value.
      CallResult r;
      r.values.push_back(g->get());
      return r;
    }
    FuncInst* f = inst->export_func(field);
    if (f == nullptr) return std::unexpected("no function " + field);
    std::vector<Value> args;
    for (const auto& a : action["args"]) args.push_back(parse_value(a));
    return call(store, f, args);
  }

  void fail(const wasm::testing::SpecCommand& cmd, const std::string& why) {
    // Keeps the first 20 messages and one "..." for the rest, so a badly broken script can't flood
    // the report.
    if (failures.size() < 20) failures.push_back("line " + std::to_string(cmd.line) + " " + cmd.type + ": " + why);
    else if (failures.size() == 20) failures.push_back("...");
  }

  // A handled command either adds one to passed or records one failure and returns early. Other
  // command types change neither.
  void run(const wasm::testing::SpecCommand& cmd) {
    const auto& raw = cmd.raw;
    if (cmd.type == "module") {
      auto inst = load(cmd);
      if (!inst) {
        current = nullptr;
        return fail(cmd, inst.error());
      }
      current = *inst;
      if (!cmd.name.empty()) named[cmd.name] = current;
      ++passed;
    } else if (cmd.type == "register") {
      Instance* inst = current;
      // The count check keeps operator[] from inserting a null entry for an unknown name.
      if (!cmd.name.empty()) inst = named.count(cmd.name) ? named[cmd.name] : nullptr;
      if (inst == nullptr) return fail(cmd, "nothing to register");
      registered[raw.value("as", "")] = inst;
      ++passed;
    } else if (cmd.type == "action") {
      auto r = act(raw["action"]);
      if (!r) return fail(cmd, r.error());
      if (r->kind != OutcomeKind::Value) return fail(cmd, "stopped: " + r->trap.message);
      ++passed;
    } else if (cmd.type == "assert_return") {
      auto r = act(raw["action"]);
      if (!r) return fail(cmd, r.error());
      if (r->kind != OutcomeKind::Value) return fail(cmd, "stopped: " + r->trap.message);
      const auto& expected = raw["expected"];
      // Must precede the loop, which indexes the results by the expected position.
      if (expected.size() != r->values.size()) return fail(cmd, "wrong number of results");
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // Either form of an alternative list ("either" results) is accepted.
        if (expected[i].value("type", "") == "either") {
          bool any = false;
          for (const auto& alt : expected[i]["values"]) any = any || matches(alt, r->values[i]);
          if (!any) return fail(cmd, "result " + std::to_string(i) + " matches no alternative");
          continue;
        }
        if (!matches(expected[i], r->values[i])) {
          return fail(cmd, "result " + std::to_string(i) + " is " + to_string(r->values[i]) + ", expected " +
                               expected[i].dump());
        }
      }
      ++passed;
    } else if (cmd.type == "assert_trap" || cmd.type == "assert_exhaustion") {
      if (raw.contains("action")) {
        auto r = act(raw["action"]);
        if (!r) return fail(cmd, r.error());
        if (r->kind != OutcomeKind::Trap) return fail(cmd, "did not trap");
        // Either message may be a prefix of the other: "out of bounds" and "out of bounds memory
        // access" match both ways round.
        if (r->trap.message.rfind(cmd.text, 0) != 0 && cmd.text.rfind(r->trap.message, 0) != 0) {
          return fail(cmd, "trapped with \"" + r->trap.message + "\", expected \"" + cmd.text + "\"");
        }
      } else {
        // Without an action, the module itself must fail to load. current is not touched, so later
        // actions still reach the previous module.
        auto inst = load(cmd);
        if (inst) return fail(cmd, "instantiated");
        if (inst.error().rfind(cmd.text, 0) != 0) return fail(cmd, "failed with " + inst.error());
      }
      ++passed;
    } else if (cmd.type == "assert_exception") {
      auto r = act(raw["action"]);
      if (!r) return fail(cmd, r.error());
      // An exception that leaves the call is reported as a trap outcome with its own kind, so both
      // are checked.
      if (r->kind != OutcomeKind::Trap || r->trap.kind != TrapKind::UncaughtException) {
        return fail(cmd, "no uncaught exception");
      }
      ++passed;
    } else if (cmd.type == "assert_unlinkable" || cmd.type == "assert_uninstantiable") {
      auto inst = load(cmd);
      if (inst) return fail(cmd, "instantiated");
      // The module must compile and fail only at import resolution or instantiation. The message
      // itself is not compared with the expected text.
      if (inst.error().rfind("compile:", 0) == 0) return fail(cmd, inst.error());
      ++passed;
    }
    // assert_invalid, assert_malformed: the front's business.
  }
};

}  // namespace wasm::testing
