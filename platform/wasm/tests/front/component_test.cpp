/*
 * Exercises the component decoder, which validates as it decodes, through two kinds of input:
 * bytes assembled by hand and components written as text. The byte tests append sections to a
 * fixed eight-byte header, then check the decoded lists or the error text. The text tests run
 * through a helper that encodes, decodes and returns the error as a string, empty when the
 * component is valid. Many expected errors carry the index of the failing item, so adding or
 * moving a definition inside a case can change the number its message must hold. One test instead
 * reads a real component that needs an outside tool.
 */
#include "wasm/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "support/testing/tools.h"
#include "wasm/text/reader.h"
#include "wasm/validator.h"

namespace wasm::component {
namespace {

// Checks a component made by real tools against loose lower bounds and name prefixes instead of
// exact counts, so a rebuilt fixture with a few more modules or canons still passes.
TEST(Component, DecodesARealCommandComponent) {
  auto bytes = testing::c_command_component();
  // The fixture comes back empty when it can't be produced. The macro has to leave the test here,
  // because the next line dereferences the result.
  if (!bytes) KELV_MISSING_TOOL("jco");
  auto c = decode_component(*bytes);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_GE(c->core_modules.size(), 2u);
  EXPECT_FALSE(c->core_instances.empty());
  EXPECT_FALSE(c->canons.empty());
  bool run_export = false;
  for (const Export& e : c->exports) {
    run_export |= e.name.starts_with("wasi:cli/run@0.2") && e.item.sort == ComponentSort::Instance;
  }
  EXPECT_TRUE(run_export);
  bool stdout_import = false;
  for (const Import& i : c->imports) {
    stdout_import |= i.name.starts_with("wasi:cli/stdout@0.2") && i.desc.sort == ComponentSort::Instance;
  }
  EXPECT_TRUE(stdout_import);
  // Every lowered function has a core function slot; every lift a component function slot.
  std::size_t lifts = 0, lowers = 0;
  // Each comparison adds 0 or 1, which makes the sums counts of the two kinds. Canons of other
  // kinds add to neither.
  for (const Canon& k : c->canons) {
    lifts += k.kind == Canon::Kind::Lift;
    lowers += k.kind == Canon::Kind::Lower;
    // A lower takes a component function, so its index must fall inside the component function
    // list. The bound is checked for this kind alone.
    if (k.kind == Canon::Kind::Lower) {
      EXPECT_LT(k.func, c->funcs.size());
    }
  }
  EXPECT_GE(lifts, 1u);
  EXPECT_GE(lowers, 1u);
  // The nested core modules decode and validate.
  for (std::uint32_t i = 0; i < c->core_modules.size(); ++i) {
    // Decoding the nested bytes on their own also shows that the range kept for module i starts
    // and ends in the right place, since a shifted range would lose the module header. The
    // streamed message is evaluated only when the check fails, so error() is not called on a good
    // result.
    auto m = decode_and_validate(c->core_module_bytes(i));
    EXPECT_TRUE(m) << "core module " << i << ": " << m.error().display();
  }

  // Prefixes of the component never crash the decoder; cuts inside a section fail.
  for (std::size_t n = 0; n < bytes->size(); n += 97) {
    // The prefix is copied into its own buffer, so a read past the cut leaves the allocation,
    // where a memory checker can notice it, instead of landing on the rest of the real component.
    std::vector<std::uint8_t> cut(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
    (void)decode_component(cut);
  }
}

// Feeds small broken components, each with one fault, and compares the start of the error text.
// The later parts turn to inputs that must decode, to show that the same encodings are accepted
// when the indices are right.
TEST(Component, ErrorsNameTheFailingItem) {
  // The magic, then version 0x0d and layer 1 as two little-endian 16-bit values. A core module has
  // 1, 0, 0, 0 in the last four bytes, which is what tells the two formats apart at the end of
  // this test.
  const std::vector<std::uint8_t> header = {0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  // Works on a copy of the header, so one call leaves nothing behind for the next.
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The message is only the beginning of the expected text; whatever the decoder adds after it is
  // not compared.
  struct Case {
    std::vector<std::uint8_t> tail;
    const char* message;
  };
  // Frames a body as a section: id, size, contents. The cases too long to count by hand use it,
  // because their size may need more than one byte.
  const auto section = [](std::uint8_t id, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out = {id};
    // The exit test sits after the push, so an empty body still gets its size byte of 0. For the
    // 303-byte body of deep_lists(101) the first round writes 0x2f with the top bit set, 0xaf, and
    // the second writes 303 >> 7 = 2, giving 0xaf 0x02.
    for (std::size_t n = body.size();; n >>= 7) {  // LEB128 size
      out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      if (n <= 0x7f) break;
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // One flags type with 33 labels, one more than allowed. Each label takes three bytes, a length
  // of 2 and two letters, after the three bytes that hold the type count, the flags opcode and the
  // label count.
  const auto flags33 = [&] {
    std::vector<std::uint8_t> body = {0x01, 0x6e, 33};
    for (int k = 0; k < 33; ++k) body.insert(body.end(), {0x02, 'f', static_cast<std::uint8_t>('a' + k % 26)});
    // The second letter repeats after 26 labels, so label 26 would be `fa` again, and a duplicate
    // name could be reported before the count. Its first letter sits at 3 + 3 * 26 + 1 = 82;
    // writing `g` there makes it `ga`.
    for (int k = 26; k < 33; ++k) body[3 + 3 * k + 1] = 'g';  // keep the labels distinct
    return section(0x07, body);
  };
  // Builds a chain of types in which type 0 is (list u8) and type k is a list of type k - 1, so
  // each type nests one level deeper than the last. The count is written as a single byte, which
  // holds for values up to 127.
  const auto deep_lists = [&](int count) {
    std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(count), 0x70, 0x7d};
    // Two bytes are needed from index 64 on: a lone 0x40 has the sign bit of a one-byte signed
    // LEB128 set and would read as -64. Written as 0xc0 0x00 it stays 64. Using the long form for
    // smaller indices as well keeps every entry three bytes long.
    for (int k = 1; k < count; ++k)  // type indices as two-byte s33
      body.insert(body.end(), {0x70, static_cast<std::uint8_t>(0x80 | ((k - 1) & 0x7f)), static_cast<std::uint8_t>((k - 1) >> 7)});
    return section(0x07, body);
  };
  // Section sizes in the literal cases are counted by hand, so a byte added to a body means
  // changing the size in front of it. Item numbers start at 0: in the nesting case types 0 to 99
  // are accepted and the 101st, type 100, is the one refused. The duplicate import likewise blames
  // the second entry, import 1, and not the first.
  const std::vector<Case> cases = {
      // export "a" of func 5 with no functions
      {{0x0b, 0x07, 0x01, 0x00, 0x01, 'a', 0x01, 0x05, 0x00}, "export 0: unknown func 5"},
      // import "a" of a func with type 0 when there are no types
      {{0x0a, 0x06, 0x01, 0x00, 0x01, 'a', 0x01, 0x00}, "import 0: unknown type 0"},
      // core instance instantiating core module 0 that does not exist
      {{0x02, 0x04, 0x01, 0x00, 0x00, 0x00}, "core instance 0: unknown core module 0"},
      // a type referring to a later type: (list 3)
      {{0x07, 0x03, 0x01, 0x70, 0x03}, "type 0: unknown type 3"},
      // outer alias beyond the enclosing components
      {{0x06, 0x05, 0x01, 0x03, 0x02, 0x01, 0x00}, "alias 0: outer count 1"},
      // (type (list u8)) then an import of a func typed by it
      {{0x07, 0x03, 0x01, 0x70, 0x7d, 0x0a, 0x06, 0x01, 0x00, 0x01, 'f', 0x01, 0x00}, "import 0: type 0 is not a function type"},
      // empty compound types, and more flags than 32
      {{0x07, 0x03, 0x01, 0x72, 0x00}, "record type must have at least one field"},
      {{0x07, 0x03, 0x01, 0x71, 0x00}, "variant type must have at least one variant"},
      {{0x07, 0x03, 0x01, 0x6f, 0x00}, "tuple type must have at least one type"},
      {{0x07, 0x03, 0x01, 0x6e, 0x00}, "flags must have at least one entry"},
      {{0x07, 0x03, 0x01, 0x6d, 0x00}, "enum type must have at least one variant"},
      {flags33(), "cannot have more than 32 flags"},
      // value types nesting past the limit: (list u8) wrapped 100 more times
      {deep_lists(101), "type 100: type nesting is deeper than 100 levels"},
      // two imports with one name (a type import bounded by sub resource)
      {{0x0a, 0x0b, 0x02, 0x00, 0x01, 'r', 0x03, 0x01, 0x00, 0x01, 'r', 0x03, 0x01}, "import 1: duplicate import name"},
  };
  for (const Case& c : cases) {
    auto r = decode_component(with(c.tail));
    // Stops the whole test when a case decodes, because the lines after it read error(), which
    // exists only on a failure.
    ASSERT_FALSE(r) << c.message;
    // The code must be Invalid, which pins these as breaches of the rules and not as some other
    // class of decoding failure, even when the text happens to match.
    EXPECT_EQ(r.error().code(), FrontErrorCode::Invalid) << r.error().display();
    EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
  }
  // A record type and a function over it decode.
  auto ok = decode_component(with({0x07, 0x0d, 0x02,
                                   0x72, 0x01, 0x01, 'x', 0x79,           // (record (field "x" u32))
                                   0x40, 0x01, 0x01, 'p', 0x00, 0x00, 0x73}));  // (func (param "p" 0) (result string))
  ASSERT_TRUE(ok) << ok.error().display();
  // The record is type 0 and the function type 1. The parameter refers back to the record by
  // index, while the string result is a primitive held in place, so both forms of value type are
  // read here.
  ASSERT_EQ(ok->types.size(), 2u);
  EXPECT_EQ(ok->types[0]->kind, TypeKind::Record);
  EXPECT_EQ(ok->types[1]->func.params[0].type.index, 0u);
  EXPECT_EQ(ok->types[1]->func.result->prim, PrimValType::String);
  // Core sub types: the non-final form behind 0x00 and `sub final`, each over a function type.
  auto subs = decode_component(with({0x03, 0x0d, 0x02,
                                     0x00, 0x50, 0x00, 0x60, 0x00, 0x00,     // (sub (func))
                                     0x4f, 0x00, 0x60, 0x01, 0x7f, 0x00}));  // (sub final (func (param i32)))
  // The 0x00 is needed because a bare 0x50 opens a core module type, as it does in
  // module_export_type below. Sizes add up as 1 byte of count and 6 for each type, 13 in all.
  ASSERT_TRUE(subs) << subs.error().display();
  ASSERT_EQ(subs->core_types.size(), 2u);
  // The single i32 parameter shows that the function type was read through its `sub final`
  // wrapper; a decoder that lost its place there would give another count.
  EXPECT_EQ(subs->core_types[1].func.params.size(), 1u);
  // A core module exported by a component instance can be aliased; an instance without that
  // export has none to alias.
  const std::vector<std::uint8_t> module_export_type = {
      0x07, 0x0d, 0x01, 0x42, 0x02,        // (type (instance
      0x00, 0x50, 0x00,                    //   (core type (module))
      0x04, 0x00, 0x01, 'm', 0x00, 0x11, 0x00,  //   (export "m" (core module (type 0)))))
      0x0a, 0x06, 0x01, 0x00, 0x01, 'i', 0x05, 0x00};  // (import "i" (instance (type 0)))
  // The import makes the instance that the alias names as instance 0, so the alias section has to
  // come after it.
  std::vector<std::uint8_t> aliased = module_export_type;
  aliased.insert(aliased.end(), {0x06, 0x07, 0x01, 0x00, 0x11, 0x00, 0x00, 0x01, 'm'});  // (alias export 0 "m" (core module))
  auto module_alias = decode_component(with(aliased));
  ASSERT_TRUE(module_alias) << module_alias.error().display();
  // Nothing is nested in this component, so the one entry can only come from the alias: the core
  // module index space counts aliased modules as well as those with bytes of their own.
  EXPECT_EQ(module_alias->core_module_space.size(), 1u);
  // Uses the same alias bytes on an instance built from an empty list of exports. Instance 0 does
  // exist here, so the failure has to come from the missing name and not from an unknown index.
  auto no_module = decode_component(with({0x05, 0x03, 0x01, 0x01, 0x00,                             // (instance)
                                          0x06, 0x07, 0x01, 0x00, 0x11, 0x00, 0x00, 0x01, 'm'}));  // (alias export 0 "m" (core module))
  ASSERT_FALSE(no_module);
  EXPECT_NE(no_module.error().display().find("no export named `m`"), std::string::npos) << no_module.error().display();
  // A core module is not a component.
  EXPECT_FALSE(decode_component(std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0}).has_value());
}


// A component written as text, decoded (and so validated): the error's display text, or "" when
// it is valid.
std::string validation_of(const std::string& text) {
  // The `text: ` in front keeps a failure to read the text apart from a decoder error. An expected
  // error such as `export 0: ...` then can't match it, and a typing slip in a case shows up as
  // what it is.
  auto bytes = text::read_component(text);
  if (!bytes) return "text: " + bytes.error().display();
  auto c = decode_component(*bytes);
  return c ? std::string() : c.error().display();
}

// The text is an owned string because many cases are joined together from kCore and a literal at
// run time.
struct ValidationCase {
  const char* what;
  std::string text;
  const char* error;  // the start of the expected error; nullptr: valid
};

// Uses EXPECT throughout, so one failing case does not hide those after it. A valid case must give
// nullptr, not an empty string: every string starts with the empty one, so such a case would pass
// whatever the decoder said.
void expect_validation(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    const std::string got = validation_of(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_TRUE(got.starts_with(c.error)) << c.what << "\n  expected: " << c.error << "\n  got:      " << got;
    }
  }
}

// A core instance whose functions the components below lift: f(i32), g() -> i32, n().
const std::string kCore = R"(
  (core module $m
    (func (export "f") (param i32))
    (func (export "g") (result i32) i32.const 0)
    (func (export "n")))
  (core instance $ci (instantiate $m)))";

// Optional imports and exports: function types with immediates (0x44), instance types with an
// `opt` byte (0x45), the `(sub optional resource)` bound, inline exports ascribed an instance
// type, and `optional.present` (a core global).
TEST(Component, DecodesTheOptionalForms) {
  // Puts the component header in front of the given sections, as in the test above.
  const auto with = [](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> v{0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The order of sections sets the indices used later. The five types take 0 to 4 and the imported
  // type `t` takes 5, which the second canon names. The imported `f` is function 0 and has the
  // optional type 1, so its presence can be asked for.
  auto c = decode_component(with({0x07, 0x16, 0x05,
                                  0x44, 0x00, 0x00, 0x01, 0x00,  // (func)
                                  0x44, 0x01, 0x00, 0x01, 0x00,  // (func optional)
                                  0x44, 0x03, 0x00, 0x01, 0x00,  // (func optional async)
                                  0x45, 0x00, 0x00,              // (instance)
                                  0x45, 0x01, 0x00,              // (instance optional)
                                  0x0a, 0x0c, 0x02,
                                  0x00, 0x01, 'f', 0x01, 0x01,       // (import "f" (func (type 1)))
                                  0x00, 0x01, 't', 0x03, 0x02, 0x01,  // (import "t" (type (sub optional resource)))
                                  0x05, 0x04, 0x01, 0x02, 0x03, 0x00,  // (instance (type 3))
                                  0x08, 0x07, 0x02, 0x07, 0x01, 0x00,  // (canon optional.present (func 0))
                                  0x07, 0x03, 0x05}));                  // (canon optional.present (type 5))
  ASSERT_TRUE(c) << c.error().display();
  // Only the five types from the type section have entries here. The imported `t` has index 5 in
  // the type index space, yet adds nothing to this list, so the list can't be indexed with every
  // valid type index.
  ASSERT_EQ(c->types.size(), 5u);
  EXPECT_FALSE(c->types[0]->func.optional);
  EXPECT_TRUE(c->types[1]->func.optional);
  EXPECT_FALSE(c->types[1]->func.async);
  // The byte after 0x44 is a set of bits: 0x01 gives optional alone, and 0x03 gives optional and
  // async together. The next bit, 0x04, is among the refused forms below.
  EXPECT_TRUE(c->types[2]->func.optional && c->types[2]->func.async);
  EXPECT_FALSE(c->types[3]->optional);
  EXPECT_TRUE(c->types[4]->optional);
  EXPECT_TRUE(c->imports[1].desc.sub_resource && c->imports[1].desc.optional);
  ASSERT_EQ(c->instances.size(), 1u);
  // Comparing with a filled optional also fails when the instance has no ascribed type at all.
  EXPECT_EQ(c->instances[0].type, std::optional<std::uint32_t>(3));
  ASSERT_EQ(c->canons.size(), 2u);
  EXPECT_EQ(c->canons[1].kind, Canon::Kind::OptionalPresent);
  EXPECT_EQ(c->canons[1].item.sort, ComponentSort::Type);
  EXPECT_EQ(c->canons[1].item.index, 5u);
  // One global for each optional.present. There is no core module or core instance here that could
  // supply another.
  EXPECT_EQ(c->core_globals.size(), 2u);

  struct Case {
    std::vector<std::uint8_t> tail;
    const char* message;
  };
  // Each entry changes little from a form accepted above. The function whose presence is refused,
  // for example, is imported just like `f`, but its type has 0x00 in place of the 0x01 that marks
  // it optional.
  const Case refused[] = {
      {{0x07, 0x06, 0x01, 0x44, 0x04, 0x00, 0x01, 0x00}, "invalid leading byte (0x4)"},      // no such funcimms
      {{0x07, 0x04, 0x01, 0x45, 0x02, 0x00}, "invalid leading byte (0x2)"},                  // no such opt
      {{0x0a, 0x07, 0x01, 0x00, 0x01, 't', 0x03, 0x02, 0x02}, "invalid leading byte (0x2)"},  // no such opt
      // the presence of an item that can't be absent
      {{0x07, 0x06, 0x01, 0x44, 0x00, 0x00, 0x01, 0x00, 0x0a, 0x06, 0x01, 0x00, 0x01, 'f', 0x01, 0x00,
        0x08, 0x04, 0x01, 0x07, 0x01, 0x00},
       "canon 0: func 0 is not optional"},
      // inline exports ascribed a type that is no instance type
      {{0x07, 0x06, 0x01, 0x44, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x01, 0x02, 0x00, 0x00}, "instance 0: type 0 is not an instance type"},
  };
  for (const Case& r : refused) {
    auto got = decode_component(with(r.tail));
    ASSERT_FALSE(got) << r.message;
    // Searches the whole text, because some of these messages are only the inner part of the error
    // and may have a location in front.
    EXPECT_NE(got.error().display().find(r.message), std::string::npos) << got.error().display();
  }
}

// Exporting a type introduces a new index for it, and only that index may appear in the type of a
// later export. In these cases a name with a prime, such as $R2', is the index the export
// introduced and the plain name is the private definition. A function lifted over the private one
// can still be exported if an ascribed type restates it through the new index, as `f2` does.
TEST(ComponentValidation, ExportsUseOnlyTypesTheOutsideCanName) {
  // Two messages separate two faults. "uses resource type" means the resource itself has no
  // outside name; "refers to" means the index used is not an exported one, even if the resource is
  // exported through another. The numbers count implicit types too: where the error names type 3,
  // $R is 0, its own handle 1, the function type 2 and the alias $r 3. The functions of kCore fit
  // many shapes because a handle, a record of one u32 and a variant without payloads each flatten
  // to one i32.
  expect_validation({
      {"the resources an export uses are imported or exported, through the index the export introduces",
       "(component" + kCore + R"(
          (import "r1" (type $R1 (sub resource)))
          (type $R2 (resource (rep i32)))
          (export $R2' "r2" (type $R2))
          (func $f1 (result (own $R1)) (canon lift (core func $ci "g")))
          (func $f2 (result (own $R2)) (canon lift (core func $ci "g")))
          (func $f2' (result (own $R2')) (canon lift (core func $ci "g")))
          (export "f1" (func $f1))
          (export "f2" (func $f2) (func (result (own $R2'))))
          (export "f3" (func $f2'))))",
       nullptr},
      {"a resource of an imported instance, through an alias",
       R"((component
          (import "i" (instance $i (export "r" (type (sub resource)))
                                   (export "make" (func (result (own 0))))))
          (alias export $i "make" (func $make))
          (export "make" (func $make))))",
       nullptr},
      {"an instance that exports the private resource its function uses",
       "(component" + kCore + R"(
          (type $R (resource (rep i32)))
          (func $f (param "x" (own $R)) (canon lift (core func $ci "f")))
          (instance $i (export "r" (type $R)) (export "f" (func $f)))
          (export $i' "i" (instance $i))
          (alias export $i' "r" (type $r))
          (func $g (param "x" (own $r)) (canon lift (core func $ci "f")))
          (export "g" (func $g) (func (param "x" (own $r))))))",
       nullptr},
      // The instance's own index names it no better than the resource's: only the index its
      // export introduces does.
      {"a resource aliased out of an exported instance by its own index",
       "(component" + kCore + R"(
          (type $R (resource (rep i32)))
          (func $f (param "x" (own $R)) (canon lift (core func $ci "f")))
          (instance $i (export "r" (type $R)) (export "f" (func $f)))
          (export "i" (instance $i))
          (alias export $i "r" (type $r))
          (func $g (param "x" (own $r)) (canon lift (core func $ci "f")))
          (export "g" (func $g) (func (param "x" (own $r))))))",
       "export 1: `g` is not valid to be used as export: it refers to resource type 3, which is not exported"},
      {"a record through its exported index",
       "(component" + kCore + R"(
          (type $rec (record (field "a" u32)))
          (export $rec' "rec" (type $rec))
          (func $f (param "x" $rec') (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       nullptr},
      {"the whole instance of a child that defines a resource",
       "(component" + kCore + R"(
          (component $C
            (type $R (resource (rep i32)))
            (export $R' "r" (type $R)))
          (instance $c (instantiate $C))
          (export $c' "c" (instance $c))
          (alias export $c' "r" (type $r))
          (func $f (param "x" (own $r)) (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       nullptr},
      {"a child's resource aliased out of its instance by the instance's own index",
       "(component" + kCore + R"(
          (component $C
            (type $R (resource (rep i32)))
            (export $R' "r" (type $R)))
          (instance $c (instantiate $C))
          (export "c" (instance $c))
          (alias export $c "r" (type $r))
          (func $f (param "x" (own $r)) (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       "export 1: `f` is not valid to be used as export: it refers to resource type 0, which is not exported"},

      {"a private resource that is not exported",
       "(component" + kCore + R"(
          (type $R (resource (rep i32)))
          (func $f (param "x" (own $R)) (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       "export 0: `f` is not valid to be used as export: it uses resource type 0, which is neither imported nor exported"},
      {"an exported resource used through its private definition",
       "(component" + kCore + R"(
          (type $R (resource (rep i32)))
          (export $R' "r" (type $R))
          (func $f (result (own $R)) (canon lift (core func $ci "g")))
          (export "f" (func $f))))",
       "export 1: `f` is not valid to be used as export: it refers to resource type 0, which is not exported"},
      {"a private record",
       "(component" + kCore + R"(
          (type $rec (record (field "a" u32)))
          (func $f (param "x" $rec) (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       "export 0: `f` is not valid to be used as export: it refers to record type 0, which is not exported"},
      {"an exported record whose field is a private enum",
       R"((component
          (type $e (enum "a" "b"))
          (type $rec (record (field "e" $e)))
          (export "rec" (type $rec))))",
       "export 0: `rec` is not valid to be used as export: it refers to enum type 0, which is not exported"},
      {"an instance function over a private variant the instance does not export",
       "(component" + kCore + R"(
          (type $v (variant (case "a") (case "b")))
          (func $f (param "x" $v) (canon lift (core func $ci "f")))
          (instance $i (export "f" (func $f)))
          (export "i" (instance $i))))",
       "export 0: `i` is not valid to be used as export: it refers to variant type 0, which is not exported"},
      {"a child instance's resource, leaked through a function without the resource",
       "(component" + kCore + R"(
          (component $C
            (type $R (resource (rep i32)))
            (export "r" (type $R)))
          (instance $c (instantiate $C))
          (alias export $c "r" (type $r))
          (func $f (param "x" (own $r)) (canon lift (core func $ci "f")))
          (export "f" (func $f))))",
       "export 0: `f` is not valid to be used as export: it uses resource type 0, which is neither imported nor exported"},
  });
}

// Imports may use only what the outside gave before them; instance and component types name no
// type they define without exporting it.
TEST(ComponentValidation, ImportsUseOnlyTypesTheOutsideGave) {
  // Exporting a resource does not help an import, since imports are supplied before the component
  // has defined anything. In that case $r' is a second index, but the error still says type 0, the
  // definition behind it. The last two cases apply the export rule inside a type: exporting $b
  // does not give a name to the record $a in its field.
  expect_validation({
      {"a resource imported before", R"((component
          (import "r" (type $r (sub resource)))
          (import "f" (func (result (own $r))))))",
       nullptr},
      {"a resource the component defines",
       R"((component (type $r (resource (rep i32))) (import "f" (func (result (own $r))))))",
       "import 0: `f` is not valid to be used as import: it uses resource type 0, which is not imported"},
      {"a resource the component exports", R"((component
          (type $r (resource (rep i32)))
          (export $r' "r" (type $r))
          (import "f" (func (result (own $r'))))))",
       "import 0: `f` is not valid to be used as import: it uses resource type 0, which is not imported"},
      {"an instance type hiding a record behind an exported one", R"((component
          (import "i" (instance
            (type $a (record (field "x" u32)))
            (type $b (record (field "a" $a)))
            (export "b" (type (eq $b)))))))",
       "import 0: `i` is not valid to be used as import: its type uses a record that an instance or component type"},
      {"a component type exporting a function of its private record",
       R"((component (type (component (type $a (record (field "x" u32))) (export "f" (func (param "a" $a)))))))",
       "type 0: func not valid to be used as export"},
  });
}

// Core module and core instance arguments are compared by core subtyping.
TEST(ComponentValidation, CoreArgumentsMatchTheirImports) {
  // A module argument may export more and import less than the expected type, never the reverse.
  // Core instance arguments are matched import by import: an immutable global needs the same value
  // type, and a memory with a minimum of 1 page can't stand in for one that needs 2. Names such as
  // `::g` are the import's module and field joined by `::`, with the module name empty here.
  expect_validation({
      {"a module exporting more and importing less than its import's type", R"((component
          (core module $m (func (export "f")) (global (export "g") i32 (i32.const 0)))
          (component $c (import "m" (core module (export "f" (func)) (import "" "x" (func)))))
          (instance (instantiate $c (with "m" (core module $m))))))",
       nullptr},
      {"a module missing an export", R"((component
          (core module $m)
          (component $c (import "m" (core module (export "f" (func)))))
          (instance (instantiate $c (with "m" (core module $m))))))",
       "instance 0: argument `m`: missing expected export `f`"},
      {"a module importing what the type does not offer", R"((component
          (core module $m (import "" "x" (func)))
          (component $c (import "m" (core module)))
          (instance (instantiate $c (with "m" (core module $m))))))",
       "instance 0: argument `m`: missing expected import `::x`"},
      {"a global of another type", R"((component
          (core module $a (import "" "g" (global i32)))
          (core module $b (global (export "g") i64 (i64.const 0)))
          (core instance $i (instantiate $b))
          (core instance (instantiate $a (with "" (instance $i))))))",
       "core instance 1: import `::g`: expected global type i32, found i64"},
      {"a memory too small", R"((component
          (core module $a (import "" "m" (memory 2)))
          (core module $b (memory (export "m") 1))
          (core instance $i (instantiate $b))
          (core instance (instantiate $a (with "" (instance $i))))))",
       "core instance 1: import `::m`: mismatch in memory limits"},
  });
}

// An ascribed type replaces the item's own type for whoever uses the export, so it may hide detail
// but not promise what the item lacks.
TEST(ComponentValidation, AnAscribedExportTypeIsASupertypeOfTheItems) {
  // The first instance case fails on a later alias, not on the export: `b` is gone from the
  // ascribed view $e although $i still has it. It is alias 1 because the inline (core func $ci
  // "n") is alias 0. For components the direction turns round on imports: a type that supplies f
  // and g suits a component asking for f, while one that supplies only f fails a component asking
  // for both. Parameter names are compared as well as parameter types.
  expect_validation({
      {"a function ascribed its own type",
       "(component" + kCore + R"(
          (type $t (func (param "x" u32)))
          (func $f (type $t) (canon lift (core func $ci "f")))
          (export "f" (func $f) (func (type $t)))))",
       nullptr},
      {"an instance ascribed fewer exports, which is all the export then has",
       "(component" + kCore + R"(
          (func $f (canon lift (core func $ci "n")))
          (instance $i (export "a" (func $f)) (export "b" (func $f)))
          (export $e "i" (instance $i) (instance (export "a" (func))))
          (alias export $e "b" (func))))",
       "alias 1: instance has no export named `b`"},
      {"a resource exported twice, the second time as a new abstract one",
       R"((component
          (type $r (resource (rep i32)))
          (export "r1" (type $r))
          (export "r2" (type $r) (type (sub resource)))))",
       nullptr},
      {"a component ascribed a type that gives its import more than it asks for",
       R"((component
          (import "c" (component $c (import "i" (instance (export "f" (func))))))
          (export "c" (component $c) (component (import "i" (instance (export "f" (func)) (export "g" (func))))))))",
       nullptr},

      {"a component ascribed a type that gives its import less than it asks for",
       R"((component
          (import "c" (component $c (import "i" (instance (export "f" (func)) (export "g" (func))))))
          (export "c" (component $c) (component (import "i" (instance (export "f" (func))))))))",
       "export 0: ascribed type mismatch: import `i`: missing expected export `g`"},
      {"a function of another parameter type",
       "(component" + kCore + R"(
          (func $f (param "x" u32) (canon lift (core func $ci "f")))
          (export "f" (func $f) (func (param "x" s32)))))",
       "export 0: ascribed type mismatch: type mismatch: different primitive types"},
      {"a function of another parameter name",
       "(component" + kCore + R"(
          (func $f (param "x" u32) (canon lift (core func $ci "f")))
          (export "f" (func $f) (func (param "y" u32)))))",
       "export 0: ascribed type mismatch: type mismatch: different names"},
      {"an instance ascribed an export it lacks",
       "(component" + kCore + R"(
          (func $f (canon lift (core func $ci "n")))
          (instance $i (export "a" (func $f)))
          (export "i" (instance $i) (instance (export "a" (func)) (export "b" (func))))))",
       "export 0: ascribed type mismatch: missing expected export `b`"},
      {"an instance whose resource is not the ascribed function's",
       R"((component
          (import "r" (type $r (sub resource)))
          (import "i" (instance $i (export "t" (type (sub resource)))
                                   (export "make" (func (result (own 0))))))
          (export "j" (instance $i) (instance (export "t" (type (sub resource)))
                                              (export "make" (func (result (own $r))))))))",
       "export 0: ascribed type mismatch: export `make`: resource types are not the same"},
      {"a record exported as a resource",
       R"((component
          (type $rec (record (field "a" u32)))
          (export "rec" (type $rec) (type (sub resource)))))",
       "export 0: ascribed type mismatch: expected resource, found defined type"},
      {"a type exported as equal to another",
       R"((component
          (type $a (list u8))
          (type $b (list u32))
          (export "a" (type $a) (type (eq $b)))))",
       "export 0: ascribed type mismatch: type mismatch: different primitive types"},
  });
}

TEST(ComponentValidation, AComponentArgumentAsksForNoMoreThanTheImportGives) {
  // `$C` imports a component that it instantiates with an instance of functions; the argument
  // component may ask for less than the import type says it is given, never for more.
  const auto with = [](const std::string& argument, const std::string& import) {
    // $d has the type given by `argument` and is passed where $C expects the type given by
    // `import`, so the check runs from the first to the second. A raw string ends at the first
    // parenthesis followed by a quote, which is why the closing parentheses of each component type
    // open the next piece.
    return R"((component
        (import "d" (component $d )" + argument + R"())
        (component $C
          (import "c" (component )" + import + R"()))
        (instance (instantiate $C (with "c" (component $d))))))";
  };
  const std::string f = R"((import "i" (instance (export "f" (func)))))";
  const std::string fg = R"((import "i" (instance (export "f" (func)) (export "g" (func)))))";
  // An instance of a resource and a function making it, and an export over that resource.
  const auto resourceful = [](const std::string& extra) {
    // The 0 in (own 0) counts within the instance type, where the export `r` introduces type 0.
    // The alias then brings that resource out as $r for `take`. Comparing two such components
    // therefore means pairing up the resources of their imported instances before `take` can be
    // compared, and the extra export must not disturb that pairing.
    return R"((import "i" (instance (export "r" (type (sub resource)))
                                     (export "make" (func (result (own 0)))) )" + extra + R"())
              (alias export 0 "r" (type $r))
              (export "take" (func (param "x" (own $r)))))";
  };
  // In each call the first text is what the argument asks for and the second what it is given:
  // with(f, fg) asks for f, is given f and g, and is valid, while with(fg, f) lacks g. An argument
  // with no imports at all fits any set of them.
  expect_validation({
      {"asks for what it is given", with(f, f), nullptr},
      {"asks for less than it is given", with(f, fg), nullptr},
      {"asks for less of an instance with a resource", with(resourceful(""), resourceful(R"((export "extra" (func)))")), nullptr},
      {"asks for fewer imports", with("", f), nullptr},

      {"asks for more than it is given", with(fg, f),
       "instance 0: argument `c`: import `i`: missing expected export `g`"},
      {"asks for more of an instance with a resource", with(resourceful(R"((export "extra" (func)))"), resourceful("")),
       "instance 0: argument `c`: import `i`: missing expected export `extra`"},
      {"asks for an import it is not given", with(f, ""),
       "instance 0: argument `c`: import `i` is not among the expected component's imports"},
      {"asks for a function of another type", with(R"((import "h" (func (param "x" u32))))", R"((import "h" (func (param "x" u64))))"),
       "instance 0: argument `c`: import `h`: type mismatch: different primitive types"},
  });
}

// A value of any type fits in 2^28 bytes, measured with 64-bit pointers: sizes near the bound
// either side, products that would wrap in 32 bits, padding and discriminants counted.
TEST(ComponentValidation, ValueTypesFitTheMaximumByteSize) {
  // The size has to stay below 2^28 = 268435456, so 268435455 bytes is the largest accepted.
  // Strings count 16 bytes, a 64-bit pointer and length: 16777215 of them make 268435440, and one
  // more reaches the bound exactly. The u64 list is 536870912 * 8 = 2^32, which would pass as 0 if
  // multiplied in 32 bits. The map is small whatever its element types, because it holds only a
  // pointer and a length.
  const struct {
    const char* what;
    std::string text;
    // A flag is enough in place of an expected text, as the refused cases all share one message.
    bool valid;
  } cases[] = {
      {"a fixed list of bytes at the bound", "(component (type (list u8 268435455)))", true},
      {"strings take 16 bytes each", "(component (type (list string 16777215)))", true},
      {"a record's fields add up below the bound",
       R"((component (type (record (field "a" (list u8 134217727)) (field "b" (list u8 134217728))))))", true},
      {"a map is a pointer and a length", "(component (type (map u8 (list u8 268435455))))", true},
      {"a fixed list one byte over", "(component (type (list u8 268435456)))", false},
      {"strings one over", "(component (type (list string 16777216)))", false},
      {"a product that wraps to 0 in 32 bits", "(component (type (list u64 536870912)))", false},
      {"a tuple's sum over", "(component (type (tuple (list u8 268435455) (list u8 1))))", false},
      {"nested fixed lists", "(component (type (list (list u8 268435455) 2)))", false},
      {"a record padded over the bound",
       R"((component (type (record (field "a" u8) (field "b" (list u64 33554431))))))", false},
      {"an option's discriminant and padding over the bound", "(component (type (option (list u64 33554431))))", false},
      {"a variant over the bound through a named type", R"((component
          (type $l (list u8 268435455))
          (type (variant (case "a" $l) (case "b")))))",
       false},
      {"flags and enums are small", R"((component (type (list (flags "a" "b") 268435455)) (type (list (enum "a") 268435455))))", true},
  };
  // Alignment decides two of the refused cases. 33554431 u64 values take 268435448 bytes; after a
  // u8 field, or an option's one-byte discriminant, they start at offset 8 and end at 268435456.
  // Without the 7 bytes of padding the sum would be 268435449 and would fit. The variant needs no
  // padding: its discriminant plus 268435455 bytes is already at the bound.
  for (const auto& c : cases) {
    const std::string got = validation_of(c.text);
    if (c.valid) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      // Looks for the phrase anywhere, since the text in front of it can differ between cases. An
      // error from the text reader or from another rule lacks the phrase and fails the check.
      EXPECT_NE(got.find("value type exceeds maximum byte size"), std::string::npos) << c.what << ": " << got;
    }
  }
}

}  // namespace
}  // namespace wasm::component
