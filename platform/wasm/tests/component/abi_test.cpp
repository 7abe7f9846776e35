// The canonical ABI against a real guest memory and realloc: every value type round-trips
// through linear memory and through flat core values; malformed guest data traps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "../exec/wat_helper.h"
#include "component/internal.h"
#include "fixtures.h"
#include "wasm/component.h"
#include "wasm/text/reader.h"

namespace wasm::component {
namespace {

// The message of the ABI trap `f` raises, or "" when it raises none.
template <class F>
std::string trap_of(F f) {
  // AbiTrap is the one exception type caught here, so anything else `f` throws escapes to gtest
  // and fails the test. The value `f` returns is dropped.
  try {
    f();
  } catch (const AbiTrap& t) {
    return t.trap.message;
  }
  // A caller that looks for a substring in this empty text gets npos, so a test that expects a
  // trap fails when none is raised.
  return "";
}

// A guest with a memory and a bump allocator as realloc.
const char* kGuest = R"((module
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 1024))
  (func (export "realloc") (param i32 i32 i32 i32) (result i32)
    (local $p i32)
    global.get $next
    local.get 2
    i32.add
    i32.const 1
    i32.sub
    i32.const 0
    local.get 2
    i32.sub
    i32.and
    local.tee $p
    local.get 3
    i32.add
    global.set $next
    local.get $p)
))";

// Gives each test a fresh store, guest instance and instance state, so allocations start at 1024
// again and no handle carries over from another test. cx points at the members st and opts; a test
// that wants another encoding copies opts and builds a second AbiCx over the same st. The two
// helpers send a value out and back, one through linear memory and one through flat core values,
// and leave the comparison to the caller.
struct Abi : ::testing::Test {
  void SetUp() override {
    auto bytes = wasm::test_support::wat(kGuest);
    // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so the tests can
    // use the memory and realloc without checking them again.
    ASSERT_FALSE(bytes.empty()) << "wat2wasm unavailable";
    auto m = wasm::compile_module(bytes);
    ASSERT_TRUE(m);
    auto inst = wasm::instantiate(store, *m, {});
    ASSERT_TRUE(inst);
    opts.memory = (*inst)->export_memory("memory");
    opts.realloc = (*inst)->export_func("realloc");
    st.store = &store;
    cx = AbiCx{&st, &opts, &st};
  }
  Val memory_round_trip(const Val& v, const Type& t) {
    std::vector<std::uint64_t> flat;
    // Allocate through the guest's realloc like a lowering would.
    const wasm::Value args[] = {wasm::Value::i32(0), wasm::Value::i32(0), wasm::Value::i32(abi_align(t)),
                                wasm::Value::i32(abi_size(t))};
    // The guest takes old pointer, old size, alignment and new size, and ignores the first two, so
    // nothing is freed or copied. It rounds the next free address up with (next + align - 1) &
    // -align: from 1030 with alignment 8 that is 1037 & -8 = 1032, and next moves on to 1032 plus
    // the size.
    auto r = wasm::call(store, opts.realloc, args);
    const std::uint32_t p = r.values[0].as_i32();
    // The block at p has room for the value's own abi_size bytes. The contents of a string or list
    // lie elsewhere in guest memory, and p then holds their address and length.
    store_value(cx, v, t, p);
    return load_value(cx, t, p);
  }
  Val flat_round_trip(const Val& v, const Type& t) {
    std::vector<std::uint64_t> flat;
    lower_flat_value(cx, v, t, flat);
    std::vector<wasm::Value::Kind> kinds;
    flatten(t, kinds);
    // Lowering must fill as many slots as flatten declares, unused variant slots included, or the
    // values would not fit the core signature built from the same type.
    EXPECT_EQ(flat.size(), kinds.size());
    // Lifting reads from flat[i] on and moves i past the slots of the value, so i has to start at
    // the value's first slot.
    std::size_t i = 0;
    return lift_flat_value(cx, t, flat, i);
  }

  wasm::Store store;
  ResolvedOptions opts;
  InstanceState st;
  AbiCx cx;
};

TEST_F(Abi, EveryValueTypeRoundTrips) {
  // The own and borrow types below are made from the address of res, so it has to outlive them.
  ResourceType res;
  res.name = "connection";
  res.host = true;
  using P = ValKind;
  // The i64 and f64 payloads share one flat slot, which makes that slot an i64 and sends a float64
  // through it as its bit pattern. In the next type, a nullptr marks a case that has no payload.
  const TypePtr number = Type::variant({{"signed64", Type::prim(P::S64)}, {"unsigned64", Type::prim(P::U64)}, {"float64", Type::prim(P::F64)}});
  const TypePtr value = Type::variant({{"null", nullptr}, {"boolean", Type::prim(P::Bool)}, {"number", number},
                                       {"str", Type::prim(P::String)}, {"array", Type::prim(P::String)}, {"object", Type::prim(P::String)}});
  const TypePtr column = Type::record({{"name", Type::prim(P::String)}, {"data-type", Type::enum_({"null", "boolean", "number", "str", "array", "object"})}});
  const TypePtr query_result = Type::record({{"columns", Type::list(column)}, {"rows", Type::list(Type::list(value))}});
  std::vector<std::string> many_flags;
  for (int i = 0; i < 40; ++i) many_flags.push_back("f" + std::to_string(i));
  // Forty flags need two 32-bit words. Bit 0 falls in the first word, and 33 and 39 are bits 1 and
  // 7 of the second, so swapped or dropped words change the result.
  std::vector<bool> bits(40);
  bits[0] = bits[33] = bits[39] = true;

  struct Case {
    TypePtr type;
    Val value;
  };
  // Integers sit at the ends of their ranges, where a wrong width or sign extension shows, and the
  // floats are exact in binary, so == is enough. A variant or enum value is given by case index:
  // in `value`, variant(2, variant(1, 99)) is a "number" holding an "unsigned64". The byte string
  // passes its length, 8, because it begins with a NUL that would otherwise end it.
  const std::vector<Case> cases = {
      {Type::prim(P::Bool), Val::boolean(true)},
      {Type::prim(P::S8), Val::s8(-128)},
      {Type::prim(P::U8), Val::u8(255)},
      {Type::prim(P::S16), Val::s16(-32768)},
      {Type::prim(P::U16), Val::u16(65535)},
      {Type::prim(P::S32), Val::s32(-2147483647 - 1)},
      {Type::prim(P::U32), Val::u32(4294967295u)},
      {Type::prim(P::S64), Val::s64(INT64_MIN)},
      {Type::prim(P::U64), Val::u64(UINT64_MAX)},
      {Type::prim(P::F32), Val::f32(1.5f)},
      {Type::prim(P::F64), Val::f64(-2.25)},
      {Type::prim(P::Char), Val::character(U'\U0001F600')},
      {Type::prim(P::String), Val::string("héllo wörld ✓ \xF0\x9F\x98\x80")},
      {Type::list(Type::prim(P::U16)), Val::list({Val::u16(1), Val::u16(2), Val::u16(3)})},
      {Type::list(Type::prim(P::U8)), Val::bytes(std::string("\x00\xff bytes", 8))},
      {Type::tuple({Type::prim(P::U8), Type::prim(P::U64), Type::prim(P::String)}), Val::tuple({Val::u8(7), Val::u64(1ull << 40), Val::string("x")})},
      {Type::option(Type::prim(P::String)), Val::some(Val::string("some"))},
      {Type::option(Type::prim(P::String)), Val::none()},
      {Type::result(Type::prim(P::U64), Type::prim(P::String)), Val::err(Val::string("bad"))},
      {Type::result(nullptr, nullptr), Val::ok()},
      {Type::flags({"a", "b", "c"}), Val::flags({true, false, true})},
      {Type::flags(many_flags), Val::flags(bits)},
      {number, Val::variant(2, Val::f64(3.5))},
      {number, Val::variant(0, Val::s64(-5))},
      {value, Val::variant(2, Val::variant(1, Val::u64(99)))},
      {query_result, Val::record({Val::list({Val::record({Val::string("id"), Val::enum_(2)})}),
                                  Val::list({Val::list({Val::variant(0), Val::variant(3, Val::string("s")), Val::variant(1, Val::boolean(false))})})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(type_name(*c.type) + " " + to_string(c.value));
    EXPECT_EQ(memory_round_trip(c.value, *c.type), c.value);
    EXPECT_EQ(flat_round_trip(c.value, *c.type), c.value);
  }

  // Handles: an owned handle moves into the table and out again; a borrow leaves it there.
  const auto own = Type::own(&res);
  const auto borrow = Type::borrow(&res);
  std::vector<std::uint64_t> flat;
  // Lowering an own enters 42 in the handle table and puts the entry's index in flat. The lifts
  // below therefore start from an index and have to find 42 through the table.
  lower_flat_value(cx, Val::own(42), *own, flat);
  std::size_t i = 0;
  EXPECT_EQ(lift_flat_value(cx, *borrow, flat, i), Val::borrow(42));
  // Lent for the call: an own of the same handle in the same call traps.
  i = 0;
  EXPECT_EQ(trap_of([&] { lift_flat_value(cx, *own, flat, i); }), "cannot remove owned resource while borrowed");
  // Ends the loan that the borrow lift took. Without this the next lift would trap like the one
  // above, since a lent handle cannot be given away.
  release_lends(cx);  // the call returned
  i = 0;
  EXPECT_EQ(lift_flat_value(cx, *own, flat, i), Val::own(42));
  i = 0;
  // The own lift just before took the entry out of the table, so the same index now names nothing.
  EXPECT_NE(trap_of([&] { lift_flat_value(cx, *own, flat, i); }).find("unknown handle index"), std::string::npos);
}

// The flat count the type factories cache is what flattening the type gives, for every shape
// lifting and lowering skip unused variant slots by; past 32 bits it saturates.
TEST(AbiFlatCount, MatchesFlatteningAndSaturates) {
  using P = ValKind;
  // Thirty-three is the first count that no longer fits one 32-bit word, so these flags take two
  // slots.
  std::vector<std::string> flags33;
  for (int i = 0; i < 33; ++i) flags33.push_back("f" + std::to_string(i));
  const TypePtr str = Type::prim(P::String);
  // The slot count is one for the discriminant plus the widest case: "a" needs 1, "b" needs 2 + 1
  // = 3 and "c" needs 0, which gives 4.
  const TypePtr inner = Type::variant({{"a", Type::prim(P::U8)}, {"b", Type::tuple({str, Type::prim(P::F64)})}, {"c", nullptr}});
  struct Case {
    TypePtr type;
    std::uint32_t flat;
  };
  // Records and tuples add their fields up, while variants, options and results take one slot plus
  // their widest case. The last row is 4 for `inner` plus 1 + 4 for the option around it, so 9. A
  // list is a pointer and a length, 2 slots, however wide its element is.
  const std::vector<Case> cases = {
      {Type::prim(P::U32), 1},
      {Type::prim(P::F64), 1},
      {str, 2},
      {Type::list(Type::tuple({str, str, str})), 2},
      {Type::record({}), 0},
      {Type::tuple({Type::prim(P::U8), str, Type::prim(P::S64)}), 4},
      {Type::flags({}), 0},
      {Type::flags({"a"}), 1},
      {Type::flags(flags33), 2},
      {Type::enum_({"x", "y", "z"}), 1},
      {Type::option(str), 3},
      {Type::option(Type::option(Type::prim(P::U8))), 3},
      {Type::result(nullptr, nullptr), 1},
      {Type::result(Type::prim(P::U64), Type::tuple({str, Type::prim(P::U32)})), 4},
      {Type::variant({{"none", nullptr}}), 1},
      {inner, 4},
      {Type::variant({{"n", inner}, {"s", str}}), 5},
      {Type::record({{"v", inner}, {"o", Type::option(inner)}}), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(type_name(*c.type));
    std::vector<wasm::Value::Kind> kinds;
    flatten(*c.type, kinds);
    EXPECT_EQ(kinds.size(), c.flat);
    // Both counts are held against the number written in the table, so an error that flatten and
    // the cached count had in common would still show.
    EXPECT_EQ(abi_flat_count(*c.type), c.flat);
  }
  // Records of two of the record before double each level: 2^40 values saturate, and a variant
  // holding one stays saturated rather than wrapping.
  TypePtr wide = Type::prim(P::U32);
  // Level n stands for 2^n values, so a plain 32-bit count would reach 2^32 at level 32 and wrap
  // to 0. Just the cached count is checked on these types, as a list of 2^40 kinds would be far
  // too large to build.
  for (int level = 0; level < 40; ++level) wide = Type::record({{"a", wide}, {"b", wide}});
  EXPECT_EQ(abi_flat_count(*wide), kMaxFlatCount);
  EXPECT_EQ(abi_flat_count(*Type::option(wide)), kMaxFlatCount);
  EXPECT_EQ(abi_flat_count(*Type::tuple({wide, wide})), kMaxFlatCount);
}

// A variant's unused slots are skipped whichever case it holds: what follows it in a tuple lifts
// from its own slot.
TEST_F(Abi, ValuesAfterAVariantLiftFromTheirOwnSlots) {
  using P = ValKind;
  // One discriminant slot and two payload slots, as the widest case is a string. "small" leaves
  // the last slot unused and "empty" leaves both.
  const TypePtr v = Type::variant({{"small", Type::prim(P::U8)}, {"text", Type::prim(P::String)}, {"empty", nullptr}});
  // The slots are 0 to 2 for v, 3 for the u32, 4 to 7 for the option (its own discriminant and
  // then v again) and 8 for the u64.
  const TypePtr t = Type::tuple({v, Type::prim(P::U32), Type::option(v), Type::prim(P::U64)});
  for (const Val& first : {Val::variant(0, Val::u8(7)), Val::variant(1, Val::string("abc")), Val::variant(2)}) {
    const Val value = Val::tuple({first, Val::u32(0xdeadbeef), Val::some(first), Val::u64(1ull << 60)});
    SCOPED_TRACE(to_string(value));
    std::vector<std::uint64_t> flat;
    lower_flat_value(cx, value, *t, flat);
    EXPECT_EQ(flat.size(), 3u + 1u + 4u + 1u);
    // Slot 3 holds the u32 even when the variant before it used fewer than three slots, so
    // lowering has to fill the unused ones as well.
    EXPECT_EQ(flat[3], 0xdeadbeefu);
    EXPECT_EQ(flat.back(), 1ull << 60);
    std::size_t i = 0;
    EXPECT_EQ(lift_flat_value(cx, *t, flat, i), value);
    // A cursor that stopped short or ran past the end would mean that some variant's padding was
    // miscounted.
    EXPECT_EQ(i, flat.size());
  }
}

TEST_F(Abi, NanIsCanonicalised) {
  // The exponent bits are all ones and the quiet bit, 0x00400000, is clear, so this is a
  // signalling NaN that also carries payload bits. Both must be gone afterwards.
  const float nan32 = std::bit_cast<float>(0x7fa00001u);
  const Val v = flat_round_trip(Val::f32(nan32), *Type::prim(ValKind::F32));
  // The value is held in v.f as a 64-bit float, so it is narrowed before its bits are compared
  // with the 32-bit quiet NaN.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(v.f)), 0x7fc00000u);
  // These bits go straight into lifting with no lowering before it, so lifting alone has to
  // replace them. The sign bit is set here and clear in the expected result, so the sign is
  // dropped too.
  std::vector<std::uint64_t> flat = {0xfff0000000000001ull};
  std::size_t i = 0;
  const Val d = lift_flat_value(cx, *Type::prim(ValKind::F64), flat, i);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.f), 0x7ff8000000000000ull);
}

TEST_F(Abi, MalformedGuestDataTraps) {
  // The bytes are written straight into guest memory at addresses below 1024, where the guest's
  // allocator starts, so they cannot collide with a block from realloc.
  std::uint8_t* mem = opts.memory->base;
  const auto size = opts.memory->size;
  struct Case {
    const char* name;
    TypePtr type;
    std::vector<std::uint64_t> flat;
    const char* message;
  };
  mem[100] = 0xff;  // invalid UTF-8
  mem[101] = 0xd8;
  mem[102] = 0x00;  // 0xd800: lone surrogate in UTF-16
  // Each row gives the flat values a guest would pass and part of the expected message. An option
  // has only the discriminants 0 and 1, so 2 is invalid. The string starts 2 bytes before the end
  // of memory and claims 4. The long list has an aligned pointer, so its size must be what traps:
  // 0x10000000 items of 8 bytes are 2 GiB against a single 64 KiB page. For the misaligned list,
  // address 2 is no multiple of 4.
  const std::vector<Case> cases = {
      {"bad discriminant", Type::option(Type::prim(ValKind::U8)), {2, 0}, "invalid variant discriminant"},
      {"string out of bounds", Type::prim(ValKind::String), {size - 2, 4}, "string pointer/length out of bounds of memory"},
      {"list out of bounds", Type::list(Type::prim(ValKind::U64)), {8, 0x10000000}, "out of bounds"},
      {"misaligned list", Type::list(Type::prim(ValKind::U32)), {2, 1}, "unaligned pointer"},
      {"bad UTF-8", Type::prim(ValKind::String), {100, 1}, "invalid utf-8 in a string"},
      // 0xd8 opens a two-byte sequence the string's end cuts short.
      {"cut UTF-8", Type::prim(ValKind::String), {101, 1}, "incomplete utf-8 byte sequence"},
      {"bad char", Type::prim(ValKind::Char), {0xd800}, "invalid `char` bit pattern"},
      {"invalid handle", Type::own(nullptr), {77}, "unknown handle index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    EXPECT_NE(trap_of([&] { lift_flat_value(cx, *c.type, c.flat, i); }).find(c.message), std::string::npos);
  }
  // The copy keeps the same memory and realloc and changes the encoding alone. cx16 points at this
  // copy, so the copy has to live until the lift below is done.
  ResolvedOptions utf16 = opts;
  utf16.encoding = StringEncoding::Utf16;
  AbiCx cx16{&st, &utf16, &st};
  // One UTF-16 unit at 100: 0xd800, a high surrogate with nothing after it.
  const std::vector<std::uint64_t> flat = {100, 1};
  // UTF-16 units are little-endian, so the bytes 00 d8 read as 0xd800. Address 100 is even, so the
  // alignment check passes and the surrogate check is reached.
  mem[100] = 0x00;
  mem[101] = 0xd8;
  std::size_t i = 0;
  EXPECT_NE(trap_of([&] { lift_flat_value(cx16, *Type::prim(ValKind::String), flat, i); }).find("surrogate"), std::string::npos);
}

TEST_F(Abi, StringEncodingsRoundTrip) {
  for (auto enc : {StringEncoding::Utf8, StringEncoding::Utf16, StringEncoding::Latin1Utf16}) {
    ResolvedOptions o = opts;
    o.encoding = enc;
    AbiCx c{&st, &o, &st};
    // The strings cover no characters, plain ASCII, text that fits latin-1 and text that does not,
    // the last with a character outside the 16-bit range that takes a surrogate pair in UTF-16.
    for (const std::string s : {"", "plain", "café", "日本語 \xF0\x9F\x98\x80"}) {
      std::vector<std::uint64_t> flat;
      lower_flat_value(c, Val::string(s), *Type::prim(ValKind::String), flat);
      if (enc == StringEncoding::Latin1Utf16 && s == "café") {
        // The text is 5 bytes in UTF-8, but é is U+00E9 and fits one latin-1 byte, so the length
        // is 4.
        EXPECT_EQ(flat[1], 4u);  // latin-1, untagged
      }
      if (enc == StringEncoding::Latin1Utf16 && s.starts_with("日")) {
        // 日 lies above U+00FF, so the whole string switches to UTF-16. Bit 31 of the length marks
        // that form, and the bits below it count 16-bit units.
        EXPECT_NE(flat[1] & (1u << 31), 0u);  // UTF-16, tagged
      }
      std::size_t i = 0;
      // Val holds its text as UTF-8 whatever the guest's encoding, so the result compares directly
      // with s.
      EXPECT_EQ(lift_flat_value(c, *Type::prim(ValKind::String), flat, i).str, s);
    }
  }
}

TEST_F(Abi, TwoByteStringEncodingsNeedAlignedPointersInEitherForm) {
  // latin1+utf16 strings are 2-aligned whichever form they take; plain UTF-8 ones need not be.
  struct Case {
    StringEncoding enc;
    std::uint64_t tagged_len;
    bool traps;
  };
  const Case cases[] = {
      {StringEncoding::Latin1Utf16, 3, true},                  // latin-1 form
      {StringEncoding::Latin1Utf16, 1 | (1ull << 31), true},  // UTF-16 form
      {StringEncoding::Utf16, 1, true},
      {StringEncoding::Utf8, 3, false},
  };
  auto mem = opts.memory->view(0, 0x200).value();
  // The pointer 0x101 used below is odd. Filling in 'a' bytes makes the text itself valid in every
  // form, since even two of them read as one UTF-16 unit give U+6161, so the pointer is the only
  // thing left to object to.
  for (std::size_t k = 0; k < 8; ++k) mem[0x101 + k] = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tagged_len);
    ResolvedOptions o = opts;
    o.encoding = c.enc;
    AbiCx odd{&st, &o, &st};
    const std::vector<std::uint64_t> flat = {0x101, c.tagged_len};
    std::size_t i = 0;
    const std::string trap = trap_of([&] { lift_flat_value(odd, *Type::prim(ValKind::String), flat, i); });
    // One comparison covers both outcomes: the alignment message must be there when `traps` is set
    // and must be missing when it is not.
    EXPECT_EQ(trap.find("unaligned pointer") != std::string::npos, c.traps) << trap;
  }
}

// Canonical options may name a 64-bit memory: validation asks for i64 addresses (realloc,
// flattened strings) and such a lift instantiates.
TEST(Memory64Options, ValidateWithI64Addresses) {
  // Builds the component text: {0} is the address type in realloc's signature, {1} the parameters
  // of the core function and {2} the memory's address type, left empty for i32 because that is the
  // default.
  const auto component = [](const char* address, const char* core_params) {
    return fmt::format(R"((component
      (core module $m
        (memory (export "mem") {2} 1)
        (func (export "realloc") (param {0} {0} {0} {0}) (result {0}) unreachable)
        (func (export "f") (param {1})))
      (core instance $i (instantiate $m))
      (func (export "f") (param "s" string)
        (canon lift (core func $i "f") (memory $i "mem") (realloc (func $i "realloc")))))
    )", address, core_params, std::string_view(address) == "i64" ? "i64" : "");
  };
  struct Case {
    const char* address;      // of the memory and of realloc
    const char* core_params;  // of the lifted core function
    const char* refusal;      // by validation; nullptr: valid
  };
  // A string flattens to a pointer and a length of the memory's address type, so the core function
  // must take two i64 over a 64-bit memory and two i32 over a 32-bit one. The last two rows cross
  // them.
  const Case cases[] = {
      {"i64", "i64 i64", nullptr},
      {"i32", "i32 i32", nullptr},
      {"i64", "i32 i32", "do not match parameter types"},
      {"i32", "i64 i64", "do not match parameter types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + c.core_params);
    const auto bytes = wasm::text::read_component(component(c.address, c.core_params));
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto decoded = decode_component(*bytes);
    // The text reader accepts the mismatched components too, so the refusal has to come from
    // decode_component.
    if (c.refusal) {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().display().find(c.refusal), std::string::npos) << decoded.error().display();
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().display();
    wasm::Store store;
    // Instantiating runs neither core function, so a realloc whose body is just `unreachable` does
    // no harm here.
    EXPECT_NE(testing::instance_of(*bytes, store), nullptr);
  }
  // A realloc of 32-bit addresses beside a 64-bit memory is refused.
  const std::string mixed = std::string(component("i64", "i64 i64")).replace(
      component("i64", "i64 i64").find("(param i64 i64 i64 i64) (result i64)"), 37, "(param i32 i32 i32 i32) (result i32)");
  const auto bytes = wasm::text::read_component(mixed);
  ASSERT_TRUE(bytes) << bytes.error().display();
  // The core function still takes two i64, which suits the 64-bit memory, so realloc's signature
  // is the one thing left to refuse.
  const auto decoded = decode_component(*bytes);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().display().find("`realloc` uses a core function with an incorrect signature"), std::string::npos)
      << decoded.error().display();
}

// A guest memory of either address type with a bump allocator as realloc of that type.
std::string bump_guest(Addr a) {
  // The type name fills every {0} in the text, so addresses, arithmetic and the allocator's global
  // all have the same width. An i32 memory gets an empty {1}, as the text format needs no keyword
  // for it.
  const char* t = a == Addr::I64 ? "i64" : "i32";
  return fmt::format(R"((module
  (memory (export "memory") {1} 1)
  (global $next (mut {0}) ({0}.const 1024))
  (func (export "realloc") (param {0} {0} {0} {0}) (result {0})
    (local $p {0})
    global.get $next
    local.get 2
    {0}.add
    {0}.const 1
    {0}.sub
    {0}.const 0
    local.get 2
    {0}.sub
    {0}.and
    local.tee $p
    local.get 3
    {0}.add
    global.set $next
    local.get $p)
))", t, a == Addr::I64 ? "i64" : "");
}

// Turns a flattened type into text such as "i32 i64 i64", so a table row can state it as one
// string and a failure prints both sides legibly.
std::string kinds_text(const std::vector<wasm::Value::Kind>& kinds) {
  std::string s;
  for (const auto k : kinds) {
    if (!s.empty()) s += ' ';
    s += k == wasm::Value::Kind::I32 ? "i32" : k == wasm::Value::Kind::I64 ? "i64" : k == wasm::Value::Kind::F32 ? "f32" : "f64";
  }
  return s;
}

// The ABI over a 32-bit and a 64-bit memory: strings and lists hold pointer-sized words in memory
// and in flat values, realloc takes and gives the memory's address type.
struct AbiWidths : ::testing::TestWithParam<Addr> {
  void SetUp() override {
    auto bytes = wasm::text::read_module(bump_guest(GetParam()));
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto m = wasm::compile_module(*bytes);
    ASSERT_TRUE(m) << m.error().display();
    auto inst = wasm::instantiate(store, *m, {});
    ASSERT_TRUE(inst);
    opts.memory = (*inst)->export_memory("memory");
    opts.realloc = (*inst)->export_func("realloc");
    // Checks that the parameter really reached the guest's memory. Otherwise the wide run could
    // repeat the narrow one and still pass.
    ASSERT_EQ(addr_of(opts.memory), GetParam());
    st.store = &store;
    cx = AbiCx{&st, &opts, &st};
  }
  bool wide() const { return GetParam() == Addr::I64; }
  std::uint64_t alloc(const Type& t) {
    const auto word = [&](std::uint64_t v) { return wide() ? wasm::Value::i64(v) : wasm::Value::i32(static_cast<std::uint32_t>(v)); };
    // Alignment and size are asked for by address type because pointers count towards both: a
    // string takes 8 bytes aligned to 4 over a 32-bit memory, and 16 bytes aligned to 8 over a
    // 64-bit one.
    const wasm::Value args[] = {word(0), word(0), word(abi_align(t, GetParam())), word(abi_size(t, GetParam()))};
    auto r = wasm::call(store, opts.realloc, args);
    EXPECT_TRUE(r.ok());
    return r.values.at(0).bits;
  }
  std::uint64_t word_at(std::uint64_t p) {
    // Starts at zero because a 32-bit memory fills just the low four bytes below. There is no
    // bounds check, so p has to come from alloc or lie within such a block.
    std::uint64_t v = 0;
    std::memcpy(&v, opts.memory->base + p, wide() ? 8 : 4);
    return v;
  }

  wasm::Store store;
  ResolvedOptions opts;
  InstanceState st;
  AbiCx cx;
};

TEST_P(AbiWidths, EveryValueKindIsLaidOutByTheAddressTypeAndRoundTrips) {
  using P = ValKind;
  const TypePtr str = Type::prim(P::String);
  struct Layout {
    std::uint32_t size, align;
    const char* flat;
  };
  struct Case {
    TypePtr type;
    Val value;
    Layout narrow, wide;
  };
  // Take the record of a u8 and a string: the string starts at the next multiple of the pointer
  // size, so 4 + 8 = 12 bytes in the narrow form and 8 + 16 = 24 in the wide one. The result of
  // string or u64 is 16 bytes aligned to 8 even in the narrow form, because the u64 sets the
  // alignment; its first payload slot is shared by a pointer and a u64 and so becomes an i64,
  // while the length keeps its i32.
  const std::vector<Case> cases = {
      {Type::prim(P::U8), Val::u8(200), {1, 1, "i32"}, {1, 1, "i32"}},
      {Type::prim(P::S64), Val::s64(INT64_MIN), {8, 8, "i64"}, {8, 8, "i64"}},
      {Type::prim(P::F32), Val::f32(-0.5f), {4, 4, "f32"}, {4, 4, "f32"}},
      {Type::prim(P::Char), Val::character(U'\u2603'), {4, 4, "i32"}, {4, 4, "i32"}},
      {str, Val::string("snow ☃ man"), {8, 4, "i32 i32"}, {16, 8, "i64 i64"}},
      {Type::list(Type::prim(P::U16)), Val::list({Val::u16(1), Val::u16(65535)}), {8, 4, "i32 i32"}, {16, 8, "i64 i64"}},
      {Type::list(Type::prim(P::U8)), Val::bytes(std::string("\x00\x01\xff", 3)), {8, 4, "i32 i32"}, {16, 8, "i64 i64"}},
      {Type::list(str), Val::list({Val::string("a"), Val::string(""), Val::string("ccc")}), {8, 4, "i32 i32"}, {16, 8, "i64 i64"}},
      {Type::record({{"tag", Type::prim(P::U8)}, {"name", str}}), Val::record({Val::u8(9), Val::string("nine")}),
       {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::option(str), Val::some(Val::string("some")), {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::option(str), Val::none(), {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      // The payloads share slots: a u32 or an f32 beside a 64-bit pointer travels in an i64.
      {Type::variant({{"n", Type::prim(P::U32)}, {"s", str}}), Val::variant(0, Val::u32(0xfedcba98u)),
       {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::variant({{"f", Type::prim(P::F32)}, {"s", str}}), Val::variant(0, Val::f32(2.5f)),
       {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::variant({{"f", Type::prim(P::F32)}, {"s", str}}), Val::variant(1, Val::string("payload")),
       {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::result(str, Type::prim(P::U64)), Val::err(Val::u64(1ull << 63)), {16, 8, "i32 i64 i32"}, {24, 8, "i32 i64 i64"}},
      {Type::flags({"a", "b", "c"}), Val::flags({false, true, true}), {1, 1, "i32"}, {1, 1, "i32"}},
      {Type::tuple({Type::prim(P::U8), Type::list(Type::tuple({Type::prim(P::U64), str}))}),
       Val::tuple({Val::u8(1), Val::list({Val::tuple({Val::u64(7), Val::string("seven")}), Val::tuple({Val::u64(8), Val::string("eight")})})}),
       {12, 4, "i32 i32 i32"}, {24, 8, "i32 i64 i64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(type_name(*c.type) + " " + to_string(c.value));
    const Layout& want = wide() ? c.wide : c.narrow;
    EXPECT_EQ(abi_size(*c.type, GetParam()), want.size);
    EXPECT_EQ(abi_align(*c.type, GetParam()), want.align);
    std::vector<wasm::Value::Kind> kinds;
    flatten(*c.type, kinds, SIZE_MAX, GetParam());
    EXPECT_EQ(kinds_text(kinds), want.flat);

    // Each case gets a new block, so a value left behind by an earlier case cannot pass for this
    // one.
    const std::uint64_t p = alloc(*c.type);
    store_value(cx, c.value, *c.type, p);
    EXPECT_EQ(load_value(cx, *c.type, p), c.value);

    std::vector<std::uint64_t> flat;
    lower_flat_value(cx, c.value, *c.type, flat);
    EXPECT_EQ(flat.size(), kinds.size());
    std::size_t i = 0;
    EXPECT_EQ(lift_flat_value(cx, *c.type, flat, i), c.value);
    EXPECT_EQ(i, flat.size());
  }
}

TEST_P(AbiWidths, AStoredStringIsTwoWordsOfTheAddressType) {
  const TypePtr str = Type::prim(ValKind::String);
  const std::uint64_t p = alloc(*str);
  store_value(cx, Val::string("hello"), *str, p);
  // The address comes first and the length follows one pointer size later, at p + 4 or p + 8.
  const std::uint64_t begin = word_at(p), length = word_at(p + ptr_size(GetParam()));
  EXPECT_EQ(length, 5u);
  // An ASSERT, because the next line reads host memory at this address and a wrong pair of words
  // could lead it outside the guest's memory.
  ASSERT_LT(begin + length, opts.memory->size);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opts.memory->base + begin), length), "hello");
  // latin1+utf16 marks the UTF-16 form in the length's top bit: bit 31 or bit 63.
  ResolvedOptions o = opts;
  o.encoding = StringEncoding::Latin1Utf16;
  AbiCx c{&st, &o, &st};
  std::vector<std::uint64_t> flat;
  lower_flat_value(c, Val::string("☃"), *str, flat);
  ASSERT_EQ(flat.size(), 2u);
  // The snowman is U+2603, too high for latin-1, so it is stored as a single UTF-16 unit: length 1
  // with the tag bit set.
  EXPECT_EQ(flat[1], (wide() ? 1ull << 63 : 1ull << 31) | 1u);
  std::size_t i = 0;
  EXPECT_EQ(lift_flat_value(c, *str, flat, i).str, "☃");
}

TEST_P(AbiWidths, MalformedPointersAndLengthsTrap) {
  const std::uint64_t size = opts.memory->size;
  // This makes 0x100 the start of a valid one-character string, which the rows expected to lift
  // rely on. The byte after it is still zero, so the same place also reads as "x" in UTF-16.
  opts.memory->base[0x100] = 'x';
  struct Case {
    const char* name;
    TypePtr type;
    std::vector<std::uint64_t> flat;
    StringEncoding enc;
    const char* narrow;  // the trap over a 32-bit memory (nullptr: lifts)
    const char* wide;    // over a 64-bit one
  };
  const TypePtr str = Type::prim(ValKind::String);
  // A 32-bit memory uses the low 32 bits of each word. For the list of 2^62 items these are zero,
  // so it lifts as an empty list. Over a 64-bit memory 2^62 items of 8 bytes are 2^65 bytes, which
  // wraps to 0 in 64 bits, so the bounds check must not trust a plain product. In the last row
  // size / 2 units fill the whole memory, and starting at 0x100 they run 0x100 bytes past its end.
  const std::vector<Case> cases = {
      {"string past the end", str, {size - 2, 4}, StringEncoding::Utf8, "string pointer/length out of bounds", "string pointer/length out of bounds"},
      // Above 4 GiB: a 32-bit memory sees the low word (0x100, a valid string), a 64-bit one
      // the whole address, which no memory here reaches.
      {"pointer above 4 GiB", str, {(1ull << 32) + 0x100, 1}, StringEncoding::Utf8, nullptr, "string pointer/length out of bounds"},
      {"list length that wraps", Type::list(Type::prim(ValKind::U64)), {8, 1ull << 62}, StringEncoding::Utf8, nullptr, "out of bounds"},
      {"list past the end", Type::list(Type::prim(ValKind::U64)), {8, 0x10000000}, StringEncoding::Utf8, "out of bounds", "out of bounds"},
      // Bit 31 of a 64-bit length is no tag: a latin-1 string of 2^31 bytes.
      {"latin1 length with bit 31", str, {0x100, (1ull << 31) | 1}, StringEncoding::Latin1Utf16, nullptr, "out of bounds"},
      {"utf16 units past the end", str, {0x100, (wide() ? 1ull << 63 : 1ull << 31) | (size / 2)}, StringEncoding::Latin1Utf16,
       "out of bounds", "out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedOptions o = opts;
    o.encoding = c.enc;
    AbiCx at{&st, &o, &st};
    std::size_t i = 0;
    const char* want = wide() ? c.wide : c.narrow;
    const std::string trap = trap_of([&] { lift_flat_value(at, *c.type, c.flat, i); });
    // An empty trap text means the lift went through. The lifted value itself is not compared.
    if (want == nullptr) {
      EXPECT_EQ(trap, "");
    } else {
      EXPECT_NE(trap.find(want), std::string::npos) << trap;
    }
  }
}

// The lambda names the two runs I32 and I64, so a failing test shows which address type it ran
// with.
INSTANTIATE_TEST_SUITE_P(Address, AbiWidths, ::testing::Values(Addr::I32, Addr::I64),
                         [](const auto& info) { return info.param == Addr::I64 ? std::string("I64") : std::string("I32"); });

// A lift over a 64-bit memory called from the host: seventeen parameters spill through realloc
// to an i64 pointer, and the result comes back through an i64 return pointer whose string is two
// i64 words.
TEST(Memory64Options, SpilledArgumentsAndTheReturnPointerAreI64) {
  std::string params, core_sum;
  for (int k = 0; k < 17; ++k) {
    // The canonical ABI passes at most 16 flat parameters directly, so a seventeenth u32 makes all
    // of them move to memory, and the core function gets a single pointer.
    params += fmt::format(R"( (param "p{}" u32))", k);
    // The spilled u32 values lie side by side, so argument k is at offset 4 * k and the last one
    // at 64.
    core_sum += fmt::format("(local.set $s (i64.add (local.get $s) (i64.load32_u offset={} (local.get $args))))\n", 4 * k);
  }
  // The core function writes its result at 512: the u64 sum, then 600 as the string's address at
  // 520 and 3 as its length at 528. The allocator starts at 4096, well above both the result and
  // the text at 600, so the spilled arguments cannot overwrite either.
  const std::string text = fmt::format(R"((component
    (core module $m
      (memory (export "mem") i64 1)
      (global $next (mut i64) (i64.const 4096))
      (func (export "realloc") (param i64 i64 i64 i64) (result i64)
        (local $p i64)
        (local.set $p (i64.and (i64.add (global.get $next) (i64.sub (local.get 2) (i64.const 1)))
                               (i64.sub (i64.const 0) (local.get 2))))
        (global.set $next (i64.add (local.get $p) (local.get 3)))
        (local.get $p))
      (data (i64.const 600) "sum")
      (func (export "f") (param $args i64) (result i64)
        (local $s i64)
        {1}
        (i64.store (i64.const 512) (local.get $s))
        (i64.store (i64.const 520) (i64.const 600))
        (i64.store (i64.const 528) (i64.const 3))
        (i64.const 512)))
    (core instance $i (instantiate $m))
    (func (export "f"){0} (result (tuple u64 string))
      (canon lift (core func $i "f") (memory $i "mem") (realloc (func $i "realloc")))))
  )", params, core_sum);
  const auto bytes = wasm::text::read_component(text);
  ASSERT_TRUE(bytes) << bytes.error().display();
  wasm::Store store;
  auto inst = testing::instance_of(*bytes, store);
  ASSERT_NE(inst, nullptr);
  std::vector<Val> args;
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k < 17; ++k) {
    // The arguments all differ and have both their top and bottom bytes set, so a skipped,
    // repeated or shortened one changes the sum. The largest is 17 * 0x01000001 = 0x11000011,
    // which still fits a u32.
    args.push_back(Val::u32(0x01000001u * (k + 1)));
    sum += 0x01000001ull * (k + 1);
  }
  auto out = inst->call(*inst->export_func("", "f"), args);
  ASSERT_TRUE(out.ok()) << out.trap.describe();
  ASSERT_EQ(out.values.size(), 1u);
  EXPECT_EQ(out.values[0], Val::tuple({Val::u64(sum), Val::string("sum")})) << to_string(out.values[0]);
}

TEST(Names, SemverCompatibleMatching) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // From 1.0.0 on the major version must agree, below that the minor one, and 0.0.x versions match
  // only themselves. A prerelease does not match its release, and a name without a version does
  // not match one that has it. The name before the @ must be the same in any case.
  const Case cases[] = {
      {"wasi:http/incoming-handler@0.2.0", "wasi:http/incoming-handler@0.2.6", true},
      {"wasi:cli/environment@0.2.3", "wasi:cli/environment@0.2.6", true},
      {"wasi:cli/environment@0.3.0", "wasi:cli/environment@0.2.6", false},
      {"wasi:cli/run@0.2.0", "wasi:cli/exit@0.2.0", false},
      {"a:b/c@1.0.0", "a:b/c@1.4.2", true},
      {"a:b/c@2.0.0", "a:b/c@1.4.2", false},
      {"a:b/c@0.0.1", "a:b/c@0.0.2", false},
      {"vesk:kelv/runtime-sql@0.0.1", "vesk:kelv/runtime-sql@0.0.1", true},
      {"a:b/c@0.2.0-rc-1", "a:b/c@0.2.0", false},
      {"a:b/c", "a:b/c@0.2.0", false},
      {"plain", "plain", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_compatible(c.a, c.b), c.match) << c.a << " ~ " << c.b;
}

}  // namespace
}  // namespace wasm::component
