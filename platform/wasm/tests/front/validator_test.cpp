#include "wasm/validator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures.h"
#include "wasm/decoder.h"
#include "wasm/instr_reader.h"
#include "support/testing/tools.h"

namespace wasm {
namespace {

TEST(Validator, RecordsTranslatorFacts) {
  auto wasm = testing::wat_module("facts", R"((module
  (func (param i32) (result i32)
    (block (result i32)
      (loop (result i32)
        (i32.add (i32.add (local.get 0) (i32.const 1)) (i32.mul (i32.const 2) (i32.const 3))))))
  (func))
)");
  if (!wasm) KELV_MISSING_TOOL("wat2wasm");
  auto m = decode_and_validate(*wasm);
  ASSERT_TRUE(m) << m.error().display();
  // local.get, i32.const, add -> 1; then 2, 3 -> 3 values at the peak.
  EXPECT_EQ(m->codes[0].max_stack, 3u);
  EXPECT_EQ(m->codes[0].max_control, 3u);  // function, block, loop
  EXPECT_EQ(m->codes[1].max_stack, 0u);
  EXPECT_EQ(m->codes[1].max_control, 1u);
}

TEST(Validator, ErrorsNameTheFunction) {
  struct Case {
    const char* wat;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"(module (func (result i32) i64.const 0))", "type mismatch"},
      {"(module (func (local.get 3) drop))", "unknown local"},
      {"(module (memory 1) (func (drop (i32.load align=8 (i32.const 0)))))",
       "alignment must not be larger than natural"},
      {"(module (func (export \"a\")) (func (export \"a\")))", "duplicate export name"},
      {"(module (global i32 (i32.const 1) (i32.const 1) (i32.add)) (global i32 (i32.const 0)))", ""},
      {"(module (table 1 funcref) (func $f) (func (drop (ref.func $f))))", "undeclared function reference"},
      {"(module (func (param i32) (br_table 0 1 (local.get 0))))", "unknown label"},
      {"(module (func (drop (i8x16.extract_lane_s 16 (v128.const i64x2 0 0)))))", "invalid lane index"},
  };
  for (const Case& c : cases) {
    auto wasm = testing::wat_module("case", c.wat);
    if (!wasm) continue;  // wat2wasm refuses some of them itself
    auto m = decode_and_validate(*wasm);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(m) << c.wat << ": " << m.error().display();
      continue;
    }
    ASSERT_FALSE(m) << c.wat;
    EXPECT_EQ(m.error().code(), FrontErrorCode::Invalid) << m.error().display();
    EXPECT_TRUE(m.error().display().starts_with(c.message)) << m.error().display();
  }
}

TEST(InstrReader, VectorImmediatesAndPrefixes) {
  auto wasm = testing::wat_module("instrs", R"((module
  (memory 1) (memory 1)
  (tag $e (param i32))
  (func (param i32) (result i32)
    (block $a (block $b (br_table $a $b $a (local.get 0))))
    (drop (i32.load 1 offset=12 (i32.const 0)))
    (drop (v128.const i8x16 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16))
    (i32.trunc_sat_f32_s (f32.const 1))))
)");
  if (!wasm) KELV_MISSING_TOOL("wat2wasm");
  auto m = decode_and_validate(*wasm);
  ASSERT_TRUE(m) << m.error().display();
  InstrReader ir(Reader(m->span(m->codes[0].expr), m->codes[0].expr.offset), Features{});
  Instr in;
  bool saw_table = false, saw_try = true, saw_load = false, saw_v128 = false, saw_sat = false;
  while (!ir.at_end()) {
    ASSERT_TRUE(ir.next(in));
    switch (in.op) {
      case Op::BrTable: {
        saw_table = true;
        LabelIter it(in);
        std::vector<std::uint32_t> labels;
        while (!it.done()) labels.push_back(it.next().value());
        EXPECT_EQ(labels, (std::vector<std::uint32_t>{1, 0}));
        EXPECT_EQ(in.a, 1u);
        break;
      }
      case Op::TryTable: {
        saw_try = true;
        CatchIter it(in);
        auto c0 = it.next().value();
        auto c1 = it.next().value();
        EXPECT_TRUE(it.done());
        EXPECT_EQ(c0.kind, CatchKind::Catch);
        EXPECT_EQ(c1.kind, CatchKind::CatchAll);
        EXPECT_EQ(c1.label, 1u);
        EXPECT_EQ(in.block.kind, BlockType::Kind::Value);
        break;
      }
      case Op::I32Load:
        saw_load = true;
        EXPECT_EQ(in.mem.memory, 1u);
        EXPECT_EQ(in.mem.offset, 12u);
        EXPECT_EQ(in.mem.align, 2u);
        break;
      case Op::V128Const:
        saw_v128 = true;
        EXPECT_EQ(in.v128[0], 1);
        EXPECT_EQ(in.v128[15], 16);
        break;
      case Op::I32TruncSatF32S: saw_sat = true; break;
      default: break;
    }
  }
  EXPECT_TRUE(saw_table && saw_try && saw_load && saw_v128 && saw_sat);
  EXPECT_EQ(op_name(Op::I32x4RelaxedDotI8x16I7x16AddS), "i32x4.relaxed_dot_i8x16_i7x16_add_s");
  EXPECT_EQ(op_info(Op::V128Load64Lane).imm, ImmKind::MemLane);
}

TEST(Validator, TableInitialisersSeeOnlyImportedGlobals) {
  // (global $g funcref (ref.null func)) (table 10 funcref (global.get $g)): the table section
  // comes first, so $g is not visible to it.
  const std::vector<std::uint8_t> bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
                                           0x04, 0x09, 0x01, 0x40, 0x00, 0x70, 0x00, 0x0a, 0x23, 0x00, 0x0b,
                                           0x06, 0x06, 0x01, 0x70, 0x00, 0xd0, 0x70, 0x0b};
  auto m = decode_and_validate(bytes);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().display().starts_with("unknown global")) << m.error().display();
}

TEST(Validator, TypedFunctionReferencesWhenSwitchedOn) {
  Features refs;
  refs.function_references = true;
  // Two self-recursive function types of the same shape are one type: f1 may pass its (ref $t1)
  // to f2 which takes (ref $t2).
  const std::vector<std::uint8_t> equivalent = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x17, 0x04, 0x60, 0x02, 0x7f, 0x64,
      0x00, 0x00, 0x60, 0x02, 0x7f, 0x64, 0x01, 0x00, 0x60, 0x01, 0x64, 0x00, 0x00, 0x60, 0x01,
      0x64, 0x01, 0x00, 0x03, 0x03, 0x02, 0x02, 0x03, 0x0a, 0x0f, 0x02, 0x06, 0x00, 0x20, 0x00,
      0x10, 0x01, 0x0b, 0x06, 0x00, 0x20, 0x00, 0x10, 0x00, 0x0b};
  auto ok = decode_and_validate(equivalent, refs);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->type_canon[0], ok->type_canon[1]);
  EXPECT_NE(ok->type_canon[0], ok->type_canon[2]);
  // Off by default: the same module is refused as unsupported, not as invalid.
  auto off = decode_and_validate(equivalent);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code(), FrontErrorCode::Unsupported);

  // A type may not refer forward outside its recursion group.
  const std::vector<std::uint8_t> forward = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0b, 0x02,
                                             0x60, 0x01, 0x64, 0x01, 0x00, 0x60, 0x01, 0x64, 0x00, 0x00};
  auto fwd = decode_and_validate(forward, refs);
  ASSERT_FALSE(fwd);
  EXPECT_TRUE(fwd.error().display().starts_with("unknown type")) << fwd.error().display();

  // (local $x (ref extern)) read before it is set.
  const std::vector<std::uint8_t> uninit = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04,
                                            0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x0a, 0x0a,
                                            0x01, 0x08, 0x01, 0x01, 0x64, 0x6f, 0x20, 0x00, 0x1a, 0x0b};
  auto un = decode_and_validate(uninit, refs);
  ASSERT_FALSE(un);
  EXPECT_TRUE(un.error().display().starts_with("uninitialized local")) << un.error().display();
}

TEST(Validator, GcWhenSwitchedOn) {
  Features gc;
  gc.gc = true;
  gc.function_references = true;
  // $q <: $p (width subtyping), struct.new $q then struct.get $q 0.
  const std::vector<std::uint8_t> good = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x14, 0x03, 0x50, 0x00, 0x5f, 0x01, 0x7f, 0x00,
      0x50, 0x01, 0x00, 0x5f, 0x02, 0x7f, 0x00, 0x7e, 0x01, 0x60, 0x00, 0x01, 0x7f, 0x03, 0x02, 0x01, 0x02,
      0x0a, 0x0f, 0x01, 0x0d, 0x00, 0x41, 0x01, 0x42, 0x02, 0xfb, 0x00, 0x01, 0xfb, 0x02, 0x01, 0x00, 0x0b};
  auto ok = decode_and_validate(good, gc);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->types[1].supertypes, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(decode_and_validate(good).has_value());  // GC is off by default

  // struct.set of an immutable field.
  const std::vector<std::uint8_t> immutable = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0a, 0x02, 0x5f, 0x01, 0x7f, 0x00, 0x60, 0x01,
      0x64, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01, 0x0a, 0x0c, 0x01, 0x0a, 0x00, 0x20, 0x00, 0x41, 0x01, 0xfb,
      0x05, 0x00, 0x00, 0x0b};
  auto bad = decode_and_validate(immutable, gc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("immutable field")) << bad.error().display();
}

TEST(Validator, TryTableCatchClauses) {
  // Written by hand: the text tools installed here predate try_table.
  auto module = [](std::uint8_t clause_kind) {
    return std::vector<std::uint8_t>{
        0, 'a', 's', 'm', 1, 0, 0, 0,
        0x01, 0x09, 0x02, 0x60, 0x00, 0x01, 0x7f, 0x60, 0x01, 0x7f, 0x00,  // [] -> [i32], [i32] -> []
        0x03, 0x02, 0x01, 0x00,                                            // one function of type 0
        0x0d, 0x03, 0x01, 0x00, 0x01,                                      // tag of type 1
        0x0a, 0x0d, 0x01, 0x0b,                                            // code: one body of 11 bytes
        0x00, 0x1f, 0x7f, 0x01, clause_kind, 0x00, 0x00,  // try_table (result i32) (catch 0 0)
        0x41, 0x01, 0x0b, 0x0b};
  };
  auto ok = decode_and_validate(module(0x00));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->codes[0].max_control, 2u);
  // catch_ref hands [i32 exnref] to a label that takes [i32].
  auto bad = decode_and_validate(module(0x01));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("type mismatch")) << bad.error().display();
  // A clause kind beyond catch_all_ref is malformed.
  auto malformed_kind = decode_and_validate(module(0x04));
  ASSERT_FALSE(malformed_kind);
  EXPECT_EQ(malformed_kind.error().code(), FrontErrorCode::Malformed);
}

// Large modules have their bodies validated by several threads; the outcome must be the one of
// validating them in order: the error of the lowest-index invalid body, word for word.
enum class Fault { None, TypeMismatch, UnknownLocal, IllegalOpcode };

struct BuiltModule {
  std::vector<std::uint8_t> bytes;
  std::map<std::uint32_t, std::size_t> fault_at;  // function index -> offset of its faulty instruction
};

void put_leb(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v != 0 ? b | 0x80 : b);
  } while (v != 0);
}

// `n` functions of type [] -> [], each body 48 times `i32.const 0 drop` (about 150 bytes), the
// bodies named in `faults` with one faulty instruction after the first ten pairs.
BuiltModule build_module(std::uint32_t n, const std::map<std::uint32_t, Fault>& faults) {
  std::vector<std::uint8_t> code;
  std::map<std::uint32_t, std::size_t> fault_in_code;
  put_leb(code, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> body{0x00};  // no locals
    for (int k = 0; k < 48; ++k) {
      if (k == 10 && faults.contains(i)) {
        const Fault f = faults.at(i);
        if (f == Fault::TypeMismatch) body.insert(body.end(), {0x42, 0x00});  // i64.const 0
        fault_in_code[i] = body.size();  // relative to the body for now
        if (f == Fault::TypeMismatch) body.insert(body.end(), {0x45, 0x1a});        // i32.eqz of an i64
        if (f == Fault::UnknownLocal) body.insert(body.end(), {0x20, 0x05, 0x1a});  // local.get 5
        if (f == Fault::IllegalOpcode) body.push_back(0xff);
      }
      body.insert(body.end(), {0x41, 0x00, 0x1a});
    }
    body.push_back(0x0b);
    std::vector<std::uint8_t> size;
    put_leb(size, static_cast<std::uint32_t>(body.size()));
    if (fault_in_code.contains(i)) fault_in_code[i] += code.size() + size.size();
    code.insert(code.end(), size.begin(), size.end());
    code.insert(code.end(), body.begin(), body.end());
  }
  BuiltModule m;
  m.bytes = {0, 'a', 's', 'm', 1, 0, 0, 0, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00};  // type 0: [] -> []
  std::vector<std::uint8_t> funcs;
  put_leb(funcs, n);
  funcs.insert(funcs.end(), n, 0x00);
  m.bytes.push_back(0x03);
  put_leb(m.bytes, static_cast<std::uint32_t>(funcs.size()));
  m.bytes.insert(m.bytes.end(), funcs.begin(), funcs.end());
  m.bytes.push_back(0x0a);
  put_leb(m.bytes, static_cast<std::uint32_t>(code.size()));
  const std::size_t base = m.bytes.size();
  m.bytes.insert(m.bytes.end(), code.begin(), code.end());
  for (auto [i, at] : fault_in_code) m.fault_at[i] = base + at;
  return m;
}

TEST(Validator, ManyBodiesReportTheLowestInvalidOneAsInOrder) {
  struct Case {
    std::uint32_t funcs;
    std::map<std::uint32_t, Fault> faults;
    std::uint32_t reported;  // the lowest faulty index
  };
  // 2400 bodies are about 350 KB of code: validated by several threads. 20 are validated in order,
  // and must read the same.
  const std::vector<Case> cases = {
      {2400, {{2000, Fault::TypeMismatch}}, 2000},
      {2400, {{700, Fault::UnknownLocal}, {1500, Fault::TypeMismatch}, {2399, Fault::IllegalOpcode}}, 700},
      {2400, {{1800, Fault::TypeMismatch}, {1200, Fault::IllegalOpcode}}, 1200},
      {2400, {{2398, Fault::UnknownLocal}, {3, Fault::TypeMismatch}}, 3},
      {2400, {{2399, Fault::TypeMismatch}}, 2399},
      {20, {{12, Fault::UnknownLocal}, {7, Fault::TypeMismatch}}, 7},
  };
  for (const Case& c : cases) {
    const BuiltModule m = build_module(c.funcs, c.faults);
    const Fault fault = c.faults.at(c.reported);
    const std::string at = fmt::format(" at offset {:#x}", m.fault_at.at(c.reported));
    const std::string in = fmt::format(" in function {}", c.reported);
    const std::string expected = fault == Fault::TypeMismatch   ? "type mismatch: expected i32, found i64" + in + at
                                 : fault == Fault::UnknownLocal ? "unknown local 5" + in + at
                                                                : "illegal opcode ff" + at;
    // Several runs: which thread meets which body first changes, the answer must not.
    for (int run = 0; run < 3; ++run) {
      auto r = decode_and_validate(m.bytes);
      ASSERT_FALSE(r) << c.reported;
      EXPECT_EQ(r.error().display(), expected);
      EXPECT_EQ(r.error().code(), fault == Fault::IllegalOpcode ? FrontErrorCode::Malformed : FrontErrorCode::Invalid);
    }
  }
  // Without faults, every body gets its facts.
  auto ok = decode_and_validate(build_module(2400, {}).bytes);
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->codes.size(), 2400u);
  for (const Code& code : ok->codes) {
    EXPECT_EQ(code.max_stack, 1u);
    EXPECT_EQ(code.max_control, 1u);
  }
}

}  // namespace
}  // namespace wasm
